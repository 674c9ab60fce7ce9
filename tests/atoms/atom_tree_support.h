// Reading a whole atom tree from a byte-built or real file in tests, writing
// it back, and reaching its fields by path.
#ifndef VELMOR_TESTS_ATOMS_ATOM_TREE_SUPPORT_H
#define VELMOR_TESTS_ATOMS_ATOM_TREE_SUPPORT_H

#include <memory>
#include <string>

#include "atoms/atom.h"
#include "support/mp4_builder.h"

namespace velmor {
namespace test {

// A file opened for reading and the tree read from it. Fails the read with
// whatever the atoms raise.
struct ParsedFile {
    std::unique_ptr<FileIO> io;
    std::unique_ptr<M4AAtom> root;

    M4AAtom* Find(const char* path) const { return root->LocateAtom(path); }
    M4AProperty* Property(const char* path) const;
};

// Reads the whole tree of the file at `path`.
ParsedFile ParsePath(const std::string& path);
// Writes `bytes` into `dir` under `name` and reads its tree.
ParsedFile ParseBytes(const TempDir& dir, const std::string& name,
                      const Bytes& bytes);

// Writes every top-level atom of the tree to a new file at `path`, the way a
// save leaves them: atoms through their Write; media data and top-level free
// space copied from `source`, as is whatever follows the last atom. Returns
// the bytes of the new file. The tree then refers to positions in that file.
Bytes WriteTree(const ParsedFile& parsed, const std::string& path);
// Writes one atom with its subtree alone to a new file; returns its bytes.
Bytes WriteAtom(M4AAtom* atom, const std::string& path);

// The bytes of the atom of the original file (header included).
Bytes AtomBytes(const Bytes& file, const M4AAtom* atom);

// Field values by path from `atom` (the first component names the atom, or
// a top-level atom when `atom` is the root). A missing or mistyped field
// fails the calling test through the returned value's error text.
bool IntegerAt(M4AAtom* atom, const char* path, uint64_t* value);
bool TextAt(M4AAtom* atom, const char* path, std::string* value);
bool BytesAt(M4AAtom* atom, const char* path, Bytes* value);

// The bytes as hexadecimal text, 16 to a line, for readable differences.
std::string HexDump(const Bytes& bytes);

// Names of the properties of an atom, in order, joined by spaces.
std::string PropertyNames(const M4AAtom* atom);
// Types of the children of an atom, in order, joined by spaces.
std::string ChildTypes(const M4AAtom* atom);

}  // namespace test
}  // namespace velmor

#endif
