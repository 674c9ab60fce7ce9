/* A host that loads the shared library by name, resolves all twelve exports
 * under the names a host imports, and runs the host's contract on them.
 * Usage: velmor_host LIBRARY SOURCE SCRATCH (LIBRARY: velmor.dll, or the path
 * of libvelmor.so). Exits 0 only when every check holds. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "contract.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* In the order of the fields of host_exports. */
static const char* const kNames[12] = {
    "M4AQueryDLLVersion", "ReadM4A",
#if defined(_WIN32)
    "?WriteM4A@@YA_NPAUvelmor_info_t@@@Z",
#else
    "_Z8WriteM4AP13velmor_info_t",
#endif
    "CloseM4A", "OptimizeM4A", "GetPredefinedMeta", "SetPredefinedMeta", "SetCustom",
    "GetCustom",
#if defined(_WIN32)
    "?CustomHasData@@YA_NPAXPBD@Z",
#else
    "_Z13CustomHasDataPvPKc",
#endif
    "GetCoverArtCount", "DeleteMeta",
};

int main(int argc, char** argv) {
    void* symbols[12];
    host_exports e;
    int failures = 0;
    int i;
#if defined(_WIN32)
    HMODULE library;
#else
    void* library;
#endif
    if (argc != 4) {
        printf("usage: velmor_host LIBRARY SOURCE SCRATCH\n");
        return 2;
    }
#if defined(_WIN32)
    library = LoadLibraryA(argv[1]);
    if (!library) {
        printf("FAIL: LoadLibraryA(%s): error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
#else
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("FAIL: dlopen(%s): %s\n", argv[1], dlerror());
        return 1;
    }
#endif
    for (i = 0; i < 12; ++i) {
#if defined(_WIN32)
        FARPROC p = GetProcAddress(library, kNames[i]);
        memcpy(&symbols[i], &p, sizeof(void*));
#else
        symbols[i] = dlsym(library, kNames[i]);
#endif
        if (!symbols[i]) {
            printf("FAIL: export %s missing\n", kNames[i]);
            ++failures;
        }
    }
    if (failures) return 1;
    /* Each pointer into its field, which has that export's own type. */
    memcpy(&e.version, &symbols[0], sizeof(void*));
    memcpy(&e.read, &symbols[1], sizeof(void*));
    memcpy(&e.write, &symbols[2], sizeof(void*));
    memcpy(&e.close, &symbols[3], sizeof(void*));
    memcpy(&e.optimize, &symbols[4], sizeof(void*));
    memcpy(&e.get_meta, &symbols[5], sizeof(void*));
    memcpy(&e.set_meta, &symbols[6], sizeof(void*));
    memcpy(&e.set_custom, &symbols[7], sizeof(void*));
    memcpy(&e.get_custom, &symbols[8], sizeof(void*));
    memcpy(&e.custom_has_data, &symbols[9], sizeof(void*));
    memcpy(&e.cover_count, &symbols[10], sizeof(void*));
    memcpy(&e.delete_meta, &symbols[11], sizeof(void*));
    failures = run_host_contract(&e, argv[2], argv[3]);
    printf(failures ? "host: %d failure(s)\n" : "host: all twelve exports resolved, contract kept\n",
           failures);
    return failures ? 1 : 0;
}
