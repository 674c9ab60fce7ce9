/* Prints the version of the velmor shared library, read through its export
 * M4AQueryDLLVersion as a host application reads it. */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* Loads the library at run time, finds the export by name and prints what it returns; a failed
   load or lookup goes to stderr with exit code 1. The name is fixed on Windows, while elsewhere
   the first argument can replace the built-in path. */
#define HOST_CALL __cdecl
#else
#include <dlfcn.h>
#define HOST_CALL
#endif

typedef double(HOST_CALL* version_fn)(void);

int main(int argc, char** argv) {
    version_fn version;
    void* symbol;
#if defined(_WIN32)
    HMODULE library;
    FARPROC p;
    (void)argc;
    (void)argv;
    library = LoadLibraryW(L"velmor.dll");
    if (!library) {
        fprintf(stderr, "velmor_version: cannot load velmor.dll (error %lu)\n",
                (unsigned long)GetLastError());
        return 1;
    }
    p = GetProcAddress(library, "M4AQueryDLLVersion");
    memcpy(&symbol, &p, sizeof(symbol));
#else
    void* library;
    const char* path = argc > 1 ? argv[1] : VELMOR_SHARED_PATH;
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "velmor_version: %s\n", dlerror());
        return 1;
    }
    symbol = dlsym(library, "M4AQueryDLLVersion");
#endif
    if (!symbol) {
        fprintf(stderr, "velmor_version: M4AQueryDLLVersion is not exported\n");
        return 1;
    }
    /* Copies the pointer's bytes because ISO C defines no conversion from an object pointer to a
       function pointer. */
    memcpy(&version, &symbol, sizeof(version));
    /* Seventeen significant digits are enough to tell any two doubles apart. */
    printf("velmor %.17g\n", version());
    return 0;
}
