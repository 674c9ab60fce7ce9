/* A minimal host: loads the shared library by name, resolves all twelve
 * exports under the names a host imports, reads the version as a double and
 * calls CloseM4A with a null handle. Exits 0 only when all of that is right. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* The calling convention is part of the function pointer types below and has to match the
   library's, or the call would corrupt the stack on 32-bit Windows. */
#define HOST_CALL __cdecl
#else
#include <dlfcn.h>
#define HOST_CALL
#endif

/* The order matters: main takes entry 0 as the version function and entry 2 as the close function.
   The last two names carry C++ decoration, which differs between the platforms' compilers. */
static const char* const kNames[12] = {
    "M4AQueryDLLVersion", "ReadM4A", "CloseM4A", "OptimizeM4A",
    "GetPredefinedMeta", "SetPredefinedMeta", "SetCustom", "GetCustom",
    "GetCoverArtCount", "DeleteMeta",
#if defined(_WIN32)
    "?WriteM4A@@YA_NPAUvelmor_info_t@@@Z", "?CustomHasData@@YA_NPAXPBD@Z",
#else
    "_Z8WriteM4AP13velmor_info_t", "_Z13CustomHasDataPvPKc",
#endif
};

typedef double(HOST_CALL* version_fn)(void);
typedef bool(HOST_CALL* close_fn)(void*);

int main(int argc, char** argv) {
    void* symbols[12];
    int failures = 0;
    int i;
#if defined(_WIN32)
    HMODULE library;
    (void)argc;
    (void)argv;
    library = LoadLibraryW(L"velmor.dll");
    if (!library) {
        printf("FAIL: LoadLibraryW(velmor.dll): error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
#else
    void* library;
    const char* path = argc > 1 ? argv[1] : "libvelmor.so";
    /* RTLD_NOW resolves the library's undefined functions at once, so a missing dependency fails
       here and not at a later call. */
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("FAIL: dlopen(%s): %s\n", path, dlerror());
        return 1;
    }
#endif
    for (i = 0; i < 12; ++i) {
#if defined(_WIN32)
        FARPROC p = GetProcAddress(library, kNames[i]);
        /* Copying the bytes avoids a cast between a function pointer and an object pointer, which
           ISO C doesn't define. */
        memcpy(&symbols[i], &p, sizeof(void*));
#else
        symbols[i] = dlsym(library, kNames[i]);
#endif
        /* A missing export is counted and the loop goes on, so that one run names all of them; the
           calls below skip a null symbol. */
        if (!symbols[i]) {
            printf("FAIL: export %s missing\n", kNames[i]);
            ++failures;
        }
    }
    if (symbols[0]) {
        version_fn version;
        double v;
        memcpy(&version, &symbols[0], sizeof(version));
        v = version();
        /* The single-precision 1.7 widened without rounding. */
        if (v != 1.70000004768371582) {
            printf("FAIL: version %.17g, expected 1.70000004768371582\n", v);
            ++failures;
        } else {
            printf("version %.17g\n", v);
        }
    }
    if (symbols[2]) {
        close_fn close_m4a;
        memcpy(&close_m4a, &symbols[2], sizeof(close_m4a));
        if (close_m4a(NULL)) {
            printf("FAIL: CloseM4A(NULL) returned true\n");
            ++failures;
        }
    }
    /* The success text has no conversion, and printf ignores the surplus argument. */
    printf(failures ? "host: %d failure(s)\n" : "host: all twelve exports resolved\n",
           failures);
    return failures ? 1 : 0;
}
