// Loads the built shared library by name, as a host application does, and
// resolves each of its twelve exports by the name a host imports.
#ifndef VELMOR_TESTS_HOST_LIBRARY_H
#define VELMOR_TESTS_HOST_LIBRARY_H

#include <cstdint>
#include <string>

#include "velmor.h"

namespace velmor_test {

struct HostExports {
    double(VELMOR_CALL* M4AQueryDLLVersion)(void);
    bool(VELMOR_CALL* ReadM4A)(velmor_info_t*);
    bool(VELMOR_CALL* WriteM4A)(velmor_info_t*);
    bool(VELMOR_CALL* CloseM4A)(void*);
    bool(VELMOR_CALL* OptimizeM4A)(const velmor_char_t*, const velmor_char_t*);
    bool(VELMOR_CALL* GetPredefinedMeta)(predefined_meta_t*);
    bool(VELMOR_CALL* SetPredefinedMeta)(predefined_meta_t*);
    bool(VELMOR_CALL* SetCustom)(void*, const char*, uint32_t, uint32_t, const void*);
    bool(VELMOR_CALL* GetCustom)(void*, custom_meta_t*);
    bool(VELMOR_CALL* CustomHasData)(void*, const char*);
    bool(VELMOR_CALL* GetCoverArtCount)(void*, uint16_t*);
    bool(VELMOR_CALL* DeleteMeta)(void*);
};

// The twelve names a host imports on this platform, in the order of the
// fields of HostExports.
extern const char* const kExportNames[12];

// The process-wide loaded library with every export resolved, or null when
// the library could not be loaded or a name is missing; `error` then says
// which. The library stays loaded until the process ends.
const HostExports* LoadHostLibrary(std::string* error = nullptr);

// LoadHostLibrary for a test: a failure to load is a failure of the test,
// with the reason.
const HostExports* HostLibrary();

// Looks up any other name in the loaded library (null when absent), to check
// that nothing but the twelve is reachable.
void* FindHostSymbol(const char* name);

}  // namespace velmor_test

#endif
