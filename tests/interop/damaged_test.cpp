// Files with atoms that do not hold what their counts say (tests/fixtures/
// damaged): a save of a title, or an optimize, keeps every atom it did not
// change byte for byte (the fuzz targets' checks), and ffmpeg reads the same
// packets from the result as from the file before. The library is loaded as
// a host loads it; every call works on a copy in a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/scratch.h"

namespace velmor_interop {
namespace {

const char* const kDamaged[] = {"save-breaks-dref.m4a", "save-breaks-stsd.mp4"};

std::string FixturePath(const char* name) {
    return std::string(VELMOR_FIXTURES_DIR) + "/damaged/" + name;
}

TEST(DamagedFiles, SaveAndOptimizeKeepEveryAtomTheyDidNotChange) {
    velmor_fuzz::SetScratchDir(velmor_test::ToUtf8(velmor_test::ScratchDir()));
    for (const char* name : kDamaged) {
        SCOPED_TRACE(name);
        Bytes bytes = ReadAll(FixturePath(name));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(velmor_fuzz::CheckSave(bytes.data(), bytes.size()), "");
        EXPECT_EQ(velmor_fuzz::CheckOptimize(bytes.data(), bytes.size()), "");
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

TEST_F(DamagedFilesInterop, FfmpegReadsTheSamePacketsAfterASaveOfATitleAndAnOptimize) {
    for (const char* name : kDamaged) {
        SCOPED_TRACE(name);
        std::string saved = std::string("saved-") + name;
        std::string optimized = std::string("optimized-") + name;
        ASSERT_TRUE(CopyAll(FixturePath(name), dir_.Native(saved)));
        ASSERT_TRUE(CopyAll(FixturePath(name), dir_.Native(optimized)));
        std::string why;
        std::string before = PacketLines(FrameMd5(dir_, saved, &why));
        ASSERT_FALSE(before.empty()) << "ffmpeg reads the file as it is: " << why;

        ASSERT_TRUE(SaveTitle(dir_.Native(saved), "A new title", &why)) << why;
        why.clear();
        EXPECT_EQ(PacketDifference(before, PacketLines(FrameMd5(dir_, saved, &why))), "")
            << "after the save " << why;
        ASSERT_TRUE(OptimizeInPlace(dir_.Native(optimized)));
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

}  // namespace
}  // namespace velmor_interop
