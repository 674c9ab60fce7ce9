// Gives an atom tree another file, for the tests that write a tree read from
// one file into another.
#ifndef VELMOR_TESTS_SUPPORT_ATOM_FILE_H
#define VELMOR_TESTS_SUPPORT_ATOM_FILE_H

#include <cstdint>

#include "atoms/atom.h"

namespace velmor {
namespace test {

inline void SetFileRecursive(M4AAtom* atom, M4AByteIO* file) {
    atom->SetFile(file);
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) SetFileRecursive(atom->Child(i), file);
}

}  // namespace test
}  // namespace velmor

#endif
