// Gives an atom tree another file, for the tests that write a tree read from
// one file into another.
#ifndef VELMOR_TESTS_SUPPORT_ATOM_FILE_H
#define VELMOR_TESTS_SUPPORT_ATOM_FILE_H

#include <cstdint>

#include "atoms/atom.h"

namespace velmor {
namespace test {

// A child still waiting in its item list's table has no file of its own: it
// is written through its parent's, and made with it.
inline void SetFileRecursive(M4AAtom* atom, M4AByteIO* file) {
    atom->SetFile(file);
    for (uint32_t i = 0; i < atom->ChildCount(); ++i)
        if (M4AAtom* child = atom->LoadedChild(i)) SetFileRecursive(child, file);
}

}  // namespace test
}  // namespace velmor

#endif
