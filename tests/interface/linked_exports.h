// The twelve exports of the library linked into the test program, in the
// form of the loaded library's: the fault-injection hooks of the platform
// layer reach only this copy, so tests that make writes fail call it.
#ifndef VELMOR_TESTS_INTERFACE_LINKED_EXPORTS_H
#define VELMOR_TESTS_INTERFACE_LINKED_EXPORTS_H

#include "support/host_library.h"
#include "velmor.h"

namespace velmor_test {

inline const HostExports& LinkedExports() {
    static const HostExports linked = {
        &M4AQueryDLLVersion, &ReadM4A,       &WriteM4A,          &CloseM4A,
        &OptimizeM4A,        &GetPredefinedMeta, &SetPredefinedMeta, &SetCustom,
        &GetCustom,          &CustomHasData, &GetCoverArtCount,  &DeleteMeta,
    };
    return linked;
}

}  // namespace velmor_test

#endif
