// Optimizes a copy of any input: either false with the source unchanged, or
// success with every chunk's bytes and every tag unchanged.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string wrong = velmor_fuzz::CheckOptimize(data, size);
    if (!wrong.empty()) {
        std::fprintf(stderr, "optimize check failed: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
