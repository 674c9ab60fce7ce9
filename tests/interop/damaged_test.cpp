// Files that a successful call once damaged (tests/fixtures/damaged): a save
// of a title, or an optimize, keeps every atom it did not change byte for
// byte (the fuzz targets' checks), ffprobe reports no error it did not report
// before, and ffmpeg reads the same packets from the result as from the file
// before. The library is loaded as a host loads it; every call works on a
// copy in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/scratch.h"

namespace velmor_interop {
namespace {

struct Damaged {
    const char* name;
    bool packets;  // ffmpeg reads packets from it (a fragmented file's moov has none)
    // The save finds no bit rates to compute, so every esds stays as it was.
    bool keepsRates;
    // Optimize rewrites it (else it refuses and leaves the file as it was).
    bool optimizes;
};

const Damaged kDamaged[] = {
    {"save-breaks-dref.m4a", true, false, true},
    {"save-breaks-stsd.mp4", true, false, true},
    // A child of size 0 in a movie atom that ended the file: saved with a
    // new item behind it, it must say its length (velmor read it no longer).
    {"save-then-unreadable.3gp", true, false, true},
    // Tables without samples: the bit rates of 32000 were rewritten as 0.
    // Optimizing refuses it (no sample to place) and leaves it as it was.
    {"save-zeroes-bitrates.m4a", false, true, false},
};

std::string FixturePath(const char* name) {
    return std::string(VELMOR_FIXTURES_DIR) + "/damaged/" + name;
}

// The bytes of every esds atom in the file, in order.
std::vector<Bytes> EsdsAtoms(const Bytes& file) {
    std::vector<Bytes> found;
    for (size_t p = 4; p + 4 <= file.size(); ++p) {
        if (file[p] != 'e' || file[p + 1] != 's' || file[p + 2] != 'd' || file[p + 3] != 's')
            continue;
        size_t size = (size_t(file[p - 4]) << 24) | (size_t(file[p - 3]) << 16) |
                      (size_t(file[p - 2]) << 8) | file[p - 1];
        if (size < 8 || size > file.size() - (p - 4)) continue;
        found.push_back(Bytes(file.begin() + (p - 4), file.begin() + (p - 4 + size)));
    }
    return found;
}

TEST(DamagedFiles, SaveAndOptimizeKeepEveryAtomTheyDidNotChange) {
    velmor_fuzz::SetScratchDir(velmor_test::ToUtf8(velmor_test::ScratchDir()));
    for (const Damaged& d : kDamaged) {
        SCOPED_TRACE(d.name);
        Bytes bytes = ReadAll(FixturePath(d.name));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(velmor_fuzz::CheckSave(bytes.data(), bytes.size()), "");
        EXPECT_EQ(velmor_fuzz::CheckOptimize(bytes.data(), bytes.size()), "");
    }
}

TEST(DamagedFiles, SavedFilesReadBackAndKeepRatesThatCannotBeComputed) {
    ToolDir dir;
    if (!dir.ok()) GTEST_SKIP() << "no temporary folder for the copies";
    for (const Damaged& d : kDamaged) {
        SCOPED_TRACE(d.name);
        std::string saved = std::string("saved-") + d.name;
        ASSERT_TRUE(CopyAll(FixturePath(d.name), dir.Native(saved)));
        std::string why;
        ASSERT_TRUE(SaveTitle(dir.Native(saved), "A new title", &why)) << why;
        Bytes before = ReadAll(FixturePath(d.name));
        Bytes after = ReadAll(dir.Native(saved));
        // What read before reads after.
        velmor_fuzz::SetScratchDir(velmor_test::ToUtf8(velmor_test::ScratchDir()));
        std::string path = velmor_fuzz::ScratchPath("damaged-read.m4a");
        for (const Bytes* file : {&before, &after}) {
            ASSERT_TRUE(velmor_fuzz::WriteBytes(path, file->data(), file->size()));
            std::u16string wide = velmor_fuzz::Wide(path);
            velmor_info_t info = velmor_info_t();
            info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
            ASSERT_TRUE(ReadM4A(&info)) << (file == &before ? "before" : "after the save");
            CloseM4A(info.handle);
        }
        if (d.keepsRates) {
            std::vector<Bytes> a = EsdsAtoms(before), b = EsdsAtoms(after);
            ASSERT_FALSE(a.empty());
            EXPECT_EQ(a, b) << "every esds stays byte for byte";
        }
    }
}

class DamagedFilesInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        ASSERT_TRUE(dir_.ok());
    }
    ToolDir dir_;
};

// What ffprobe reports as errors, without the addresses it prints.
std::string ProbeErrors(const ToolDir& dir, const std::string& name) {
    std::string out, err;
    RunShell(dir, "/usr/bin/ffprobe -v error -i " + Quote(dir.Unix(name)), &out, &err);
    return std::regex_replace(err, std::regex(" @ 0x[0-9a-f]+"), "");
}

TEST_F(DamagedFilesInterop, FfmpegReadsTheSamePacketsAfterASaveOfATitleAndAnOptimize) {
    for (const Damaged& d : kDamaged) {
        const char* name = d.name;
        SCOPED_TRACE(name);
        std::string saved = std::string("saved-") + name;
        std::string optimized = std::string("optimized-") + name;
        ASSERT_TRUE(CopyAll(FixturePath(name), dir_.Native(saved)));
        ASSERT_TRUE(CopyAll(FixturePath(name), dir_.Native(optimized)));
        std::string why;
        std::string errors = ProbeErrors(dir_, saved);
        std::string before = PacketLines(FrameMd5(dir_, saved, &why));
        if (d.packets) ASSERT_FALSE(before.empty()) << "ffmpeg reads the file as it is: " << why;

        ASSERT_TRUE(SaveTitle(dir_.Native(saved), "A new title", &why)) << why;
        EXPECT_EQ(ProbeErrors(dir_, saved), errors) << "ffprobe after the save";
        why.clear();
        EXPECT_EQ(PacketDifference(before, PacketLines(FrameMd5(dir_, saved, &why))), "")
            << "after the save " << why;
        if (!d.optimizes) {
            EXPECT_FALSE(OptimizeInPlace(dir_.Native(optimized)));
            EXPECT_EQ(ReadAll(dir_.Native(optimized)), ReadAll(FixturePath(name)));
            continue;
        }
        ASSERT_TRUE(OptimizeInPlace(dir_.Native(optimized)));
        EXPECT_EQ(ProbeErrors(dir_, optimized), errors) << "ffprobe after the optimize";
        why.clear();
        std::string after = PacketLines(FrameMd5(dir_, optimized, &why));
        // With a chapter track ffmpeg may read one packet more (see
        // HasChapterTrack); it must still read every one it read before.
        if (HasChapterTrack(ReadAll(FixturePath(name))))
            EXPECT_EQ(MissingPackets(before, after), "") << "after the optimize " << why;
        else
            EXPECT_EQ(PacketDifference(before, after), "") << "after the optimize " << why;
    }
}

// An "alac" atom in the item list that is no tag (ffmpeg takes it for the
// decoder configuration of the ALAC track, whose sample entry has none):
// removing the tags kept it no more, and ffmpeg then said "alac extradata is
// too small". It stays now, and ffmpeg reads the file as before.
TEST_F(DamagedFilesInterop, RemovingTheTagsKeepsWhatIsNoTag) {
    const char* name = "remove-breaks-alac.m4a";
    std::string removed = std::string("removed-") + name;
    ASSERT_TRUE(CopyAll(FixturePath(name), dir_.Native(removed)));
    std::string why;
    std::string errors = ProbeErrors(dir_, removed);
    std::string before = PacketLines(FrameMd5(dir_, removed, &why));
    ASSERT_FALSE(before.empty()) << why;
    ASSERT_TRUE(RemoveTags(dir_.Native(removed), &why)) << why;
    EXPECT_EQ(ProbeErrors(dir_, removed), errors);
    why.clear();
    EXPECT_EQ(PacketDifference(before, PacketLines(FrameMd5(dir_, removed, &why))), "") << why;
    Bytes after = ReadAll(dir_.Native(removed));
    const char kTitle[] = "\xA9too";
    EXPECT_EQ(std::search(after.begin(), after.end(), kTitle, kTitle + 4), after.end())
        << "the encoder item is removed";
}

}  // namespace
}  // namespace velmor_interop
