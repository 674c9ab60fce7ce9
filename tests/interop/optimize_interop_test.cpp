// Optimizing files that ffmpeg made, checked with the tools people use: the
// movie atom comes first, ffmpeg reads the same packets and mutagen the same
// tags as before. The library is loaded as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {
namespace {

uint64_t Get32(const Bytes& b, size_t at) {
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) |
           uint64_t(b[at + 3]);
}

// The types of the top-level atoms, separated by spaces.
std::string TopLevel(const Bytes& b) {
    std::string types;
    uint64_t pos = 0;
    while (pos + 8 <= b.size()) {
        uint64_t size = Get32(b, pos);
        if (size == 1 && pos + 16 <= b.size()) size = (Get32(b, pos + 8) << 32) | Get32(b, pos + 12);
        if (size == 0) size = b.size() - pos;
        if (!types.empty()) types += ' ';
        types += std::string(b.begin() + pos, b.begin() + pos + 8).substr(4);
        if (size < 8) break;
        pos += size;
    }
    return types;
}

// The optimized order: ftyp, moov, any udta, mdat.
bool OptimizedOrder(const std::string& types) {
    const std::string head = "ftyp moov ";
    const std::string tail = "free mdat";
    if (types.compare(0, head.size(), head) != 0) return false;
    std::string middle = types.substr(head.size());
    while (middle.compare(0, 5, "udta ") == 0) middle = middle.substr(5);
    return middle == tail;
}

struct Source {
    const char* name;
    const char* file;
    // ffmpeg arguments after the inputs; the first that works is used (an
    // encoder may be missing from the machine's ffmpeg).
    std::vector<std::string> encodings;
    bool video;
};

const char kTags[] =
    "-metadata title='Optimized title' -metadata artist='An artist' -metadata album=Album "
    "-metadata comment='kept as it was' -metadata track=3/12 -metadata date=2024 ";

std::vector<Source> Sources() {
    return {
        {"h264 and aac", "av.mp4",
         {"-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 128k",
          "-c:v mpeg4 -q:v 5 -c:a aac -b:a 128k"},
         true},
        {"mpeg4 part 2 and aac", "mpeg4.mp4", {"-c:v mpeg4 -q:v 5 -c:a aac -b:a 96k"}, true},
        {"aac only", "audio.m4a", {"-vn -c:a aac -b:a 96k -f ipod"}, false},
    };
}

bool Make(const ToolDir& dir, const Source& s, std::string* why) {
    for (const std::string& encoding : s.encodings) {
        std::string inputs = s.video ? "-f lavfi -i testsrc=size=320x240:rate=25:duration=4 " : "";
        inputs += "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -ac 2 ";
        std::string err;
        int rc = RunShell(dir,
                          "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error " + inputs +
                              encoding + " " + kTags + "-y " + Quote(dir.Unix(s.file)),
                          nullptr, &err);
        if (rc == 0) return true;
        *why = "ffmpeg exit " + std::to_string(rc) + ": " + err;
    }
    return false;
}

// Tags mutagen adds on top of ffmpeg's: a picture (a real PNG, which ffmpeg
// reads as an attached picture stream), a freeform item, numbers.
bool AddMutagenTags(const ToolDir& dir, const std::string& file) {
    std::string script =
        "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
        "-i color=c=red:size=64x64 -frames:v 1 -y cover.png && "
        "/usr/bin/python3 -c \"\n"
        "import sys\n"
        "from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm\n"
        "f = MP4(sys.argv[1])\n"
        "f['covr'] = [MP4Cover(open('cover.png', 'rb').read(), MP4Cover.FORMAT_PNG)]\n"
        "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm')]\n"
        "f['disk'] = [(1, 2)]\n"
        "f['tmpo'] = [120]\n"
        "f['cpil'] = True\n"
        "f.save()\n"
        "\" " +
        Quote(dir.Unix(file));
    return RunShell(dir, script) == 0;
}

bool Optimize(const ToolDir& dir, const std::string& file) {
    std::u16string path = ToUtf16(dir.Native(file));
    return Host().OptimizeM4A(reinterpret_cast<const velmor_char_t*>(path.c_str()), nullptr);
}

class OptimizeInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        if (!HaveMutagen()) GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
        ASSERT_TRUE(dir_.ok());
    }

    // Optimizes `file` and checks the layout, the packets and the tags
    // against what the file gave before.
    void OptimizeAndCompare(const std::string& file) {
        std::string why;
        std::string packets = FrameMd5(dir_, file, &why);
        ASSERT_FALSE(packets.empty()) << why;
        std::vector<std::string> tags = MutagenItems(dir_, {file})[0];
        ASSERT_FALSE(tags.empty());
        ASSERT_NE(tags[0].compare(0, 6, "error "), 0) << tags[0];

        ASSERT_TRUE(Optimize(dir_, file));
        std::string types = TopLevel(ReadAll(dir_.Native(file)));
        EXPECT_TRUE(OptimizedOrder(types)) << types;
        EXPECT_EQ(FrameMd5(dir_, file, &why), packets) << why;
        EXPECT_EQ(MutagenItems(dir_, {file})[0], tags);
    }

    ToolDir dir_;
};

TEST_F(OptimizeInterop, MovieAtTheEndMovesFirstWithPacketsAndTagsUnchanged) {
    for (const Source& s : Sources()) {
        SCOPED_TRACE(s.name);
        std::string why;
        ASSERT_TRUE(Make(dir_, s, &why)) << why;
        std::string before = TopLevel(ReadAll(dir_.Native(s.file)));
        ASSERT_EQ(before.find("moov"), before.size() - 4) << "ffmpeg put the movie last: " << before;
        OptimizeAndCompare(s.file);
    }
}

TEST_F(OptimizeInterop, FilesTaggedByMutagenKeepEveryItem) {
    Source s = Sources()[0];
    std::string why;
    ASSERT_TRUE(Make(dir_, s, &why)) << why;
    ASSERT_TRUE(AddMutagenTags(dir_, s.file));
    OptimizeAndCompare(s.file);
}

TEST_F(OptimizeInterop, OptimizingAgainGivesTheSameFile) {
    // A file ffmpeg wrote movie first, optimized twice: the second pass only
    // restamps the movie's modification time.
    Source s = Sources()[0];
    for (std::string& e : s.encodings) e += " -movflags +faststart";
    std::string why;
    ASSERT_TRUE(Make(dir_, s, &why)) << why;
    OptimizeAndCompare(s.file);
    Bytes once = ReadAll(dir_.Native(s.file));
    OptimizeAndCompare(s.file);
    Bytes twice = ReadAll(dir_.Native(s.file));
    ASSERT_EQ(once.size(), twice.size());
    size_t differing = 0;
    for (size_t i = 0; i < once.size(); ++i) differing += once[i] != twice[i];
    EXPECT_LE(differing, 4u);
}

}  // namespace
}  // namespace velmor_interop
