// Atoms the library keeps without interpreting them: the RTP hint-track
// atoms (hint information, SDP text, hint statistics, the hint sample entry),
// the movie-fragment atoms and the protection atoms of encrypted entries.
#ifndef VELMOR_ATOMS_HINT_ATOMS_H
#define VELMOR_ATOMS_HINT_ATOMS_H

#include "atoms/atom.h"

namespace velmor {

// ------------------------------------------------------- hint information

// Declares "sdp " inside a track's user data and "rtp " elsewhere, once its
// place in the tree is known.
class M4AHntiAtom : public M4AAtom {
public:
    M4AHntiAtom();
    void Read() override;

private:
    bool declared_ = false;
};

// Track SDP text: every byte of the payload, written without a terminator.
class M4ASdpAtom : public M4AAtom {
public:
    M4ASdpAtom();
    void Read() override;
    void WriteAtom() override;
};

// Under stsd an RTP hint sample entry; under hnti the movie SDP text.
class M4ARtpAtom : public M4AAtom {
public:
    M4ARtpAtom();
    void CreateDefaults() override;
    void Read() override;
    void WriteAtom() override;

private:
    // Adds the fields (and children) of the form its parent selects; false
    // for any other parent.
    bool AddLayoutForParent();
    bool layoutAdded_ = false;
};

// Children of the hint sample entry.
class M4ATimsAtom : public M4AAtom { public: M4ATimsAtom(); };
class M4ATsroAtom : public M4AAtom { public: M4ATsroAtom(); };
class M4ASnroAtom : public M4AAtom { public: M4ASnroAtom(); };

// ------------------------------------------------------- hint statistics

// Hint statistics container; a new one holds one of every statistic.
class M4AHinfAtom : public M4AAtom {
public:
    M4AHinfAtom();
    void CreateDefaults() override;
};

class M4ATrpyAtom : public M4AAtom { public: M4ATrpyAtom(); };
class M4ANumpAtom : public M4AAtom { public: M4ANumpAtom(); };
class M4ATpylAtom : public M4AAtom { public: M4ATpylAtom(); };
class M4AMaxrAtom : public M4AAtom { public: M4AMaxrAtom(); };
class M4ADmedAtom : public M4AAtom { public: M4ADmedAtom(); };
class M4ADimmAtom : public M4AAtom { public: M4ADimmAtom(); };
class M4ADrepAtom : public M4AAtom { public: M4ADrepAtom(); };
class M4ATminAtom : public M4AAtom { public: M4ATminAtom(); };
class M4ATmaxAtom : public M4AAtom { public: M4ATmaxAtom(); };
class M4APmaxAtom : public M4AAtom { public: M4APmaxAtom(); };
class M4ADmaxAtom : public M4AAtom { public: M4ADmaxAtom(); };

// Payload type: a number and its counted RTP map text.
class M4APaytAtom : public M4AAtom { public: M4APaytAtom(); };

// --------------------------------------------------------- movie fragments

class M4AMvexAtom : public M4AAtom { public: M4AMvexAtom(); };
class M4ATrexAtom : public M4AAtom { public: M4ATrexAtom(); };
class M4AMoofAtom : public M4AAtom { public: M4AMoofAtom(); };
class M4AMfhdAtom : public M4AAtom { public: M4AMfhdAtom(); };
class M4ATrafAtom : public M4AAtom { public: M4ATrafAtom(); };

// Track fragment header: the fields after "trackId" depend on "flags".
class M4ATfhdAtom : public M4AAtom {
public:
    M4ATfhdAtom();
    void Read() override;

private:
    bool optionalAdded_ = false;
};

// Track fragment run: optional fields and the columns of "samples" depend
// on "flags".
class M4ATrunAtom : public M4AAtom {
public:
    M4ATrunAtom();
    void Read() override;

private:
    bool optionalAdded_ = false;
};

// -------------------------------------------------------------- protection

class M4ASinfAtom : public M4AAtom { public: M4ASinfAtom(); };
class M4AFrmaAtom : public M4AAtom { public: M4AFrmaAtom(); };
// The scheme URI that follows "scheme_version" when bit 0 of "flags" is set
// is kept as the atom's trailing raw block.
class M4ASchmAtom : public M4AAtom { public: M4ASchmAtom(); };
class M4ASchiAtom : public M4AAtom { public: M4ASchiAtom(); };
class M4AIKMSAtom : public M4AAtom { public: M4AIKMSAtom(); };
class M4AISFMAtom : public M4AAtom { public: M4AISFMAtom(); };

}  // namespace velmor

#endif
