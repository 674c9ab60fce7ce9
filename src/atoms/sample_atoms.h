// The children of the sample table: the sample description with its audio,
// visual and system sample entries and their elementary stream descriptor
// atom, and the tables that map samples to times, sizes, chunks and offsets.
#ifndef VELMOR_ATOMS_SAMPLE_ATOMS_H
#define VELMOR_ATOMS_SAMPLE_ATOMS_H

#include "atoms/atom.h"
#include "atoms/audio_atoms.h"
#include "properties/table.h"

namespace velmor {

class M4AStsdAtom : public M4AAtom {
public:
    M4AStsdAtom();
    void Read() override;
};

// A full atom holding "entryCount" and the table "entries" it counts; the
// subclasses name the columns.
class M4ASampleTableAtom : public M4AAtom {
protected:
    explicit M4ASampleTableAtom(const char* type);
    M4AProperty* entryCount_;
    M4ATableProperty* entries_;
};

class M4ASttsAtom : public M4ASampleTableAtom {
public:
    M4ASttsAtom();
};

class M4ACttsAtom : public M4ASampleTableAtom {
public:
    M4ACttsAtom();
};

class M4AStszAtom : public M4AAtom {
public:
    M4AStszAtom();
    void Read() override;
    void WriteAtom() override;

private:
    M4AProperty* sampleSize_;
    M4ATableProperty* entries_;
};

class M4AStscAtom : public M4ASampleTableAtom {
public:
    M4AStscAtom();
    void Read() override;
};

class M4AStcoAtom : public M4ASampleTableAtom {
public:
    M4AStcoAtom();
};

class M4ACo64Atom : public M4ASampleTableAtom {
public:
    M4ACo64Atom();
};

class M4AStssAtom : public M4ASampleTableAtom {
public:
    M4AStssAtom();
};

class M4AStshAtom : public M4ASampleTableAtom {
public:
    M4AStshAtom();
};

class M4AStdpAtom : public M4ASampleTableAtom {
public:
    M4AStdpAtom();
    void Read() override;
};

// The MPEG-4 audio entry: the shared sound entry layout, with its esds
// directly inside or, in QuickTime files, inside "wave".
class M4AMp4aAtom : public M4AAudioEntryAtom {
public:
    M4AMp4aAtom();
};

class M4AEncaAtom : public M4AAtom {
public:
    M4AEncaAtom();
    void CreateDefaults() override;
};

class M4AMp4sAtom : public M4AAtom {
public:
    M4AMp4sAtom();
    void CreateDefaults() override;
};

// The visual sample entry; "encv" has the same layout and adds "sinf".
class M4AMp4vAtom : public M4AAtom {
public:
    M4AMp4vAtom();
    void CreateDefaults() override;

protected:
    explicit M4AMp4vAtom(const char* type);
};

class M4AEncvAtom : public M4AMp4vAtom {
public:
    M4AEncvAtom();
};

class M4AEsdsAtom : public M4AAtom {
public:
    M4AEsdsAtom();
};

}  // namespace velmor

#endif
