// Atoms that carry the tags of a file: user data, the meta atom and its item
// list, the item atoms, their data atoms, freeform items with their mean and
// name, and the copyright atom in its two forms.
#ifndef VELMOR_ATOMS_META_ATOMS_H
#define VELMOR_ATOMS_META_ATOMS_H

#include "atoms/atom.h"

namespace velmor {

// User data. Inside a track it also accepts hint statistics.
class M4AUdtaAtom : public M4AAtom {
public:
    M4AUdtaAtom();
    void Read() override;

private:
    bool trackChildDeclared_ = false;
};

// The meta atom: a full atom holding hdlr and ilst. A meta read without
// version and flags (its payload starts with the hdlr child, as QuickTime
// writes it) is held as a plain container and written back the same way;
// one created in memory is always the full form.
class M4AMetaAtom : public M4AAtom {
public:
    M4AMetaAtom();
    void Read() override;
    bool IsFullForm() const { return !properties_[0]->IsOmitted(); }
};

// The item list. Its items wait in the item table until asked for.
class M4AIlstAtom : public M4AAtom {
public:
    M4AIlstAtom();

protected:
    bool DefersChildren() const override { return true; }
};

// An item's payload: version, type indicator, four reserved bytes, then
// every remaining byte as "metadata". A payload read from a file that is
// smaller than what the value leaves in the file (a picture) waits in the
// file, as such values do: the fields are made and read when first used,
// from the file's kept bytes or else from the stream it was read from while
// that is still the same stream. A list of a million items keeps no field
// objects for items nobody asks about, and writes them back from their
// source bytes.
class M4ADataAtom : public M4AAtom {
public:
    M4ADataAtom();
    void Read() override;

protected:
    void BuildProperties() override;
    // Fields waiting in a view keep waiting in the kept bytes of `io`, which
    // hold the same bytes at the source positions.
    void Unbind(M4AByteIO* view, M4AByteIO* io) override;

private:
    // The property list: the one statement of the layout.
    void DeclareLayout();
    // Reads the payload at the position through the property list.
    void ReadLayout();
    // Reads the fields from `io`, whose payload lies at `start` with
    // `length` bytes, with the atom's positions set to those there.
    void ReadLayoutFrom(M4AByteIO* io, uint64_t start, uint64_t length);
    // Reads the waiting fields from the kept bytes or the file.
    void ReadWaitingFields();

    bool waits_ = false;             // the fields wait in the file
    M4AByteIO* sourceIO_ = nullptr;  // what they were read from (not owned)
    uint64_t streamSerial_ = 0;      // and its stream then
};

// The reverse-domain text of a freeform item.
class M4AMeanAtom : public M4AAtom {
public:
    M4AMeanAtom();
    void Read() override;
};

// The name of a freeform item.
class M4ANameAtom : public M4AAtom {
public:
    M4ANameAtom();
    void Read() override;
};

// The freeform item "----": mean, name and data.
class M4AFreeformAtom : public M4AAtom {
public:
    M4AFreeformAtom();
};

// "cprt": the item form (data children) or the notice form (version, flags,
// language, notice). With a file the constructor looks at the bytes behind
// the header to choose; without one it is the item form.
class M4ACprtAtom : public M4AAtom {
public:
    explicit M4ACprtAtom(M4AByteIO* file);
    bool IsItemForm() const { return expectedChildren_.count != 0; }
};

// A tag item: no fields, one declared child "data" whose flags differ by
// item type (covr holds many, gnre may hold none).
class M4AItemAtom : public M4AAtom {
public:
    M4AItemAtom(const char* type, bool dataMandatory, bool dataOnlyOne);
};

}  // namespace velmor

#endif
