// Optimizes a copy of any input: either false with the source unchanged, or
// success with every chunk's bytes and every tag unchanged.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "optimize check failed: %s\n", what);
        std::abort();
    }
}

// Every text and number tag, as bytes, for comparing before and after.
velmor_fuzz::Bytes TagSnapshot(const std::string& path) {
    velmor_fuzz::Bytes out;
    std::u16string wide = velmor_fuzz::Wide(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!ReadM4A(&info)) return out;
    for (unsigned code = 0; code <= 50; ++code) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = info.handle;
        m.type = uint8_t(code);
        bool ok = GetPredefinedMeta(&m);
        out.push_back(uint8_t(ok));
        out.push_back(uint8_t(m.value));
        out.push_back(uint8_t(m.value >> 8));
        out.push_back(uint8_t(m.total));
        if (ok && m.text) {
            out.insert(out.end(), m.text, m.text + m.length);
            std::free(m.text);
        }
    }
    uint16_t count = 0;
    GetCoverArtCount(info.handle, &count);
    out.push_back(uint8_t(count));
    CloseM4A(info.handle);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = velmor_fuzz::ScratchPath("optimize.m4a");
    if (!velmor_fuzz::WriteBytes(path, data, size)) return 0;
    velmor_fuzz::Chunks before;
    bool readable = velmor_fuzz::CollectChunks(path, &before);
    velmor_fuzz::Bytes tags = TagSnapshot(path);
    std::u16string wide = velmor_fuzz::Wide(path);
    if (!OptimizeM4A(reinterpret_cast<const velmor_char_t*>(wide.c_str()), nullptr)) {
        Check(velmor_fuzz::ReadBytes(path) == velmor_fuzz::Bytes(data, data + size),
              "a refused optimize left the source unchanged");
        return 0;
    }
    Check(readable, "only a readable file is optimized");
    velmor_fuzz::Chunks after;
    Check(velmor_fuzz::CollectChunks(path, &after), "the optimized file reads");
    Check(velmor_fuzz::SameMedia(before, after), "every chunk is unchanged");
    Check(TagSnapshot(path) == tags, "every tag is unchanged");
    return 0;
}
