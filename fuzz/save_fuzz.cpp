// Saves tags into any input that opens for saving; the result must read back
// with the values just set and with every media chunk unchanged.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "save check failed: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = velmor_fuzz::ScratchPath("save.m4a");
    if (!velmor_fuzz::WriteBytes(path, data, size)) return 0;
    velmor_fuzz::Chunks before;
    if (!velmor_fuzz::CollectChunks(path, &before)) return 0;

    std::u16string wide = velmor_fuzz::Wide(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!WriteM4A(&info)) {
        Check(velmor_fuzz::ReadBytes(path) == velmor_fuzz::Bytes(data, data + size),
              "a refused save left the file unchanged");
        return 0;
    }
    static const char kTitle[] = "fuzzed title";
    static const uint8_t kPicture[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    static const char kValue[] = "value";
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 13;
    m.text = const_cast<char*>(kTitle);
    bool title = SetPredefinedMeta(&m);
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 7;
    m.value = 123;
    bool tempo = SetPredefinedMeta(&m);
    uint16_t pictures = 0;
    GetCoverArtCount(info.handle, &pictures);
    bool picture = SetCustom(info.handle, "cover", pictures, sizeof(kPicture), kPicture);
    bool freeform = SetCustom(info.handle, "FUZZNAME", 0, 5, kValue);
    if (!CloseM4A(info.handle)) return 0;  // a write failure, not a wrong save

    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    Check(ReadM4A(&info), "the saved file opens again");
    if (title) {
        std::memset(&m, 0, sizeof(m));
        m.handle = info.handle;
        m.type = 13;
        Check(GetPredefinedMeta(&m) && m.length == sizeof(kTitle) - 1 &&
                  std::memcmp(m.text, kTitle, m.length) == 0,
              "the title reads back");
        std::free(m.text);
    }
    if (tempo) {
        std::memset(&m, 0, sizeof(m));
        m.handle = info.handle;
        m.type = 7;
        Check(GetPredefinedMeta(&m) && m.value == 123, "the tempo reads back");
    }
    if (picture) {
        custom_meta_t c;
        std::memset(&c, 0, sizeof(c));
        c.itemName = "cover";
        c.index = pictures;
        Check(GetCustom(info.handle, &c) && *c.lengthRef == sizeof(kPicture) &&
                  std::memcmp(c.payload, kPicture, sizeof(kPicture)) == 0,
              "the picture reads back");
    }
    if (freeform) {
        custom_meta_t c;
        std::memset(&c, 0, sizeof(c));
        c.itemName = "FUZZNAME";
        Check(GetCustom(info.handle, &c) && *c.lengthRef == 5 &&
                  std::memcmp(c.payload, kValue, 5) == 0,
              "the freeform item reads back");
    }
    CloseM4A(info.handle);
    velmor_fuzz::Chunks after;
    Check(velmor_fuzz::CollectChunks(path, &after), "the saved file's chunks read");
    Check(velmor_fuzz::SameMedia(before, after), "every media chunk is unchanged");
    return 0;
}
