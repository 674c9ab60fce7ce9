// A save writes only into free space, the movie atom's place and past the
// end of the file. When a track's chunks reach outside the atoms that hold
// media, one of those places may hold media: WriteM4A refuses (status 23)
// and the file stays byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file/track_files.h"
#include "velmor.h"

namespace velmor {
namespace test {
namespace {

// WriteM4A on the file at `path` (the record's path stays valid until the
// next call).
bool OpenToSave(const std::string& path, velmor_info_t* info) {
    static std::u16string wide;
    wide = Utf16(path);
    std::memset(info, 0, sizeof(*info));
    info->path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    return WriteM4A(info);
}

struct GuardCase {
    const char* name;
    Bytes media;        // the mdat's payload (the track's one chunk holds 400 bytes)
    uint64_t offset;    // the chunk's offset from the first media byte
    uint16_t status;    // 0: the save goes through
};

TEST(SaveMediaGuard, ChunksOutsideTheMediaAtomsAreNotSaved) {
    const GuardCase cases[] = {
        {"chunks inside the media atom", Bytes(400, 7), 0, 0},
        {"chunk runs 8 bytes past the media atom", Bytes(392, 7), 0, 23},
        {"chunk starts past the media atom", Bytes(400, 7), 500, 23},
    };
    TempDir dir;
    int n = 0;
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        TrackLayout t = TrackOf(1);
        t.chunkOffsets = {MediaStart() + c.offset};
        MovieLayout m;
        m.traks.push_back(Trak(t));
        m.media = c.media;
        Bytes bytes = Movie(m);
        std::string path = dir.Write("g" + std::to_string(++n) + ".m4a", bytes);

        velmor_info_t info;
        bool ok = OpenToSave(path, &info);
        if (c.status == 0) {
            ASSERT_TRUE(ok) << "status " << info.channels;
            EXPECT_TRUE(CloseM4A(info.handle));
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(info.channels, c.status);
        EXPECT_EQ(ReadFile(path), bytes);
    }
}

// Many chunks of two samples each, the movie atom behind the media: what a
// chunk runs over past the media atom's end is the movie atom. The tables
// come small (decoded as they are read) and large (left as the file holds
// them until used, which the check reads without decoding); every chunk is
// covered whatever its place in the offset table or in the media.
enum class Oversized { kNone, kLastChunk, kMiddleChunk, kWrapsTo0 };

struct ManyChunksCase {
    const char* name;
    Oversized which;    // the chunk whose samples grow (by its place in the media)
    uint32_t size;      // its last sample's size (both samples' for kWrapsTo0)
    bool reversed;      // the offset table lists the chunks from the last
    uint32_t fixedSize; // a fixed sample size instead of the table
    uint16_t status;
};

TEST(SaveMediaGuard, EveryChunkOfManyIsCheckedAgainstTheMediaAtomsEnd) {
    const ManyChunksCase cases[] = {
        {"all chunks inside", Oversized::kNone, 10, false, 0, 0},
        {"all chunks inside, listed from the last", Oversized::kNone, 10, true, 0, 0},
        {"last chunk one byte past the media", Oversized::kLastChunk, 11, false, 0, 23},
        {"last chunk one byte past, listed first", Oversized::kLastChunk, 11, true, 0, 23},
        {"a chunk in the middle reaches past the media", Oversized::kMiddleChunk, 100000, false,
         0, 23},
        {"a chunk in the middle, listed from the last", Oversized::kMiddleChunk, 100000, true, 0,
         23},
        {"sizes whose 32-bit sum wraps to 0", Oversized::kWrapsTo0, 0x80000000u, false, 0, 23},
        {"a fixed size that fits", Oversized::kNone, 10, false, 10, 0},
        {"a fixed size one byte too large", Oversized::kNone, 10, false, 11, 23},
    };
    TempDir dir;
    int n = 0;
    for (uint32_t chunks : {4u, 300u}) {
        for (const ManyChunksCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(chunks) + " chunks");
            const uint32_t samples = 2 * chunks;
            TrackLayout t = TrackOf(1);
            t.stts = {{samples, 1024}};
            t.duration = uint64_t(samples) * 1024;
            t.stsc = {{1, 2}};
            // Sizes by the chunk's place in the media, two samples a chunk.
            std::vector<uint32_t> byPlace(samples, 10);
            if (c.which == Oversized::kLastChunk) byPlace[samples - 1] = c.size;
            if (c.which == Oversized::kMiddleChunk) byPlace[2 * (chunks / 2) + 1] = c.size;
            if (c.which == Oversized::kWrapsTo0) byPlace[0] = byPlace[1] = c.size;
            t.chunkOffsets.clear();
            t.sizes.clear();
            for (uint32_t k = 0; k < chunks; ++k) {
                uint32_t place = c.reversed ? chunks - 1 - k : k;
                t.chunkOffsets.push_back(MediaStart() + 20u * place);
                t.sizes.push_back(byPlace[2 * place]);
                t.sizes.push_back(byPlace[2 * place + 1]);
            }
            if (c.fixedSize != 0) {
                t.sizes.clear();
                t.fixedSize = c.fixedSize;
                t.sampleCount = samples;
            }
            MovieLayout m;
            m.traks.push_back(Trak(t));
            m.media = Bytes(size_t(20) * chunks, 7);
            Bytes bytes = Movie(m);
            std::string path = dir.Write("many" + std::to_string(++n) + ".m4a", bytes);

            velmor_info_t info;
            bool ok = OpenToSave(path, &info);
            if (c.status == 0) {
                ASSERT_TRUE(ok) << "status " << info.channels;
                predefined_meta_t meta;
                std::memset(&meta, 0, sizeof meta);
                meta.handle = info.handle;
                meta.type = 13;
                meta.text = const_cast<char*>("a title that moves the movie atom");
                EXPECT_TRUE(SetPredefinedMeta(&meta));
                EXPECT_TRUE(CloseM4A(info.handle));
                Bytes after = ReadFile(path);
                ASSERT_GE(after.size(), MediaStart() + m.media.size());
                EXPECT_TRUE(std::equal(m.media.begin(), m.media.end(),
                                       after.begin() + static_cast<std::ptrdiff_t>(MediaStart())));
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(info.channels, c.status);
            EXPECT_EQ(ReadFile(path), bytes);
        }
    }
}

// The movie atom first and the file cut inside the media: the chunks point
// past the end of the file, where a growing movie atom would be appended.
TEST(SaveMediaGuard, CutOffMediaBehindTheMovieAtomIsNotSaved) {
    TrackLayout t = TrackOf(1);
    MovieLayout m;
    m.media = Bytes(400, 7);
    // Build once to learn the size of ftyp + moov, then place the media
    // after moov and point the chunk at it.
    m.traks.push_back(Trak(t));
    Bytes movieLast = Movie(m);
    size_t ftyp = MediaStart() - 8;
    size_t mdatSize = 8 + m.media.size();
    Bytes moovBytes(movieLast.begin() + static_cast<std::ptrdiff_t>(ftyp + mdatSize),
                    movieLast.end());
    t.chunkOffsets = {ftyp + moovBytes.size() + 8};
    m.traks.clear();
    m.traks.push_back(Trak(t));
    movieLast = Movie(m);
    moovBytes.assign(movieLast.begin() + static_cast<std::ptrdiff_t>(ftyp + mdatSize),
                     movieLast.end());
    Bytes first(movieLast.begin(), movieLast.begin() + static_cast<std::ptrdiff_t>(ftyp));
    first.insert(first.end(), moovBytes.begin(), moovBytes.end());
    first.insert(first.end(), movieLast.begin() + static_cast<std::ptrdiff_t>(ftyp),
                 movieLast.begin() + static_cast<std::ptrdiff_t>(ftyp + 8 + 200));

    TempDir dir;
    std::string path = dir.Write("cut.m4a", first);
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    EXPECT_FALSE(WriteM4A(&info));
    EXPECT_EQ(info.channels, 23);
    EXPECT_EQ(ReadFile(path), first);
}

// Media right behind the movie atom, with no atom header of its own, whose
// first bytes only look like one ("\xDE\x02\x00\x4C" "avc5", the start of
// an AAC frame): a save that had to move the movie atom behind it set those
// bytes as a size field, changing the frame (ffmpeg: "Prediction is not
// allowed in AAC-LC"). The size field is no longer counted as room for media,
// so the save is refused and the file stays as it was.
TEST(SaveMediaGuard, MediaThatOnlyLooksLikeAnAtomHeaderIsNotWrittenOver) {
    Bytes bytes = ReadFile(std::string(VELMOR_FIXTURES_DIR) +
                           "/damaged/save-changes-decoder-config.m4a");
    ASSERT_FALSE(bytes.empty());
    TempDir dir;
    std::string path = dir.Write("looks-like-a-header.m4a", bytes);
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    EXPECT_FALSE(WriteM4A(&info));
    EXPECT_EQ(info.channels, 23);
    EXPECT_EQ(ReadFile(path), bytes);
}

}  // namespace
}  // namespace test
}  // namespace velmor
