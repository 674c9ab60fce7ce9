// Under AddressSanitizer a failed allocation returns null instead of ending
// the program, so the tests can check that the library turns it into its
// empty error.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_TEST_ASAN 1
#endif

#if defined(VELMOR_TEST_ASAN)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

#if defined(VELMOR_TEST_ASAN)
// The leak checker does not scan thread-local storage: with the shared
// library loaded by dlopen, gcc 12's leak checker can crash while walking the
// dynamic thread vector of glibc 2.36 ("Tracer caught signal 11") after the
// tests have passed. Nothing of the library keeps memory only in
// thread-local storage, so leaks are still found through the heap, globals,
// stacks and registers. What only thread-local storage points to is then
// reported: the thread-local blocks of the loaded library, which the dynamic
// loader allocates on first use. They are suppressed by the loader's module
// name, which the leak checker knows without glibc's debug symbols (its
// function names it knows only with them). Only the loader's allocations
// and those of the constructors it runs in a loaded library carry a frame
// of that module, and the library's constructors run again, watched, in the
// test program that links the library statically. The text of a failed dlsym is
// released by the tests themselves (support/host_library.cpp).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:ld-linux\n"; }
#endif
