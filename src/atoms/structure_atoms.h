// The frame of a file: the root, the file type, the movie and its header, the
// tracks and media with their headers, handlers, media information headers,
// data references, edit lists, track references, the sample table container,
// and the media data and free space atoms.
#ifndef VELMOR_ATOMS_STRUCTURE_ATOMS_H
#define VELMOR_ATOMS_STRUCTURE_ATOMS_H

#include <cstdint>

#include "atoms/atom.h"
#include "properties/table.h"

namespace velmor {

// Holds the top-level atoms. Its type is four zero bytes; it writes only in
// the pieces that saving and optimizing ask for.
class M4ARootAtom : public M4AAtom {
public:
    M4ARootAtom();

    void StartWrite(bool use64) override;
    void WriteAtom() override;
    void EndWrite(bool use64) override;

    // Index of the last "mdat" child, -1 when there is none (as an index it
    // raises the array error).
    int32_t IndexOfLastMdat() const;
    // Writes every child whose type equals `type`, or only the first one.
    void WriteChildrenOfType(const char* type, bool firstOnly);
    // Patches the last mdat's size, then writes the first moov again over
    // its first writing.
    void FinishMediaAndRewriteMovie();

private:
    M4AAtom* LastMdat();
};

class M4AFtypAtom : public M4AAtom {
public:
    M4AFtypAtom();
    void Read() override;
    void CreateDefaults() override;

private:
    M4AProperty* brandCount_;
    M4ATableProperty* brands_;
};

class M4AMoovAtom : public M4AAtom {
public:
    M4AMoovAtom();
};

// The atoms whose times and durations are 64-bit in version 1 and 32-bit in
// every other version. Their layout after "version" and "flags" is added once
// per object, when the version is read or the defaults are made.
class M4AVersionedAtom : public M4AAtom {
public:
    void Read() override;
    void CreateDefaults() override;

protected:
    explicit M4AVersionedAtom(const char* type);
    // Appends the properties (or columns) that follow "flags".
    virtual void AddLayout(bool wide) = 0;
    // Values of a newly created atom, after every property's Generate.
    virtual void SetDefaults() {}
    // An integer property of 64 bits when `wide`, else of 32 bits.
    static M4AProperty* Time(const char* name, bool wide);

private:
    void EnsureLayout(uint8_t version);
    bool layoutAdded_ = false;
};

class M4AMvhdAtom : public M4AVersionedAtom {
public:
    M4AMvhdAtom();

protected:
    void AddLayout(bool wide) override;
    void SetDefaults() override;
};

class M4AIodsAtom : public M4AAtom {
public:
    M4AIodsAtom();
};

class M4ATrakAtom : public M4AAtom {
public:
    M4ATrakAtom();
};

class M4ATkhdAtom : public M4AVersionedAtom {
public:
    M4ATkhdAtom();

protected:
    void AddLayout(bool wide) override;
    void SetDefaults() override;
};

class M4ATrefAtom : public M4AAtom {
public:
    M4ATrefAtom();
};

// "dpnd", "hint", "ipir", "mpod" and "sync": a list of track IDs filling the
// whole payload.
class M4ATrackReferenceTypeAtom : public M4AAtom {
public:
    explicit M4ATrackReferenceTypeAtom(const char* type);
    void Read() override;

private:
    M4AProperty* entryCount_;
};

class M4AEdtsAtom : public M4AAtom {
public:
    M4AEdtsAtom();
};

class M4AElstAtom : public M4AVersionedAtom {
public:
    M4AElstAtom();

protected:
    void AddLayout(bool wide) override;

private:
    M4ATableProperty* entries_;
};

class M4AMdiaAtom : public M4AAtom {
public:
    M4AMdiaAtom();
};

class M4AMdhdAtom : public M4AVersionedAtom {
public:
    M4AMdhdAtom();

protected:
    void AddLayout(bool wide) override;
    void SetDefaults() override;
};

class M4AHdlrAtom : public M4AAtom {
public:
    M4AHdlrAtom();
    void Read() override;
    void WriteAtom() override;

private:
    M4AStringProperty* name_;
};

class M4AMinfAtom : public M4AAtom {
public:
    M4AMinfAtom();
};

class M4AVmhdAtom : public M4AAtom {
public:
    M4AVmhdAtom();
    void CreateDefaults() override;
};

class M4ASmhdAtom : public M4AAtom {
public:
    M4ASmhdAtom();
};

class M4AHmhdAtom : public M4AAtom {
public:
    M4AHmhdAtom();
};

class M4ANmhdAtom : public M4AAtom {
public:
    M4ANmhdAtom();
};

class M4ADinfAtom : public M4AAtom {
public:
    M4ADinfAtom();
};

class M4ADrefAtom : public M4AAtom {
public:
    M4ADrefAtom();
    void Read() override;
};

class M4AUrlAtom : public M4AAtom {
public:
    M4AUrlAtom();
    void Read() override;
    void WriteAtom() override;

private:
    M4AStringProperty* location_;
};

class M4AUrnAtom : public M4AAtom {
public:
    M4AUrnAtom();
    void Read() override;
    void WriteAtom() override;

private:
    M4AStringProperty* location_;
};

class M4AStblAtom : public M4AAtom {
public:
    M4AStblAtom();
    void CreateDefaults() override;
};

// The media bytes are never read into memory and never written from it; the
// saving code writes and patches the header around them.
class M4AMdatAtom : public M4AAtom {
public:
    M4AMdatAtom();
    void Read() override;
    void WriteAtom() override;

protected:
    // Its payload is the media, which a write of the tree never copies.
    bool CopiesSourceBytes() const override { return false; }
};

// "free" and "skip": a header followed by a gap of payloadSize bytes.
class M4AFreeAtom : public M4AAtom {
public:
    M4AFreeAtom();
    void Read() override;
    void WriteAtom() override;
};

// Sets an integer property that its owner keeps read-only.
void SetGuardedInteger(M4AProperty* property, uint64_t value);
// Sets the bytes of a reserved (read-only) bytes property.
void SetReservedBytes(M4AProperty* property, const uint8_t* data, uint32_t size);
// The unity transformation matrix: nine big-endian 32-bit values.
extern const uint8_t kUnityMatrix[36];

}  // namespace velmor

#endif
