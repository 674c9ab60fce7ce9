// Saving through WriteM4A and CloseM4A: after every save the sequence and
// sizes of the top-level atoms are checked against the layout the save must
// produce, on byte-built files in temporary folders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "file/file.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "io/file.h"
#include "support/file_faults.h"
#include "support/mp4_builder.h"
#include "support/scratch.h"
#include "tags/text_tags.h"
#include "velmor.h"

namespace velmor {
namespace {

using test::Atom;
using test::AudioFile;
using test::AudioFileOptions;
using test::Bytes;
using test::Cat;
using test::ReadFile;
using test::Str;
using test::TempDir;
using test::U32;
using test::U64;
using test::Zeros;

// ------------------------------------------------------------ file layout

struct Box {
    std::string type;
    uint64_t start;
    uint64_t size;
    uint32_t header;
};

uint64_t Get32(const Bytes& b, uint64_t at) {
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) |
           (uint64_t(b[at + 2]) << 8) | uint64_t(b[at + 3]);
}

uint64_t Get64(const Bytes& b, uint64_t at) { return (Get32(b, at) << 32) | Get32(b, at + 4); }

// The top-level atoms of a file as its bytes say; bytes that form no atom
// end the list as "cut".
std::vector<Box> TopLevel(const Bytes& b) {
    std::vector<Box> boxes;
    uint64_t pos = 0;
    while (pos < b.size()) {
        uint64_t left = b.size() - pos;
        if (left < 8) {
            boxes.push_back({"cut", pos, left, 0});
            break;
        }
        uint64_t size = Get32(b, pos);
        uint32_t header = 8;
        if (size == 1 && left >= 16) {
            size = Get64(b, pos + 8);
            header = 16;
        } else if (size == 0) {
            size = left;
        }
        if (size < header || size > left) {
            boxes.push_back({"cut", pos, left, 0});
            break;
        }
        boxes.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, size,
                         header});
        pos += size;
    }
    return boxes;
}

// "ftyp:32 mdat:408 moov:700", with "/16" after the size of a 16-byte header.
std::string Layout(const Bytes& b) {
    std::string s;
    for (const Box& x : TopLevel(b)) {
        if (!s.empty()) s += ' ';
        s += x.type + ":" + std::to_string(x.size);
        if (x.header == 16) s += "/16";
    }
    return s;
}

const Box* Find(const std::vector<Box>& boxes, const std::string& type, int nth = 0) {
    for (const Box& x : boxes)
        if (x.type == type && nth-- == 0) return &x;
    return nullptr;
}

Bytes Slice(const Bytes& b, uint64_t start, uint64_t size) {
    return Bytes(b.begin() + start, b.begin() + start + size);
}

// The file with the modification time of the (last) movie header zeroed, so
// that two saves made at different moments compare equal.
Bytes WithoutModificationTime(Bytes b) {
    std::vector<Box> boxes = TopLevel(b);
    const Box* moov = nullptr;
    for (const Box& x : boxes)
        if (x.type == "moov") moov = &x;
    if (!moov) return b;
    for (uint64_t p = moov->start + 8; p + 24 <= moov->start + moov->size; ++p) {
        if (std::memcmp(&b[p + 4], "mvhd", 4) != 0) continue;
        bool v1 = b[p + 8] == 1;
        uint64_t at = p + 12 + (v1 ? 8 : 4);
        std::memset(&b[at], 0, v1 ? 8 : 4);
        break;
    }
    return b;
}

// ------------------------------------------------------------ saving

struct Session {
    std::u16string path;
    velmor_info_t info;
};

// WriteM4A on `path`; `fileSize` nonzero asks only whether it opens.
bool OpenForSave(Session& s, const std::string& path, uint32_t fileSize = 0) {
    s.path = test::Utf16(path);
    std::memset(&s.info, 0, sizeof(s.info));
    s.info.path = reinterpret_cast<const velmor_char_t*>(s.path.c_str());
    s.info.fileSize = fileSize;
    return WriteM4A(&s.info);
}

M4AFile* FileOf(const Session& s) { return static_cast<M4AFile*>(s.info.handle); }

// Opens, lets `change` work on the tree, and closes (which saves).
::testing::AssertionResult Save(const std::string& path,
                                const std::function<void(M4AFile&)>& change = nullptr) {
    Session s;
    if (!OpenForSave(s, path))
        return ::testing::AssertionFailure() << "WriteM4A failed, status " << s.info.channels;
    if (change) change(*FileOf(s));
    if (!CloseM4A(s.info.handle)) {
        CloseM4A(s.info.handle);
        return ::testing::AssertionFailure() << "CloseM4A failed";
    }
    return ::testing::AssertionSuccess();
}

// Tree changes of a known size.
void AddEmptyUserAtom(M4AFile& f) {  // the movie atom grows by 16 bytes
    ASSERT_NE(f.AddAtomPath(f.FindAtom("moov"), "udta.zzzz"), nullptr);
}

void RemoveAtom(M4AFile& f, const char* path) {
    M4AAtom* a = f.FindAtom(path);
    ASSERT_NE(a, nullptr) << path;
    a->GetParent()->DetachChild(a);
    delete a;
}

// A file whose movie atom is exactly as the library writes it, so that a
// save without changes writes a movie atom of the same size: the media
// first, then the movie atom with the given children of moov.udta.
Bytes CanonicalMovieLast(std::vector<Atom> udta = {}) {
    AudioFileOptions o;
    o.moovFirst = false;
    o.udta = std::move(udta);
    TempDir dir;
    std::string path = dir.Write("canonical.m4a", AudioFile(o));
    EXPECT_TRUE(Save(path));
    Bytes saved = ReadFile(path);
    std::vector<Box> boxes = TopLevel(saved);
    const Box* mdat = Find(boxes, "mdat");
    const Box* moov = Find(boxes, "moov");
    if (!mdat || !moov) {
        ADD_FAILURE() << "canonical save: " << Layout(saved);
        return saved;
    }
    return Cat({Slice(saved, 0, mdat->start + mdat->size), Slice(saved, moov->start, moov->size)});
}

// Every media sample of the file, read through the library: the chunk
// offsets of each track into the bytes of the file.
std::vector<Bytes> MediaChunks(const std::string& path) {
    Bytes b = ReadFile(path);
    std::vector<Bytes> chunks;
    std::u16string wide = test::Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!ReadM4A(&info)) {
        ADD_FAILURE() << "ReadM4A failed, status " << info.channels;
        return chunks;
    }
    M4AFile* f = static_cast<M4AFile*>(info.handle);
    for (uint32_t i = 0;; ++i) {
        char path[64];
        std::snprintf(path, sizeof(path), "moov.trak[%u].mdia.minf.stbl.stco.entries.chunkOffset", i);
        M4AProperty* p = nullptr;
        uint32_t index = 0;
        if (!f->FindProperty(path, &p, &index) || !p) break;
        for (uint32_t k = 0; k < p->GetCount(); ++k) {
            uint64_t at = p->GetValue(k);
            chunks.push_back(at + 16 <= b.size() ? Slice(b, at, 16) : Bytes());
        }
    }
    EXPECT_TRUE(CloseM4A(info.handle));
    return chunks;
}

class SaveLayout : public ::testing::Test {
protected:
    void TearDown() override { platform::FailWritesAfter(-1); }
    TempDir dir;
};

// ------------------------------------------------------------ the layouts

TEST_F(SaveLayout, MovieFirstIsRelocatedBehindTheMedia) {
    Bytes original = AudioFile();  // ftyp, moov, mdat
    std::string path = dir.Write("a.m4a", original);
    std::vector<Box> before = TopLevel(original);
    ASSERT_EQ(before.size(), 3u);
    const Box& ftyp = before[0];
    const Box& moov = before[1];
    const Box& mdat = before[2];
    std::vector<Bytes> chunks = MediaChunks(path);

    ASSERT_TRUE(Save(path, AddEmptyUserAtom));

    Bytes saved = ReadFile(path);
    std::vector<Box> after = TopLevel(saved);
    const Box* newMoov = Find(after, "moov");
    ASSERT_NE(newMoov, nullptr) << Layout(saved);
    // No free space anywhere: the new movie atom goes to the end, and the
    // old one becomes free space.
    EXPECT_EQ(Layout(saved), "ftyp:" + std::to_string(ftyp.size) + " free:" +
                                 std::to_string(moov.size) + " mdat:" +
                                 std::to_string(mdat.size) + " moov:" +
                                 std::to_string(newMoov->size));
    EXPECT_EQ(saved.size(), original.size() + newMoov->size);
    // The media bytes stay where they were, and so do the chunk offsets.
    EXPECT_EQ(Slice(saved, mdat.start, mdat.size), Slice(original, mdat.start, mdat.size));
    EXPECT_EQ(MediaChunks(path), chunks);
    // Only the type of the old movie atom was written.
    EXPECT_EQ(Slice(saved, moov.start, 4), Slice(original, moov.start, 4));
    EXPECT_EQ(Slice(saved, moov.start + 8, moov.size - 8),
              Slice(original, moov.start + 8, moov.size - 8));
}

TEST_F(SaveLayout, MovieLastStaysInItsPlaceAndTheFileShrinksWithIt) {
    // The movie atom is written beside the old one, then back into its own
    // place, and what lies behind it is cut off: whatever the size removed,
    // the file ends with the new movie atom where the old one began.
    struct Case {
        uint32_t removed;   // bytes taken out of the movie atom
    } cases[] = {{0}, {8}, {9}, {12}, {16}, {24}, {108}};
    for (const Case& c : cases) {
        SCOPED_TRACE("removed " + std::to_string(c.removed));
        std::vector<Atom> udta = {Atom("keep", Str("kept"))};
        if (c.removed) udta.push_back(Atom("gone", Zeros(c.removed - 8)));
        Bytes original = CanonicalMovieLast(udta);
        std::vector<Box> before = TopLevel(original);
        ASSERT_EQ(before.size(), 3u) << Layout(original);
        std::string path = dir.Write("b.m4a", original);

        ASSERT_TRUE(Save(path, [&](M4AFile& f) {
            if (c.removed) RemoveAtom(f, "moov.udta.gone");
        }));

        Bytes saved = ReadFile(path);
        uint64_t newMoov = before[2].size - c.removed;
        EXPECT_EQ(Layout(saved), "ftyp:" + std::to_string(before[0].size) + " mdat:" +
                                     std::to_string(before[1].size) + " moov:" +
                                     std::to_string(newMoov));
        EXPECT_EQ(int64_t(saved.size()) - int64_t(original.size()), -int64_t(c.removed));
        EXPECT_EQ(Slice(saved, 0, before[2].start), Slice(original, 0, before[2].start));
    }
}

TEST_F(SaveLayout, FreeSpaceAtTheEndIsCutOff) {
    // ftyp, mdat, moov, free(100): the grown movie atom ends the file, where
    // the old one began.
    Bytes canonical = CanonicalMovieLast();
    Bytes original = Cat({canonical, Atom("free", Zeros(92)).Serialize()});
    std::vector<Box> before = TopLevel(original);
    ASSERT_EQ(before.size(), 4u);
    std::string path = dir.Write("c.m4a", original);

    ASSERT_TRUE(Save(path, AddEmptyUserAtom));

    Bytes saved = ReadFile(path);
    uint64_t moov = before[2].size + 16;
    EXPECT_EQ(Layout(saved), "ftyp:" + std::to_string(before[0].size) + " mdat:" +
                                 std::to_string(before[1].size) + " moov:" +
                                 std::to_string(moov));
    EXPECT_EQ(saved.size(), original.size() - 100 + 16);
}

// A movie atom behind the media comes back before it only into a free region
// that holds it, the free atom with the mark after it and 4 KiB to grow; with
// one byte less it stays behind the media.
TEST_F(SaveLayout, MovieComesBeforeTheMediaOnlyWithFourKibibytesToGrow) {
    Bytes canonical = CanonicalMovieLast();
    std::vector<Box> boxes = TopLevel(canonical);  // ftyp, mdat, moov
    ASSERT_EQ(boxes.size(), 3u) << Layout(canonical);
    const uint64_t movie = boxes[2].size;
    const uint64_t need = movie + 24 + 4096;
    const uint64_t mediaAt = boxes[1].start;
    for (uint64_t region : {need - 1, need, need + 1000}) {
        SCOPED_TRACE("free region of " + std::to_string(region) + " bytes, movie atom " +
                     std::to_string(movie));
        Bytes original = Cat({Slice(canonical, 0, mediaAt), Atom("free", Zeros(region - 8)).Serialize(),
                              Slice(canonical, mediaAt, canonical.size() - mediaAt)});
        // The media moved by the region: so do the chunk offsets.
        const uint64_t movieAt = boxes[2].start + region;
        for (uint64_t at = movieAt; at + 16 <= movieAt + movie; ++at) {
            if (std::memcmp(&original[at], "stco", 4) != 0) continue;
            for (uint64_t k = 0, n = Get32(original, at + 8); k < n; ++k) {
                uint64_t e = at + 12 + 4 * k;
                uint64_t offset = Get32(original, e) + region;
                for (int b = 0; b < 4; ++b) original[e + b] = uint8_t(offset >> (24 - 8 * b));
            }
        }
        std::string path = dir.Write("slack.m4a", original);
        std::vector<Bytes> chunks = MediaChunks(path);

        ASSERT_TRUE(Save(path));

        Bytes saved = ReadFile(path);
        std::vector<Box> after = TopLevel(saved);
        const Box* moov = Find(after, "moov");
        const Box* mdat = Find(after, "mdat");
        ASSERT_TRUE(moov && mdat) << Layout(saved);
        EXPECT_EQ(MediaChunks(path), chunks);
        bool front = region >= need;
        EXPECT_EQ(moov->start < mdat->start, front) << Layout(saved);
        if (!front) continue;
        EXPECT_EQ(moov->size, movie);
        // Between the movie atom and the media only free space is left:
        // what the region held beyond the movie atom.
        uint64_t spare = 0;
        for (const Box& b : after) {
            if (b.start < moov->start + moov->size || b.start >= mdat->start) continue;
            EXPECT_EQ(b.type, "free") << Layout(saved);
            spare += b.size;
        }
        EXPECT_EQ(spare, region - movie) << Layout(saved);
        EXPECT_GE(spare, 24u + 4096u);
    }
}

TEST_F(SaveLayout, RepeatedSavesAddNothing) {
    // The first save moves the movie atom behind the media (there is no free
    // space before it); later saves of the same tags leave size and layout
    // as they are, and no empty mdat appears.
    std::string path = dir.Write("d.m4a", AudioFile());
    ASSERT_TRUE(Save(path, AddEmptyUserAtom));
    Bytes first = ReadFile(path);
    ASSERT_TRUE(Save(path));
    ASSERT_TRUE(Save(path));
    Bytes saved = ReadFile(path);
    EXPECT_EQ(Layout(saved), Layout(first));
    EXPECT_EQ(Layout(saved).find("mdat:8"), std::string::npos) << Layout(saved);
    std::vector<Box> boxes = TopLevel(saved);
    const Box* moov = Find(boxes, "moov");
    ASSERT_NE(moov, nullptr);
    EXPECT_EQ(moov->start + moov->size, saved.size()) << Layout(saved);
    // The user atom of the first save is still there.
    std::u16string wide = test::Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(ReadM4A(&info)) << info.channels;
    EXPECT_NE(static_cast<M4AFile*>(info.handle)->FindAtom("moov.udta.zzzz"), nullptr);
    EXPECT_TRUE(CloseM4A(info.handle));
}

TEST_F(SaveLayout, RelocatedMovieWithWideHeaderIsCoveredExactly) {
    // The movie atom written with a 16-byte header: the free atom in its
    // place must cover all of its bytes.
    Bytes plain = AudioFile();
    std::vector<Box> boxes = TopLevel(plain);
    const Box& moov = boxes[1];
    Bytes widened = Cat({Slice(plain, 0, moov.start), U32(1), Str("moov"), U64(moov.size + 8),
                         Slice(plain, moov.start + 8, plain.size() - moov.start - 8)});
    // The media moved 8 bytes further: so does the chunk offset.
    for (uint64_t p = moov.start; p + 20 < moov.start + moov.size + 8; ++p) {
        if (std::memcmp(&widened[p], "stco", 4) != 0) continue;
        uint64_t offset = Get32(widened, p + 12) + 8;
        Bytes o = U32(uint32_t(offset));
        std::copy(o.begin(), o.end(), widened.begin() + p + 12);
    }
    ASSERT_EQ(Layout(widened), "ftyp:" + std::to_string(boxes[0].size) + " moov:" +
                                   std::to_string(moov.size + 8) + "/16 mdat:" +
                                   std::to_string(boxes[2].size));
    std::string path = dir.Write("e.m4a", widened);
    std::vector<Bytes> chunks = MediaChunks(path);

    ASSERT_TRUE(Save(path));

    Bytes saved = ReadFile(path);
    std::vector<Box> after = TopLevel(saved);
    // Only its type changed: the free atom keeps the 16-byte header.
    ASSERT_EQ(after.size(), 4u) << Layout(saved);
    EXPECT_EQ(after[1].type, "free");
    EXPECT_EQ(after[1].size, moov.size + 8);
    EXPECT_EQ(after[1].header, 16u);
    EXPECT_EQ(after[2].type, "mdat");
    EXPECT_EQ(after[3].type, "moov");
    EXPECT_EQ(MediaChunks(path), chunks);
}

TEST_F(SaveLayout, RelocationBehindAnAtomRunningToTheEnd) {
    // ftyp, moov, mdat with size field 0: the mdat gets its real size before
    // the movie atom is appended, or the movie would lie inside it.
    Bytes original = AudioFile();
    std::vector<Box> boxes = TopLevel(original);
    const Box mdat = boxes[2];
    std::copy_n(U32(0).begin(), 4, original.begin() + mdat.start);
    std::string path = dir.Write("f.m4a", original);
    std::vector<Bytes> chunks = MediaChunks(path);

    ASSERT_TRUE(Save(path, AddEmptyUserAtom));

    Bytes saved = ReadFile(path);
    std::vector<Box> after = TopLevel(saved);
    const Box* moov = Find(after, "moov");
    ASSERT_NE(moov, nullptr) << Layout(saved);
    EXPECT_EQ(Layout(saved), "ftyp:" + std::to_string(boxes[0].size) + " free:" +
                                 std::to_string(boxes[1].size) + " mdat:" +
                                 std::to_string(mdat.size) + " moov:" +
                                 std::to_string(moov->size));
    EXPECT_EQ(Get32(saved, mdat.start), mdat.size);
    EXPECT_EQ(MediaChunks(path), chunks);
}

TEST_F(SaveLayout, BytesAtTheEndThatFormNoAtom) {
    // What follows the media: a cut-off atom (its size claims more than the
    // file holds) is content, so the movie goes after it and its size field
    // is set to its real length; a cut-off free or movie atom, or bytes too
    // few for a header, are free space and may be written over.
    Bytes movieFirst = AudioFile();
    Bytes movieLast = CanonicalMovieLast();
    Bytes cutMdat = Cat({U32(1000), Str("mdat"), Zeros(292)});
    Bytes cutWide = Cat({U32(1), Str("mdat"), U64(5000), Zeros(292)});
    Bytes cutFree = Cat({U32(1000), Str("free"), Zeros(292)});
    Bytes cutMoov = Cat({U32(1000), Str("moov"), Zeros(292)});
    Bytes junk = Bytes{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        Bytes file;
        std::string expected;  // the layout after the save, sizes of the new moov as X
        bool content;          // the end held content, which stays
    } cases[] = {
        // The movie atom (of the same size) goes beside the old one, past
        // the end, and back into its place; what lies behind the last
        // content is cut off.
        {"movie first, cut-off mdat", Cat({movieFirst, cutMdat}), "ftyp moov mdat mdat:300",
         true},
        {"movie first, cut-off mdat with a wide header", Cat({movieFirst, cutWide}),
         "ftyp moov mdat mdat:308/16", true},
        {"movie last, cut-off mdat", Cat({movieLast, cutMdat}), "ftyp mdat moov mdat:300",
         true},
        {"movie last, cut-off free", Cat({movieLast, cutFree}), "ftyp mdat moov", false},
        {"movie first, cut-off moov", Cat({movieFirst, cutMoov}), "ftyp moov mdat", false},
        {"movie last, cut-off moov", Cat({movieLast, cutMoov}), "ftyp mdat moov", false},
        {"movie last, five stray bytes", Cat({movieLast, junk}), "ftyp mdat moov", false},
        {"movie first, five stray bytes", Cat({movieFirst, junk}), "ftyp moov mdat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("g.m4a", c.file);
        std::vector<Bytes> chunks = MediaChunks(path);
        ASSERT_TRUE(Save(path));
        Bytes saved = ReadFile(path);
        // Sizes are compared only where the case states them.
        std::string got;
        std::vector<Box> boxes = TopLevel(saved);
        std::string expected = c.expected;
        for (size_t i = 0, start = 0; i < boxes.size(); ++i) {
            size_t space = expected.find(' ', start);
            std::string want = expected.substr(start, space - start);
            std::string item = boxes[i].type;
            if (want.find(':') != std::string::npos) {
                item += ":" + std::to_string(boxes[i].size);
                if (boxes[i].header == 16) item += "/16";
            }
            got += (i ? " " : "") + item;
            start = space == std::string::npos ? expected.size() : space + 1;
        }
        EXPECT_EQ(got, expected) << Layout(saved);
        if (c.content) EXPECT_GE(saved.size(), c.file.size());
        EXPECT_EQ(MediaChunks(path), chunks);
    }
}

TEST_F(SaveLayout, TwoMovieAtomsAreRefusedUntouched) {
    Bytes plain = AudioFile();
    std::vector<Box> boxes = TopLevel(plain);
    Bytes original = Cat({plain, Slice(plain, boxes[1].start, boxes[1].size)});
    std::string path = dir.Write("h.m4a", original);
    Session s;
    EXPECT_FALSE(OpenForSave(s, path));
    EXPECT_EQ(s.info.handle, nullptr);
    EXPECT_EQ(s.info.channels, 11);
    EXPECT_EQ(ReadFile(path), original);
}

TEST_F(SaveLayout, RefusedFilesAreLeftAsTheyWere) {
    // An audio track with ID 0, which no lookup by ID finds.
    AudioFileOptions noTrackOne;
    noTrackOne.trackId = 0;
    // A movie fragment or a fragment index before the movie atom: the
    // positions behind them cannot be moved.
    Bytes fragmented = Cat({Atom("moof", {Atom("mfhd", Zeros(8))}).Serialize(), AudioFile(),
                            Atom("mdat", Zeros(16)).Serialize()});
    Bytes indexed = Cat({Atom("mfra", {Atom("mfro", Zeros(8))}).Serialize(), AudioFile()});
    struct Case {
        const char* name;
        Bytes file;
        uint16_t status;
    } cases[] = {
        {"no audio track found by its ID", AudioFile(noTrackOne), 13},
        {"a movie fragment before the movie atom", fragmented, 10},
        {"a fragment index before the movie atom", indexed, 10},
        {"no movie atom",
         Cat({Atom("ftyp", Str("M4A ")).Serialize(), Atom("mdat", Zeros(9)).Serialize()}), 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("i.m4a", c.file);
        Session s;
        EXPECT_FALSE(OpenForSave(s, path));
        EXPECT_EQ(s.info.handle, nullptr);
        EXPECT_EQ(s.info.channels, c.status);
        EXPECT_EQ(ReadFile(path), c.file);
    }
}

TEST_F(SaveLayout, CheckOnlyCall) {
    Bytes original = AudioFile();
    std::string path = dir.Write("j.m4a", original);
    Session s;
    EXPECT_TRUE(OpenForSave(s, path, 1234));
    EXPECT_EQ(s.info.handle, nullptr);
    EXPECT_EQ(s.info.channels, 1);
    EXPECT_EQ(ReadFile(path), original);

    std::u16string wide = test::Utf16(path);
    ASSERT_TRUE(velmor_test::SetNativeReadOnly(wide, true));
    Session r;
    EXPECT_FALSE(OpenForSave(r, path, 1234));
    EXPECT_EQ(r.info.handle, nullptr);
    EXPECT_EQ(r.info.channels, 7);
    Session full;
    EXPECT_FALSE(OpenForSave(full, path));
    EXPECT_EQ(full.info.channels, 7);
    ASSERT_TRUE(velmor_test::SetNativeReadOnly(wide, false));
    EXPECT_EQ(ReadFile(path), original);

    Session missing;
    EXPECT_FALSE(OpenForSave(missing, dir.File("missing.m4a"), 1));
    EXPECT_EQ(missing.info.channels, 7);
}

TEST_F(SaveLayout, WriteM4AFillsTheRecordAndWritesNothing) {
    AudioFileOptions o;
    o.timeScale = 44100;
    o.duration = 10000000;  // 226.76 s
    o.avgBitrate = 128000;
    o.channels = 6;
    for (bool moovFirst : {true, false}) {
        SCOPED_TRACE(moovFirst ? "movie first" : "movie last");
        o.moovFirst = moovFirst;
        Bytes original = AudioFile(o);
        std::string path = dir.Write("k.m4a", original);
        Session s;
        ASSERT_TRUE(OpenForSave(s, path));
        EXPECT_NE(s.info.handle, nullptr);
        EXPECT_EQ(s.info.duration, 226.0);
        EXPECT_EQ(s.info.bitrate, 128u);
        EXPECT_EQ(s.info.fileSize, original.size());
        // The AudioSpecificConfig (stereo) says the channels, not the
        // entry's field.
        EXPECT_EQ(s.info.channels, 2);
        // Changes in memory, and still nothing on disk until the close.
        ASSERT_TRUE(SetTextTag(*FileOf(s), 13, "a title"));
        EXPECT_EQ(ReadFile(path), original);
        ASSERT_TRUE(CloseM4A(s.info.handle));
        EXPECT_NE(ReadFile(path), original);
    }
}

TEST_F(SaveLayout, TagsAndUnknownAtomsSurviveTheSave) {
    std::string path = dir.Write("l.m4a", AudioFile());
    ASSERT_TRUE(Save(path, [](M4AFile& f) {
        ASSERT_TRUE(SetTextTag(f, 13, "Title"));
        ASSERT_TRUE(SetTextTag(f, 14, "Artist"));
    }));
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    std::u16string wide = test::Utf16(path);
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(ReadM4A(&info)) << info.channels;
    M4AFile* f = static_cast<M4AFile*>(info.handle);
    for (auto item : {std::make_pair(13u, "Title"), std::make_pair(14u, "Artist")}) {
        char* text = nullptr;
        uint32_t length = 0;
        ASSERT_TRUE(GetTextTag(*f, item.first, &text, &length));
        EXPECT_EQ(std::string(text, length), item.second);
        Free(text);
    }
    EXPECT_TRUE(CloseM4A(info.handle));
}

// ------------------------------------------------------------ write failures

TEST_F(SaveLayout, FailedWritesLeaveTheHandleOpenAndASecondCloseRedoesTheSave) {
    // Writes fail after a given number of bytes; CloseM4A must report it,
    // keep the handle, and a later CloseM4A must produce the file that a
    // save without failures produces.
    for (bool moovFirst : {true, false}) {
        AudioFileOptions o;
        o.moovFirst = moovFirst;
        Bytes original = AudioFile(o);
        auto change = [](M4AFile& f) {
            ASSERT_TRUE(SetTextTag(f, 13, "after a failure"));
            AddEmptyUserAtom(f);
        };
        std::string reference = dir.Write("reference.m4a", original);
        ASSERT_TRUE(Save(reference, change));
        Bytes expected = WithoutModificationTime(ReadFile(reference));

        for (long long budget : {0LL, 1LL, 4LL, 8LL, 12LL, 100LL, 400LL, 700LL}) {
            SCOPED_TRACE(std::string(moovFirst ? "movie first" : "movie last") +
                         ", writes fail after " + std::to_string(budget) + " bytes");
            std::string path = dir.Write("m.m4a", original);
            Session s;
            ASSERT_TRUE(OpenForSave(s, path));
            change(*FileOf(s));
            platform::FailWritesAfter(budget);
            bool closed = CloseM4A(s.info.handle);
            platform::FailWritesAfter(-1);
            if (closed) {
                // Everything fitted into the budget.
                EXPECT_EQ(WithoutModificationTime(ReadFile(path)), expected);
                continue;
            }
            // The handle is still a working handle.
            EXPECT_NE(FileOf(s)->FindAtom("moov"), nullptr);
            ASSERT_TRUE(CloseM4A(s.info.handle));
            EXPECT_EQ(WithoutModificationTime(ReadFile(path)), expected)
                << Layout(ReadFile(path)) << " / " << Layout(expected);
        }
    }
}

}  // namespace
}  // namespace velmor
