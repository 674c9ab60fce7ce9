// Reads any input as a file: ReadM4A, every get export, CloseM4A.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = velmor_fuzz::ScratchPath("read.m4a");
    if (!velmor_fuzz::WriteBytes(path, data, size)) return 0;
    std::u16string wide = velmor_fuzz::Wide(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (ReadM4A(&info)) {
        velmor_fuzz::ReadEveryTag(info.handle, path);
        CloseM4A(info.handle);
    }
    return 0;
}
