// Calls of the exports that the interface tests share: the library linked
// into the test program in the form of the loaded one (the fault-injection
// hooks of the file functions reach only this copy, so tests that make
// writes fail call it), a title set, and the way a host gives back a text
// copy.
#ifndef VELMOR_TESTS_INTERFACE_EXPORT_CALLS_H
#define VELMOR_TESTS_INTERFACE_EXPORT_CALLS_H

#include <cstdlib>
#include <cstring>

#include "support/host_library.h"
#include "velmor.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace velmor_test {

inline const HostExports& LinkedExports() {
    static const HostExports linked = {
        &M4AQueryDLLVersion, &ReadM4A,       &WriteM4A,          &CloseM4A,
        &OptimizeM4A,        &GetPredefinedMeta, &SetPredefinedMeta, &SetCustom,
        &GetCustom,          &CustomHasData, &GetCoverArtCount,  &DeleteMeta,
    };
    return linked;
}

// Gives back a text copy the way velmor.h tells a host to.
inline void GiveBack(char* text) {
    if (!text) return;
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, text);
#else
    std::free(text);
#endif
}

// SetPredefinedMeta of the title (code 13).
inline bool SetTitle(const HostExports& e, void* handle, const char* title) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof m);
    m.handle = handle;
    m.type = 13;
    m.text = const_cast<char*>(title);
    return e.SetPredefinedMeta(&m);
}

}  // namespace velmor_test

#endif
