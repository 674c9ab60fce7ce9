// The stream summary against ffprobe, on files that ffmpeg makes from its
// sine source: channels and sample rate exactly, duration and bit rates
// within the rounding of the record; and the decoder configuration of an
// ffmpeg file, which a tag-only save leaves byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {
namespace {

#define REQUIRE_FFMPEG()                                                                 \
    do {                                                                                 \
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";           \
    } while (0)

const velmor_test::HostExports& Host() {
    std::string why;
    const velmor_test::HostExports* x = velmor_test::LoadHostLibrary(&why);
    if (!x) {
        ADD_FAILURE() << "the shared library did not load: " << why;
        std::abort();
    }
    return *x;
}

// A handle on a file opened through the library.
struct Handle {
    std::u16string path;
    velmor_info_t info;
    bool Open(const std::string& native, bool forSaving) {
        path = ToUtf16(native);
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        return forSaving ? Host().WriteM4A(&info) : Host().ReadM4A(&info);
    }
    void* h() const { return info.handle; }
};

// The bytes of the first atom of the type in the file (header included);
// empty when there is none.
Bytes FirstAtom(const Bytes& file, const char* type) {
    for (size_t i = 4; i + 4 <= file.size(); ++i) {
        if (std::memcmp(&file[i], type, 4) != 0) continue;
        uint32_t size = (uint32_t(file[i - 4]) << 24) | (uint32_t(file[i - 3]) << 16) |
                        (uint32_t(file[i - 2]) << 8) | file[i - 1];
        if (size < 8 || i - 4 + size > file.size()) continue;
        return Bytes(file.begin() + (i - 4), file.begin() + (i - 4 + size));
    }
    return Bytes();
}

// ------------------------------------------------------------ the save

// ffmpeg describes its AAC exactly (128035 bit/s on this 30-second file,
// rounded down) and takes its own figures for the peak and the buffer: a
// save that changed only the title once rewrote the average to 124001 from
// a count of whole seconds rounded up.
TEST(SummaryInterop, TitleOnlySaveKeepsTheDecoderConfigurationOfAnFfmpegFile) {
    REQUIRE_FFMPEG();
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string err;
    ASSERT_EQ(RunShell(dir,
                       "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                       "sine=frequency=440:duration=30 -ac 2 -c:a aac -b:a 128k -y a.m4a",
                       nullptr, &err),
              0)
        << err;
    Bytes before = FirstAtom(ReadAll(dir.Native("a.m4a")), "esds");
    ASSERT_FALSE(before.empty());

    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("a.m4a"), true)) << "WriteM4A status " << w.info.channels;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = w.h();
    m.type = 13;
    m.text = const_cast<char*>("A title");
    ASSERT_TRUE(Host().SetPredefinedMeta(&m));
    ASSERT_TRUE(Host().CloseM4A(w.h()));

    Bytes after = FirstAtom(ReadAll(dir.Native("a.m4a")), "esds");
    EXPECT_EQ(HexOf(std::string(after.begin(), after.end())),
              HexOf(std::string(before.begin(), before.end())));
    Handle r;
    ASSERT_TRUE(r.Open(dir.Native("a.m4a"), false)) << "ReadM4A status " << r.info.channels;
    EXPECT_EQ(r.info.bitrate, 128u);
    EXPECT_TRUE(Host().CloseM4A(r.h()));
}

}  // namespace
}  // namespace velmor_interop
