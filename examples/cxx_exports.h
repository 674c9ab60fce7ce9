/* WriteM4A and CustomHasData are C++ functions of the library, and velmor.h
 * declares them for C++ only. This header lets the examples call them by
 * those names from C and from a mingw build too, whose C++ names are not the
 * ones velmor.dll exports: on Linux a C declaration carries the exported
 * name; on Windows each is looked up in velmor.dll by its exported name. */
#ifndef VELMOR_EXAMPLE_CXX_EXPORTS_H
#define VELMOR_EXAMPLE_CXX_EXPORTS_H

#include "velmor.h"

#if defined(_WIN32)
#include <string.h>
#include <windows.h>

typedef VELMOR_BOOL(VELMOR_CALL* velmor_example_write_fn)(velmor_info_t*);
typedef VELMOR_BOOL(VELMOR_CALL* velmor_example_has_data_fn)(void*, const char*);

/* The program links velmor.dll for the other ten exports, so it is loaded. */
static FARPROC velmor_example_export(const char* name) {
    HMODULE library = GetModuleHandleW(L"velmor.dll");
    return library ? GetProcAddress(library, name) : NULL;
}

static VELMOR_BOOL velmor_example_write(velmor_info_t* info) {
    FARPROC p = velmor_example_export("?WriteM4A@@YA_NPAUvelmor_info_t@@@Z");
    velmor_example_write_fn f;
    if (!p) return 0;
    memcpy(&f, &p, sizeof f);
    return f(info);
}

static VELMOR_BOOL velmor_example_has_data(void* handle, const char* name) {
    FARPROC p = velmor_example_export("?CustomHasData@@YA_NPAXPBD@Z");
    velmor_example_has_data_fn f;
    if (!p) return 0;
    memcpy(&f, &p, sizeof f);
    return f(handle, name);
}

#define WriteM4A velmor_example_write
#define CustomHasData velmor_example_has_data
#elif !defined(__cplusplus)
VELMOR_BOOL WriteM4A(velmor_info_t* info) __asm__("_Z8WriteM4AP13velmor_info_t");
VELMOR_BOOL CustomHasData(void* handle, const char* name) __asm__("_Z13CustomHasDataPvPKc");
#endif

#endif
