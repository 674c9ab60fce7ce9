// Reading atom trees from byte-built files and writing them back, for the
// tests of the atom base and the atom catalogue.
#ifndef VELMOR_TESTS_ATOMS_ATOM_TEST_SUPPORT_H
#define VELMOR_TESTS_ATOMS_ATOM_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "foundation/error.h"
#include "properties/property.h"
#include "support/mp4_builder.h"
#include "support/raise.h"

namespace velmor {
namespace test {
// Kept apart from the other tree helpers of the atom tests.
namespace atomio {

// A tree read from a file that holds the given bytes. The file stays open
// for the lifetime of the object, so that atoms may read on demand.
class ReadTree {
public:
    explicit ReadTree(const Bytes& bytes);
    ~ReadTree();
    M4AAtom* root() const { return root_; }
    FileIO& io() { return *io_; }
    // The atom at `path` (applied to the root); fails the test when absent.
    M4AAtom* At(const std::string& path) const;
    // The property at `path`; null when absent. `index` receives the row.
    M4AProperty* Prop(const std::string& path, uint32_t* index = nullptr) const;
    // The integer value at `path`; fails the test when absent.
    uint64_t Int(const std::string& path) const;
    // The text at `path`, or "<none>" / "<absent>".
    std::string Text(const std::string& path) const;

private:
    TempDir dir_;
    std::unique_ptr<FileIO> io_;
    M4AAtom* root_ = nullptr;
};

// Writes the atoms, in order, to a new file and returns its bytes. Every
// atom of the given subtrees writes to that file during the call and gets
// its previous file back afterwards.
Bytes WriteAtoms(const std::vector<M4AAtom*>& atoms);
inline Bytes WriteAtom(M4AAtom* atom) { return WriteAtoms({atom}); }

// The bytes of the file between `from` and `to` (for cutting an atom out of
// a fixture).
Bytes Slice(const Bytes& bytes, size_t from, size_t to);

// What an action raised (the error itself is released).
using test::ErrorInfo;
using test::Raise;

// Children's types of an atom, in order ("mvhd trak trak").
std::string ChildTypes(const M4AAtom* atom);

// A printable form of bytes for failure messages.
std::string HexOf(const Bytes& bytes);

// The payload of a full atom's header: version and flags.
inline Bytes Full(uint8_t version = 0, uint32_t flags = 0) {
    return FullHeader(version, flags);
}

}  // namespace atomio
}  // namespace test
}  // namespace velmor

#endif
