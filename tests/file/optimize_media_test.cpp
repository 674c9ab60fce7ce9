// Optimizing never loses media: every byte of the media data belongs to a
// chunk of a track whose tables the copy rewrites, or the file is refused
// and stays as it was. The files that once lost media are checked with
// ffmpeg; byte-built files show each way media could be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/optimize.h"
#include "file/track_files.h"
#include "foundation/error.h"
#include "interop/tool_runner.h"
#include "support/file_checks.h"

namespace velmor {
namespace test {
namespace {

Bytes Pattern(uint8_t tag, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(tag * 29 + i * 11 + 3);
    return b;
}

// Writes `to` over the last occurrence of `from` (which must be there) and
// the bytes after it.
Bytes Patch(Bytes b, const Bytes& from, const Bytes& to) {
    auto at = std::find_end(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(at, b.end());
    if (at != b.end() && size_t(b.end() - at) >= to.size()) std::copy(to.begin(), to.end(), at);
    return b;
}

// The payload size of the first top-level mdat.
uint64_t MdatPayload(const Bytes& b) {
    uint64_t pos = 0;
    while (pos + 8 <= b.size()) {
        uint64_t size = (uint64_t(b[pos]) << 24) | (uint64_t(b[pos + 1]) << 16) |
                        (uint64_t(b[pos + 2]) << 8) | b[pos + 3];
        if (std::string(b.begin() + pos + 4, b.begin() + pos + 8) == "mdat") return size - 8;
        if (size < 8) break;
        pos += size;
    }
    return 0;
}

// The names in a tool folder other than the runner's own files (run-N.*).
std::vector<std::string> Media(std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.compare(0, 4, "run-") == 0; }),
                names.end());
    return names;
}

// The files of tests/fixtures/optimize: refused byte for byte, or every
// packet that ffmpeg reads is still there.
TEST(OptimizeMedia, FilesThatOnceLostMediaAreRefusedOrKeepEveryPacket) {
    using velmor_interop::ToolDir;
    for (const char* name : {"optimize-drops-a-track.m4a", "optimize-drops-all-media.m4a"}) {
        SCOPED_TRACE(name);
        ToolDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Native(name);
        ASSERT_TRUE(velmor_interop::CopyAll(std::string(VELMOR_FIXTURES_DIR) + "/optimize/" + name,
                                            path));
        Bytes before = velmor_interop::ReadAll(path);
        ASSERT_GT(before.size(), 1000u);
        std::string packets;
        bool ffmpeg = velmor_interop::HaveFfmpeg();
        if (ffmpeg) packets = velmor_interop::FrameMd5(dir, name);
        if (!RunOptimize(path).result) {
            EXPECT_EQ(velmor_interop::ReadAll(path), before);
            EXPECT_EQ(Media(velmor_interop::ListFiles(dir.Native(""))),
                      std::vector<std::string>{name});
            continue;
        }
        // An optimize that succeeds keeps all the media and every packet.
        Bytes after = velmor_interop::ReadAll(path);
        EXPECT_GE(MdatPayload(after), MdatPayload(before));
        if (!ffmpeg) GTEST_SKIP() << "/usr/bin/ffmpeg is not available to compare the packets";
        EXPECT_EQ(velmor_interop::FrameMd5(dir, name), packets);
    }
}

// Byte-built files whose media is not all in chunks the copy can move.
// Each is refused and stays as it was; the two controls optimize.
TEST(OptimizeMedia, MediaTheCopyWouldLeaveBehindIsRefused) {
    const Bytes media = Pattern(1, 400);  // TrackOf's four samples of 100 bytes
    struct Case {
        const char* name;
        Bytes file;
        bool optimizes;
    };
    // A second track without chunks. The file object accepts a track from
    // ID 3 on without its tables, so the file reads.
    TrackLayout empty = TrackOf(3);
    empty.sizes = {};
    empty.chunkOffsets = {};
    empty.stsc = {};
    empty.stts = {};
    TrackLayout noSizes = empty;
    noSizes.hasStsz = false;
    MovieLayout withoutTables;
    withoutTables.traks = {Trak(TrackOf(1)), Trak(noSizes)};
    withoutTables.media = media;
    MovieLayout withEmpty = withoutTables;
    withEmpty.traks = {Trak(TrackOf(1)), Trak(empty)};
    Bytes twoTracks = Movie(withEmpty);

    MovieLayout plain;
    plain.traks = {Trak(TrackOf(1))};
    plain.media = media;
    Bytes good = Movie(plain);

    MovieLayout longer = plain;
    longer.media = Cat({media, Pattern(2, 50)});


    const Case cases[] = {
        // A track whose sample tables were not read: nothing says which
        // bytes are its media, even where its offset table is empty.
        {"a trak without sample sizes", Movie(withoutTables), false},
        // An mdhd 8 bytes short, as in optimize-drops-all-media.m4a: the
        // rest of the mdia (its sample tables) forms no atom.
        {"an mdia cut short after its header",
         Patch(good, Cat({U32(32), Str("mdhd")}), Cat({U32(24), Str("mdhd")})), false},
        {"bytes after the last chunk", Movie(longer), false},
        {"every byte in a chunk", good, true},
        {"every byte in a chunk, and a track without any", twoTracks, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Write("m.m4a", c.file);
        EXPECT_EQ(RunOptimize(path).result, c.optimizes);
        Bytes after = ReadFile(path);
        if (!c.optimizes) EXPECT_EQ(after, c.file);
        if (c.optimizes) EXPECT_EQ(MdatPayload(after), MdatPayload(c.file));
        EXPECT_EQ(velmor_interop::ListFiles(dir.path()), std::vector<std::string>{"m.m4a"});
    }
}

// A copy with nothing to move (no tracks, no chunks) writes nothing and
// touches no buffer: the sanitizer build reports any null block it clears.
TEST(OptimizeMedia, AnEmptyCopyPlanTouchesNothing) {
    M4AFile file;
    M4AArray<M4AChunkMover> movers;
    M4AArray<M4AChunkCopy> plan;
    uint64_t total = 1;
    EXPECT_TRUE(OrderChunks(&file, movers, 100, plan, &total));
    EXPECT_EQ(plan.count, 0u);
    EXPECT_EQ(total, 0u);
    CopyChunks(&file, nullptr, plan, 0, nullptr, 0);
}

}  // namespace
}  // namespace test
}  // namespace velmor
