// The atom tree of any file as the library reads it: every atom with its
// type, offset, size and dotted path, and on request its fields (name and
// value as text), as `velmor tree --fields` lists them. Reading the tree
// asks nothing of the file beyond the form of its atoms, so files that
// File refuses (no movie atom, no tracks) can be looked at too.
#ifndef VELMOR_ATOMS_API_H
#define VELMOR_ATOMS_API_H

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/status.h"

namespace velmor {

struct Field {
    enum Kind {
        Number,  // an integer or a floating value, as digits
        Text,    // a text field: `value` holds the text itself
        NoText,  // a text field that holds nothing
        Bytes,   // the first 16 bytes in hex and the count: "00 01 ... (40 bytes)"
        Note,    // a remark of the listing: "... 120 rows" for a long table
        Other,   // a field with no value to show
    };
    // The whole dotted path: the atom's path, the field's name, and for a
    // table row "[r].column" (at most the first 8 rows of a table).
    std::string path;
    Kind kind = Other;
    std::string value;
};

struct Atom {
    std::string type;  // the four bytes as stored
    // "moov.trak[1].mdia": types joined by dots, [N] counting the equal
    // siblings before it from 0.
    std::string path;
    uint64_t offset = 0;  // of its header in the file
    uint64_t size = 0;    // header included
    // Malformed: its bytes are kept as they are and it has no fields.
    bool keptRaw = false;
    // Bytes at the end of its payload that its layout does not describe.
    uint64_t trailing = 0;
    std::vector<Field> fields;  // filled when asked for
    std::vector<Atom> children;
};

struct AtomTree {
    uint64_t fileSize = 0;
    std::vector<Atom> atoms;  // the top-level atoms, in file order
    // Bytes at the end of the file that form no atom, and where they start.
    uint64_t trailing = 0;
    uint64_t trailingStart = 0;
};

// Reads the tree of the file at the UTF-8 path; `fields` adds every atom's
// fields. Throws Error: Status::OpenFailed ("the file could not be
// opened"), Status::NoSize, or Status::ReadError ("the file is damaged or not
// an MPEG-4 file"). A file that holds no atom gives an empty tree.
AtomTree ReadAtomTree(const std::string& path, bool fields = false);

}  // namespace velmor

#endif
