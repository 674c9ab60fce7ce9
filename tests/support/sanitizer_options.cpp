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
