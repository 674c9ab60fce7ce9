// Saving fragmented files: those ffmpeg makes with frag_keyframe+empty_moov,
// dash, default_base_moof and frag_keyframe alone (its first fragment in
// the movie atom), and every fragmented file of the corpus, get a title and
// a 300 KB picture. ffmpeg reads the same packets, ffprobe and mutagen the
// new tags, the fragments' media bytes are the same, the movie atom stays
// before the fragments with room after it, and the next save is made there.
// The library is loaded as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"
#include "velmor/velmor.hpp"

namespace velmor_interop {
namespace {

uint64_t Get32(const Bytes& b, uint64_t at) {
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) |
           uint64_t(b[at + 3]);
}

struct Top {
    std::string type;
    uint64_t start, size;
};

std::vector<Top> TopLevel(const Bytes& b) {
    std::vector<Top> boxes;
    uint64_t pos = 0;
    while (b.size() - pos >= 8) {
        uint64_t size = Get32(b, pos);
        if (size == 1 && b.size() - pos >= 16)
            size = (Get32(b, pos + 8) << 32) | Get32(b, pos + 12);
        if (size == 0) size = b.size() - pos;
        if (size < 8 || size > b.size() - pos) break;
        boxes.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, size});
        pos += size;
    }
    return boxes;
}

std::string Layout(const Bytes& b) {
    std::string s;
    for (const Top& t : TopLevel(b)) s += (s.empty() ? "" : " ") + t.type;
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

bool IsFragment(const std::string& type) {
    return type == "moof" || type == "mfra" || type == "sidx" || type == "ssix";
}

bool Fragmented(const Bytes& b) {
    for (const Top& t : TopLevel(b))
        if (IsFragment(t.type)) return true;
    return false;
}

// The payloads of the mdat atoms after the movie atom, in order: the
// fragments' media.
std::vector<Bytes> FragmentMedia(const Bytes& b) {
    std::vector<Bytes> media;
    bool afterMovie = false;
    for (const Top& t : TopLevel(b)) {
        if (t.type == "moov") afterMovie = true;
        if (afterMovie && t.type == "mdat")
            media.push_back(Bytes(b.begin() + t.start + 8, b.begin() + t.start + t.size));
    }
    return media;
}

// The movie atom comes before every fragment; the free space right after
// it, in bytes.
bool MovieFirst(const Bytes& b, uint64_t* freeAfter) {
    std::vector<Top> top = TopLevel(b);
    *freeAfter = 0;
    for (size_t i = 0; i < top.size(); ++i) {
        if (IsFragment(top[i].type)) return false;
        if (top[i].type != "moov") continue;
        for (size_t k = i + 1; k < top.size() && (top[k].type == "free" || top[k].type == "skip"); ++k)
            *freeAfter += top[k].size;
        return true;
    }
    return false;
}

// WriteM4A, the title and (when given) the picture, CloseM4A.
bool Save(const std::string& native, const std::string& title, const Bytes* picture,
          std::string* why) {
    std::u16string path = ToUtf16(native);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
    if (!Host().WriteM4A(&info)) {
        *why = "WriteM4A refused the file with status " + std::to_string(info.channels);
        return false;
    }
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 13;
    m.text = const_cast<char*>(title.c_str());
    bool set = Host().SetPredefinedMeta(&m);
    if (set && picture)
        set = Host().SetCustom(info.handle, "cover", 0, uint32_t(picture->size()), picture->data());
    bool closed = Host().CloseM4A(info.handle);
    if (!set) *why = "the tags were refused";
    if (set && !closed) *why = "CloseM4A failed";
    return set && closed;
}

class FragmentSaveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        if (!HaveMutagen()) GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
        ASSERT_TRUE(dir_.ok());
        // A real JPEG, which ffmpeg shows as an attached picture, grown to
        // 300 KB by bytes after its end.
        ASSERT_EQ(RunShell(dir_, "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi "
                                 "-i testsrc=size=320x240 -frames:v 1 -y cover.jpg"),
                  0);
        picture_ = ReadAll(dir_.Native("cover.jpg"));
        ASSERT_GT(picture_.size(), 100u);
        picture_.resize(300 * 1024, 0);
    }

    // The title ffprobe reads, the title mutagen reads and the size of
    // mutagen's first picture, one per line.
    std::string ToolsRead(const std::string& name) {
        std::string out;
        RunShell(dir_,
                 "/usr/bin/ffprobe -v error -show_entries format_tags=title "
                 "-of default=nw=1:nk=1 " + Quote(dir_.Unix(name)) +
                     " && /usr/bin/python3 -c \"\n"
                     "import sys\n"
                     "from mutagen.mp4 import MP4\n"
                     "f = MP4(sys.argv[1])\n"
                     "print(f['\\xa9nam'][0])\n"
                     "print(len(f['covr'][0]) if 'covr' in f else 0)\n"
                     "\" " + Quote(dir_.Unix(name)),
                 &out);
        return out;
    }

    // Saves the file and checks everything against what it held before.
    void SaveAndCompare(const std::string& name) {
        Bytes before = ReadAll(dir_.Native(name));
        ASSERT_TRUE(Fragmented(before)) << Layout(before);
        std::string why;
        std::string packets = PacketLines(FrameMd5(dir_, name, &why));
        ASSERT_FALSE(packets.empty()) << why;

        ASSERT_TRUE(Save(dir_.Native(name), "Fragment title", &picture_, &why)) << why;
        Bytes after = ReadAll(dir_.Native(name));
        uint64_t room = 0;
        EXPECT_TRUE(MovieFirst(after, &room)) << Layout(after);
        EXPECT_EQ(FragmentMedia(after), FragmentMedia(before)) << Layout(after);
        std::string now = PacketLines(FrameMd5(dir_, name, &why));
        EXPECT_EQ(MissingPackets(packets, now), "") << why;
        EXPECT_EQ(ToolsRead(name), "Fragment title\nFragment title\n" + std::to_string(picture_.size()) + "\n");

        // The next save, a longer title, fits into the room left: in place.
        ASSERT_GT(room, 200u);
        ASSERT_TRUE(Save(dir_.Native(name), "Fragment title, a little longer", nullptr, &why))
            << why;
        Bytes again = ReadAll(dir_.Native(name));
        EXPECT_EQ(again.size(), after.size()) << Layout(again);
        EXPECT_EQ(FragmentMedia(again), FragmentMedia(before));
        EXPECT_EQ(MissingPackets(packets, PacketLines(FrameMd5(dir_, name, &why))), "") << why;
        EXPECT_EQ(ToolsRead(name), "Fragment title, a little longer\nFragment title, a little longer\n" +
                                       std::to_string(picture_.size()) + "\n");
    }

    ToolDir dir_;
    Bytes picture_;
};

TEST_F(FragmentSaveInterop, FfmpegsFragmentedFilesSaveATitleAndAPicture) {
    const struct {
        const char* name;
        const char* flags;
    } kinds[] = {
        {"empty_moov.m4a", "frag_keyframe+empty_moov"},
        {"dash.m4a", "dash"},
        {"default_base_moof.m4a", "frag_keyframe+empty_moov+default_base_moof"},
        {"first_fragment_in_moov.m4a", "frag_keyframe"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.flags);
        std::string err;
        ASSERT_EQ(RunShell(dir_,
                           std::string("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi "
                                       "-i sine=frequency=440:duration=4 -c:a aac -b:a 96k "
                                       "-frag_duration 500000 -movflags ") +
                               k.flags + " -y " + Quote(dir_.Unix(k.name)),
                           nullptr, &err),
                  0)
            << err;
        SaveAndCompare(k.name);
        if (HasFailure()) return;

        // The exact duration is the fragments' (without mehd) and ffprobe's.
        std::string out;
        ASSERT_EQ(RunShell(dir_, "/usr/bin/ffprobe -v error -show_entries format=duration "
                                 "-of default=nw=1:nk=1 " + Quote(dir_.Unix(k.name)),
                           &out),
                  0);
        velmor::File f(dir_.Native(k.name));
        velmor::Summary summary = f.GetSummary();
        EXPECT_NEAR(summary.presentedSeconds, std::atof(out.c_str()), 0.001);
        std::vector<velmor::Track> tracks = f.Tracks();
        ASSERT_GE(tracks.size(), size_t(summary.audioTrack));
        ASSERT_GT(summary.audioTrack, 0u);
        const velmor::Track& audio = tracks[summary.audioTrack - 1];
        ASSERT_GT(audio.timeScale, 0u);
        EXPECT_NEAR(double(audio.presented) / audio.timeScale, std::atof(out.c_str()), 0.001);
    }
}

TEST_F(FragmentSaveInterop, EveryFragmentedCorpusFileSavesOrIsRefusedForAnotherReason) {
    std::string corpus = VELMOR_CORPUS_DIR;
    uint32_t saved = 0;
    for (const std::string& f : ListFiles(corpus)) {
        Bytes b = ReadAll(corpus + "/" + f);
        if (b.empty() || !Fragmented(b)) continue;
        SCOPED_TRACE(f);
        std::string name = "corpus" + std::to_string(saved) + ".mp4";
        ASSERT_TRUE(WriteAll(dir_.Native(name), b));
        // A file refused for something other than its fragments (a movie
        // header without a modification time) is not this test's.
        std::u16string path = ToUtf16(dir_.Native(name));
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        if (!Host().WriteM4A(&info)) {
            EXPECT_NE(info.channels, 10) << "refused for its fragments";
            continue;
        }
        Host().CloseM4A(info.handle);
        ASSERT_TRUE(WriteAll(dir_.Native(name), b));
        SaveAndCompare(name);
        ++saved;
    }
    EXPECT_GE(saved, 5u);
}

}  // namespace
}  // namespace velmor_interop
