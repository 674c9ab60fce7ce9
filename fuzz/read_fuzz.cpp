// Reads any input as a file: ReadM4A, every get export, CloseM4A.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmor_fuzz::CheckRead(data, size);
    return 0;
}
