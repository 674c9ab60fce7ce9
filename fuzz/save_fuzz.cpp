// Saves tags into any input that opens for saving; the result must read back
// with the values just set and with every media chunk unchanged.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string wrong = velmor_fuzz::CheckSave(data, size);
    if (!wrong.empty()) {
        std::fprintf(stderr, "save check failed: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
