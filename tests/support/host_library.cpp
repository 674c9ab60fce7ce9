/*
 * Loads the shared library once per process and fills a table of function pointers from it.
 * LoadHostLibrary drives the work: Open gets the module, Resolve looks up one name for one slot,
 * and the outcome stays in the single Loaded object that State returns. Later calls answer from
 * that object, failures included. The module handle is kept even if a name is missing, so
 * FindHostSymbol can still search it.
 */
#include "support/host_library.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace velmor_test {

#if defined(_WIN32)
// The position in this table is the index given to Resolve, so a reordering must be made there and
// in the other platform's table too. WriteM4A and CustomHasData carry C++ mangled names, which
// change with their parameter types.
const char* const kExportNames[12] = {
    "M4AQueryDLLVersion", "ReadM4A",
    "?WriteM4A@@YA_NPAUvelmor_info_t@@@Z", "CloseM4A",
    "OptimizeM4A", "GetPredefinedMeta",
    "SetPredefinedMeta", "SetCustom",
    "GetCustom", "?CustomHasData@@YA_NPAXPBD@Z",
    "GetCoverArtCount", "DeleteMeta",
};
#else
const char* const kExportNames[12] = {
    "M4AQueryDLLVersion", "ReadM4A",
    "_Z8WriteM4AP13velmor_info_t", "CloseM4A",
    "OptimizeM4A", "GetPredefinedMeta",
    "SetPredefinedMeta", "SetCustom",
    "GetCustom", "_Z13CustomHasDataPvPKc",
    "GetCoverArtCount", "DeleteMeta",
};
#endif

namespace {

struct Loaded {
    bool tried = false;
    bool ok = false;
    std::string error;
    HostExports exports{};
#if defined(_WIN32)
    HMODULE module = nullptr;
#else
    void* module = nullptr;
#endif
};

Loaded& State() {
    static Loaded state;
    return state;
}

#if !defined(_WIN32)
// The text of the last dlopen or dlsym failure. glibc keeps it in a block
// that only thread-local storage points to until a second dlerror call
// releases it; releasing it here keeps the leak checker's report free of it
// without a suppression that depends on glibc's debug symbols.
std::string TakeDlError() {
    // Copied at once, since the next dlerror call may release the text.
    const char* why = dlerror();
    std::string text = why ? why : "";
    while (dlerror() != nullptr) {
    }
    return text;
}
#endif

void* Lookup(Loaded& s, const char* name) {
    if (!s.module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(s.module, name));
#else
    void* p = dlsym(s.module, name);
    if (!p) TakeDlError();
    return p;
#endif
}

bool Open(Loaded& s) {
#if defined(_WIN32)
    // The DLL lies beside the test program; load it from there by its full
    // path, as a host that ships it does.
    wchar_t path[MAX_PATH + 64];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, so it counts as a failure too.
    if (n == 0 || n >= MAX_PATH) {
        s.error = "GetModuleFileNameW failed";
        return false;
    }
    while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/') --n;
    // n now stands just after the last separator: C:\t\a.exe has been cut to C:\t\, and the
    // library's name is appended there.
    const char* file = VELMOR_SHARED_PATH;
    for (size_t i = 0; file[i]; ++i) path[n++] = static_cast<wchar_t>(file[i]);
    path[n] = 0;
    s.module = LoadLibraryW(path);
    if (!s.module) {
        s.error = "LoadLibraryW failed for " VELMOR_SHARED_PATH ", error " +
                  std::to_string(GetLastError());
        return false;
    }
#else
    // RTLD_NOW binds undefined functions here, so a missing one fails the load and not a later
    // call.
    s.module = dlopen(VELMOR_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!s.module) {
        std::string why = TakeDlError();
        s.error = "dlopen failed: " + (why.empty() ? std::string("?") : why);
        return false;
    }
#endif
    return true;
}

template <typename Fn>
bool Resolve(Loaded& s, int i, Fn* slot) {
    void* p = Lookup(s, kExportNames[i]);
    if (!p) {
        s.error += std::string(s.error.empty() ? "" : "; ") + "missing export " +
                   kExportNames[i];
        return false;
    }
    // Copies the address bit by bit, as standard C++ does not guarantee a cast from an object
    // pointer to a function pointer.
    std::memcpy(slot, &p, sizeof(p));
    return true;
}

}  // namespace

const HostExports* LoadHostLibrary(std::string* error) {
    Loaded& s = State();
    // Set before the attempt, so a failed load is not repeated and its reason is reported again.
    if (!s.tried) {
        s.tried = true;
        if (Open(s)) {
            HostExports& e = s.exports;
            bool ok = true;
            // `&=` does not short-circuit as && would: the remaining names are still tried, and
            // the error lists each one missing.
            ok &= Resolve(s, 0, &e.M4AQueryDLLVersion);
            ok &= Resolve(s, 1, &e.ReadM4A);
            ok &= Resolve(s, 2, &e.WriteM4A);
            ok &= Resolve(s, 3, &e.CloseM4A);
            ok &= Resolve(s, 4, &e.OptimizeM4A);
            ok &= Resolve(s, 5, &e.GetPredefinedMeta);
            ok &= Resolve(s, 6, &e.SetPredefinedMeta);
            ok &= Resolve(s, 7, &e.SetCustom);
            ok &= Resolve(s, 8, &e.GetCustom);
            ok &= Resolve(s, 9, &e.CustomHasData);
            ok &= Resolve(s, 10, &e.GetCoverArtCount);
            ok &= Resolve(s, 11, &e.DeleteMeta);
            s.ok = ok;
        }
    }
    if (error) *error = s.error;
    return s.ok ? &s.exports : nullptr;
}

const HostExports* HostLibrary() {
    std::string error;
    const HostExports* e = LoadHostLibrary(&error);
    // A failed expectation does not end the test; the caller still gets null and must not go on to
    // use it.
    EXPECT_NE(e, nullptr) << error;
    return e;
}

void* FindHostSymbol(const char* name) {
    // Makes sure the load has been tried; without a module, Lookup gives null.
    LoadHostLibrary();
    return Lookup(State(), name);
}

}  // namespace velmor_test
