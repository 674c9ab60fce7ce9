// Optimizing on file systems that share blocks between files (XFS, btrfs):
// the media is shared, not copied, and reads back as it was. Each runs on a
// file system image of its own, loop-mounted in a temporary folder; where the
// machine cannot make or mount one (no root, no mkfs, no loop devices) the
// test says so and skips. On ext4 and elsewhere the copy falls back to
// copy_file_range or to reads and writes, as the other optimize tests show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "file/file.h"
#include "file/optimize.h"
#include "foundation/error.h"
#include "io/file.h"
#include "support/file_faults.h"
#include "support/mp4_builder.h"

#if defined(__linux__)
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace velmor {
namespace test {
namespace {

// Where the payload of the file's last top-level mdat starts (0 if none).
uint64_t MediaStartOf(const Bytes& file) {
    uint64_t start = 0;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        uint64_t size = (uint64_t(file[at]) << 24) | (uint64_t(file[at + 1]) << 16) |
                        (uint64_t(file[at + 2]) << 8) | file[at + 3];
        if (size < 8 || at + size > file.size()) break;
        if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "mdat") start = at + 8;
        at += size;
    }
    return start;
}

// On every file system: the free atom before the new mdat puts the media at
// the place within a block that it had in the source (what sharing needs),
// whatever the size of the movie atom.
TEST(OptimizePadding, MediaKeepsItsPlaceWithinABlock) {
    for (uint32_t items : {0u, 1u, 300u}) {
        SCOPED_TRACE(items);
        AudioFileOptions o;
        o.moovFirst = false;
        for (uint32_t i = 0; i < items; ++i) o.udta.push_back(Atom("free", Bytes(i % 17, 0)));
        Bytes source = AudioFile(o);
        TempDir dir;
        std::string path = dir.Write("a.m4a", source);
        std::u16string wide = Utf16(path);
        platform::File* f = platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), "rb");
        ASSERT_NE(f, nullptr);
        uint32_t block = platform::SharedBlockSize(f);
        platform::Close(f);
        if (block == 0 || block > (1u << 20)) block = 4096;
        M4AFile file;
        bool ok = false;
        try {
            ok = Optimize(&file, reinterpret_cast<const PathChar*>(wide.c_str()), nullptr);
        } catch (M4AError* e) {
            M4AError::Release(e);
        }
        file.CloseStream();
        ASSERT_TRUE(ok) << "status " << file.status;
        Bytes after = ReadFile(path);
        EXPECT_EQ(MediaStartOf(after) % block, MediaStartOf(source) % block);
    }
}

#if defined(__linux__)

// A file system image mounted at a folder of a temporary directory, or the
// reason it could not be.
class MountedImage {
public:
    explicit MountedImage(const std::string& type) {
        if (geteuid() != 0) {
            why_ = "loop mounts need root";
            return;
        }
        std::string mkfs = "mkfs." + type;
        if (std::system(("command -v " + mkfs + " >/dev/null 2>&1").c_str()) != 0) {
            why_ = mkfs + " is not installed (xfsprogs, btrfs-progs)";
            return;
        }
        image_ = dir_.File(type + ".img");
        mount_ = dir_.File("mnt");
        // XFS wants at least 300 MiB; the image is sparse.
        std::string make = "truncate -s 320M '" + image_ + "' && " + mkfs + " -q -f '" + image_ +
                           "' >/dev/null 2>&1 && mkdir -p '" + mount_ + "'";
        if (std::system(make.c_str()) != 0) {
            why_ = "cannot make the " + type + " image";
            return;
        }
        std::string mount = "mount -o loop '" + image_ + "' '" + mount_ + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) {
            why_ = "the loop mount of the " + type + " image was refused here";
            return;
        }
        mounted_ = true;
    }
    ~MountedImage() {
        if (mounted_ && ::umount(mount_.c_str()) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string File(const std::string& name) const { return mount_ + "/" + name; }

private:
    TempDir dir_;
    std::string image_;
    std::string mount_;
    std::string why_;
    bool mounted_ = false;
};

// The payload of the file's last top-level mdat.
Bytes MediaOf(const Bytes& file) {
    uint64_t start = MediaStartOf(file);
    if (start == 0) return Bytes();
    uint64_t size = (uint64_t(file[start - 8]) << 24) | (uint64_t(file[start - 7]) << 16) |
                    (uint64_t(file[start - 6]) << 8) | file[start - 5];
    return Bytes(file.begin() + start, file.begin() + (start - 8 + size));
}

class SharingBlocks : public ::testing::TestWithParam<const char*> {};

TEST_P(SharingBlocks, OptimizingSharesTheMediaAndItReadsBackAsItWas) {
    MountedImage fs(GetParam());
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    // 8 MiB of media in one chunk, movie atom first and last: at the end the
    // media is followed by the movie atom, so its last partial block is
    // copied; at the front it ends the file and is shared to the end.
    for (bool moovFirst : {false, true}) {
        SCOPED_TRACE(moovFirst ? "movie atom first" : "movie atom last");
        AudioFileOptions o;
        o.sampleCount = 128;
        o.sampleSize = 65536 + 7;
        o.moovFirst = moovFirst;
        Bytes source = AudioFile(o);
        std::string path = fs.File(moovFirst ? "front.m4a" : "end.m4a");
        WriteFile(path, source);
        Bytes mediaBefore = MediaOf(source);
        ASSERT_GT(mediaBefore.size(), 8u << 20);

        uint64_t sharedBefore = platform::SharedByteCount();
        std::u16string wide = Utf16(path);
        M4AFile file;
        bool ok = false;
        try {
            ok = Optimize(&file, reinterpret_cast<const PathChar*>(wide.c_str()), nullptr);
        } catch (M4AError* e) {
            M4AError::Release(e);
        }
        file.CloseStream();
        ASSERT_TRUE(ok) << "status " << file.status;
        uint64_t shared = platform::SharedByteCount() - sharedBefore;
        // All but the parts of the first and last blocks that hold other
        // bytes in the new file.
        EXPECT_GE(shared, mediaBefore.size() - 2 * 65536);
        EXPECT_LE(shared, mediaBefore.size());
        Bytes after = ReadFile(path);
        EXPECT_EQ(MediaOf(after), mediaBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(XfsAndBtrfs, SharingBlocks, ::testing::Values("xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

#endif

}  // namespace
}  // namespace test
}  // namespace velmor
