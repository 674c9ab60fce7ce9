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
// stacks and registers. glibc keeps the text of the last dlerror in a block
// that only thread-local storage points to: that block is not a leak.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dlerror_run\nleak:_dl_exception_create_format\n";
}
#endif
