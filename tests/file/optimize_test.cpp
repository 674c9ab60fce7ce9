// Optimizing: the layout of the new file, the bytes every chunk offset points
// at, the interleaving of tracks, the temporary file beside the source, and
// that every refusal and every failure leaves the source as it was and no
// other file behind. All files are byte-built in temporary folders.
#include "file/optimize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atoms/structure_atoms.h"
#include "file/file.h"
#include "file/track.h"
#include "file/track_files.h"
#include "foundation/error.h"
#include "foundation/path.h"
#include "io/file.h"
#include "support/file_checks.h"
#include "support/file_faults.h"
#include "support/scratch.h"
#include "velmor.h"

namespace velmor {
namespace test {
namespace {

// ------------------------------------------------------------ building files

Bytes Ftyp() { return Atom("ftyp", Cat({Str("M4A "), U32(0), Str("M4A "), Str("mp42")})).Serialize(); }

// The nine matrix words of a movie header, 36 bytes: 0x00010000 is 1.0 in 16.16 fixed point and
// 0x40000000 is 1.0 in 2.30, the format of the last column.
Bytes UnityMatrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0), U32(0),
                U32(0), U32(0x40000000)});
}

// The header is version 0, so its times are 32 bits wide and the modification time sits 8 bytes
// into the payload, after the version word and the creation time. OptimizedFileStaysAsItIs
// computes that position by hand and depends on this layout.
Atom Mvhd(uint32_t timeScale) {
    return Atom("mvhd", Cat({FullHeader(0, 0), U32(0), U32(0), U32(timeScale), U32(2000),
                             U32(0x00010000), U16(0x0100), Zeros(10), UnityMatrix(),
                             Zeros(24), U32(9)}));
}

// A track of one sample per chunk, with the given chunk bytes and sample
// delta.
struct TrackMedia {
    // The sample tables as Trak writes them. Its chunkOffsets mean nothing until Layout::Build has
    // placed the chunks.
    TrackLayout desc;
    // The media bytes, one element per chunk, in the same order as desc.chunkOffsets.
    std::vector<Bytes> chunks;
};

// Leaves the chunk offsets unset, since a track cannot know where its chunks will land;
// Layout::Build fills them in. Callers that want several samples per chunk replace sizes, stts and
// stsc afterwards.
TrackMedia Track(uint32_t id, const std::string& handler, uint32_t timeScale, uint32_t delta,
                 std::vector<Bytes> chunks) {
    TrackMedia t;
    t.desc.trackId = id;
    t.desc.handler = handler;
    t.desc.timeScale = timeScale;
    // In units of the track's time scale: three chunks with a delta of 1000 give 3000, which is 3
    // s at a time scale of 1000.
    t.desc.duration = uint64_t(delta) * chunks.size();
    // One run covers all samples. With no chunks this becomes a run of zero samples, so the test
    // with an empty track clears the table.
    t.desc.stts = {{uint32_t(chunks.size()), delta}};
    t.desc.sizes.clear();
    for (const Bytes& c : chunks) t.desc.sizes.push_back(uint32_t(c.size()));
    // One entry, starting at chunk 1 with one sample per chunk; an stsc entry holds until the next
    // one, so it covers every later chunk too.
    t.desc.stsc = {{1, 1}};
    t.chunks = std::move(chunks);
    return t;
}

// A chunk of `n` bytes that no other chunk of a test shares.
Bytes Pattern(uint8_t tag, size_t n) {
    Bytes b(n);
    // The arithmetic wraps at 256. Because 31 is odd, two different tags always give different
    // first bytes: tag 1 starts 32, 39, 46 and tag 2 starts 63, 70, 77. A chunk moved to the wrong
    // place therefore shows at its first byte.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(tag * 31 + i * 7 + 1);
    return b;
}

// A file laid out ftyp, `beforeMedia`, mdat, moov, `afterMovie`. The mdat
// holds the chunks in `order` (track, chunk index pairs; track by track when
// empty) with `gap` filler bytes before each; the chunk offsets are set from
// where the chunks land.
struct Layout {
    std::vector<TrackMedia> tracks;
    // Zero-based indexes into tracks and into that track's chunks. A given order has to name every
    // chunk, because one left out is not written and keeps offset 0.
    std::vector<std::pair<int, int>> order;
    // With a gap above 0 the mdat holds bytes that no chunk table covers, which is what makes
    // Optimize refuse the file.
    size_t gap = 0;
    uint32_t movieTimeScale = 1000;
    std::vector<Atom> beforeMedia;
    std::vector<Atom> afterMovie;
    // Added inside the movie atom after the traks, while afterMovie goes to the top level.
    std::vector<Atom> moovExtra;
    // When false, the chunk offsets are still computed as if the mdat were there, so the tables
    // stay filled while the media is absent.
    bool hasMdat = true;

    // Works in three steps that depend on each other: place the chunks and record their offsets,
    // build the movie from those offsets, then join the parts. It overwrites the tracks'
    // chunkOffsets, so it can be called again after the layout has changed.
    Bytes Build() {
        std::vector<std::pair<int, int>> seq = order;
        if (seq.empty())
            for (size_t t = 0; t < tracks.size(); ++t)
                for (size_t c = 0; c < tracks[t].chunks.size(); ++c) seq.push_back({int(t), int(c)});
        Bytes head = Ftyp();
        for (const Atom& a : beforeMedia) head = Cat({head, a.Serialize()});
        // The first payload byte of the mdat, past its 8-byte header. The 24-byte ftyp alone puts
        // it at 32.
        uint64_t at = head.size() + 8;
        Bytes media;
        // Each table gets its full length first, because the loop below writes entries by index
        // and in any order.
        for (TrackMedia& t : tracks) t.desc.chunkOffsets.assign(t.chunks.size(), 0);
        for (const auto& p : seq) {
            media = Cat({media, Bytes(gap, 0xEE)});
            // Taken after the gap has been added and before the chunk is, so it is the chunk's own
            // first byte. For TwoTracks the offsets are 32, 42 and 53 for track 1 (10, 11 and 12
            // bytes) and 65 and 85 for track 2.
            tracks[p.first].desc.chunkOffsets[p.second] = at + media.size();
            media = Cat({media, tracks[p.first].chunks[p.second]});
        }
        // Built only now that the offsets are known. The movie comes after the mdat, so its own
        // size cannot shift the chunks it points at.
        std::vector<Atom> moov = {Mvhd(movieTimeScale)};
        for (const TrackMedia& t : tracks) moov.push_back(Trak(t.desc));
        for (const Atom& a : moovExtra) moov.push_back(a);
        Bytes out = head;
        if (hasMdat) out = Cat({out, Atom("mdat", media).Serialize()});
        out = Cat({out, Atom("moov", moov).Serialize()});
        for (const Atom& a : afterMovie) out = Cat({out, a.Serialize()});
        return out;
    }
};

// Two tracks whose chunks start at 0, 1 and 2 s (track 1) and 0 and 1.5 s
// (track 2), stored track after track.
Layout TwoTracks() {
    Layout l;
    l.tracks.push_back(Track(1, "soun", 1000, 1000,
                             {Pattern(1, 10), Pattern(2, 11), Pattern(3, 12)}));
    // A delta of 3 at a time scale of 2 is 1.5 s per chunk. The two tracks use different time
    // scales, so their raw sample times cannot be compared without converting them: 3 here is
    // earlier than 2000 in track 1.
    l.tracks.push_back(Track(2, "vide", 2, 3, {Pattern(4, 20), Pattern(5, 21)}));
    return l;
}

// The title is a parameter so that a test can place one udta in the movie and another at the top
// level and still tell them apart by their bytes.
Atom Udta(const std::string& title) {
    Bytes data = Cat({U32(1), U32(0), Str(title)});
    // The escape ends at A9 because n is not a hexadecimal digit, so the type is four bytes long.
    Atom item("\xA9nam", {Atom("data", data)});
    Atom hdlr("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdir"), Str("appl"), Zeros(8), U8(0)}));
    Atom meta("meta", FullHeader(0, 0), {hdlr, Atom("ilst", {item})});
    return Atom("udta", {meta});
}

// A uuid atom starts with a 16-byte extended type, so the payload given here begins 24 bytes into
// the atom.
Atom Uuid(const std::string& payload) {
    return Atom("uuid", Cat({Hex("BE7ACFCB97A942E89C71999491E3AFAC"), Str(payload)}));
}

// ------------------------------------------------------------ reading files

uint64_t Get32(const Bytes& b, uint64_t at) {
    // Each byte is widened before the shift; a byte of 0x80 or more shifted by 24 as an int would
    // reach the sign bit. There is no bounds check, so the caller makes sure that four bytes are
    // left.
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) |
           uint64_t(b[at + 3]);
}

// The start is where the size field lies, and the size counts the header too, so start + size is
// the first byte after the atom.
struct Box {
    std::string type;
    uint64_t start;
    uint64_t size;
};

// The top-level atoms as the bytes say.
std::vector<Box> TopLevel(const Bytes& b) {
    // Walks the size fields directly rather than through the file object, so that the checks do
    // not rest on the code under test.
    std::vector<Box> out;
    uint64_t pos = 0;
    while (pos + 8 <= b.size()) {
        uint64_t size = Get32(b, pos);
        // A size of 1 means that the real size is in the 8 bytes after the type, as in the files
        // that WriteSparse makes.
        if (size == 1 && pos + 16 <= b.size()) size = (Get32(b, pos + 8) << 32) | Get32(b, pos + 12);
        // A size of 0 means that the atom runs to the end of the file.
        if (size == 0) size = b.size() - pos;
        out.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, size});
        // A size below 8 does not even cover the header, and a step by it could loop forever. The
        // atom is listed before the walk stops, so it still shows up in Types. A size past the end
        // of the file is listed as it stands and ends the loop.
        if (size < 8) break;
        pos += size;
    }
    return out;
}

// Gives a string such as "ftyp moov mdat", so that one comparison checks which atoms are there,
// how many and in what order.
std::string Types(const Bytes& b) {
    std::string s;
    for (const Box& box : TopLevel(b)) s += (s.empty() ? "" : " ") + box.type;
    return s;
}

// Returns the first match, or null if there is none. The pointer leads into the vector passed in,
// so that vector has to be a named one that outlives it.
const Box* Find(const std::vector<Box>& boxes, const std::string& type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// Every chunk of every trak of the movie, hint tracks included, as the
// file's own tables place it.
struct Chunk {
    // The position of the trak in the movie counted from 1, not its track ID; it stays meaningful
    // where two traks carry the same ID.
    uint32_t trak;
    // Counted from 1, as the chunk calls of M4ATrack count.
    uint32_t number;
    uint64_t offset;
    Bytes bytes;
};

// Reads the file twice over: the raw bytes for the media, and a file object for the tables. Called
// before and after an optimize, it gives two lists in the same order (trak, then chunk number),
// which ExpectOptimized compares element by element.
std::vector<Chunk> Chunks(const std::string& path) {
    std::vector<Chunk> out;
    Bytes file = ReadFile(path);
    std::unique_ptr<M4AFile> f = OpenRead(path);
    EXPECT_EQ(f->status, 0);
    M4AAtom* moov = f->FindAtom("moov");
    if (!moov) return out;
    uint32_t trakIndex = 0;
    for (uint32_t i = 0; i < moov->ChildCount(); ++i) {
        if (!moov->Child(i)->IsType("trak")) continue;
        ++trakIndex;
        // Built on the trak atom itself, so every trak is covered whether or not the file object
        // lists it among its tracks.
        M4ATrack track(f.get(), moov->Child(i));
        for (uint32_t c = 1; c <= track.GetChunkCount(); ++c) {
            // Chunk numbers start at 1 and the entries of the offset table at 0.
            uint64_t offset = track.chunkOffsets->GetValue(c - 1);
            uint32_t size = track.GetChunkSize(c);
            EXPECT_LE(offset + size, file.size());
            // Both ends are limited to the file size, so a wrong offset fails the expectation
            // above and gives short or empty bytes instead of reading outside the buffer.
            Bytes bytes(file.begin() + std::min<uint64_t>(offset, file.size()),
                        file.begin() + std::min<uint64_t>(offset + size, file.size()));
            out.push_back({trakIndex, c, offset, bytes});
        }
    }
    f->CloseStream();
    return out;
}

// Returns 0 when the file has no such property, which a test comparing against the clock then
// reports as too early.
uint64_t MovieModificationTime(const std::string& path) {
    std::unique_ptr<M4AFile> f = OpenRead(path);
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    uint64_t value = 0;
    if (f->rootAtom && f->rootAtom->LocateProperty("moov.mvhd.modificationTime", &p, &index))
        value = p->GetValue(index);
    f->CloseStream();
    return value;
}

// ------------------------------------------------------------ running

class Optimizing : public ::testing::Test {
protected:
    // The write budget outlives the test body. Lifting it here keeps a test that ends early from
    // making the writes of later tests fail.
    void TearDown() override { platform::FailWritesAfter(-1); }

    // Optimizes a file with the given bytes in a folder of its own; true
    // when it succeeded.
    bool OptimizeBytes(const Bytes& bytes, Bytes* after = nullptr) {
        source_ = dir_.Write("source.m4a", bytes);
        OptimizeOutcome o = RunOptimize(source_);
        if (after) *after = ReadFile(source_);
        EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"source.m4a"});
        return o.result;
    }

    TempDir dir_;
    std::string source_;
};

// What every successful optimization gives: the atoms in order with one free
// space, one mdat that holds exactly the chunks, back to back, and every
// chunk offset at the bytes it had before.
void ExpectOptimized(const std::vector<Chunk>& before, const std::string& path,
                     const std::string& types) {
    // The chunk list must have been taken before the optimize, since the source is replaced in
    // place.
    Bytes after = ReadFile(path);
    EXPECT_EQ(Types(after), types);
    std::vector<Box> boxes = TopLevel(after);
    const Box* mdat = Find(boxes, "mdat");
    ASSERT_NE(mdat, nullptr);
    EXPECT_EQ(mdat->start + mdat->size, after.size()) << "the mdat is last";

    std::vector<Chunk> now = Chunks(path);
    ASSERT_EQ(now.size(), before.size());
    uint64_t sum = 0;
    // Both lists run by trak and chunk number, not by file position, so each chunk is compared
    // with itself wherever it was moved to.
    for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i].trak, before[i].trak);
        EXPECT_EQ(now[i].number, before[i].number);
        EXPECT_EQ(now[i].bytes, before[i].bytes) << "trak " << now[i].trak << " chunk " << now[i].number;
        sum += now[i].bytes.size();
    }
    // The media has an 8-byte header and nothing but chunks: for TwoTracks 74 bytes of chunks give
    // an mdat of 82. Together with the walk below this rules out both gaps and leftover bytes.
    EXPECT_EQ(mdat->size, sum + 8);
    // A sorted copy, so that the chunks can be followed in file order; the first must start right
    // after the mdat header.
    std::vector<Chunk> byOffset = now;
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    uint64_t at = mdat->start + 8;
    for (const Chunk& c : byOffset) {
        EXPECT_EQ(c.offset, at) << "chunks follow each other without gaps";
        at += c.bytes.size();
    }
}

// ------------------------------------------------------------ layouts

TEST_F(Optimizing, MovieAfterMediaComesFirst) {
    AudioFileOptions o;
    o.moovFirst = false;
    o.sampleCount = 6;
    o.sampleSize = 333;
    source_ = dir_.Write("a.m4a", AudioFile(o));
    ASSERT_EQ(Types(ReadFile(source_)), "ftyp mdat moov");
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_EQ(before.size(), 1u);

    uint64_t earliest = GetMp4Time();
    OptimizeOutcome out = RunOptimize(source_);
    uint64_t latest = GetMp4Time();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.status, 0);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
    uint64_t stamp = MovieModificationTime(source_);
    EXPECT_GE(stamp, earliest & 0xFFFFFFFFu);
    EXPECT_LE(stamp, latest & 0xFFFFFFFFu);
    EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"a.m4a"});
}

TEST_F(Optimizing, ChunksAreInterleavedByStartTime) {
    Layout l = TwoTracks();
    source_ = dir_.Write("two.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_TRUE(RunOptimize(source_).result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");

    std::vector<Chunk> now = Chunks(source_);
    std::sort(now.begin(), now.end(),
              [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const Chunk& c : now) order.push_back({c.trak, c.number});
    // On equal times the earlier track goes first.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 3}};
    EXPECT_EQ(order, expected);
}

TEST_F(Optimizing, SourcesWithinOneSecondOfInterleavingKeepTheirOrder) {
    // Audio chunks start at 0, 1 and 2 s, video chunks at 0 and 1.5 s. A
    // source whose chunks, in the order stored, start at most 1 s before one
    // stored ahead of them keeps that order (its media is copied as it
    // lies); one that lags more is put in time order.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> stored;
        bool kept;
    };
    const Case cases[] = {
        {"video first at the same time", {{1, 0}, {0, 0}, {0, 1}, {1, 1}, {0, 2}}, true},
        {"lagging by exactly 1 s", {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}}, true},
        {"lagging by 1.5 s", {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 2}}, false},
        {"track after track", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, false},
    };
    const std::vector<std::pair<uint32_t, uint32_t>> byTime = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = TwoTracks();
        l.order = c.stored;
        std::string path = dir_.Write(std::string(c.name) + ".mp4", l.Build());
        std::vector<Chunk> before = Chunks(path);
        ASSERT_TRUE(RunOptimize(path).result);
        ExpectOptimized(before, path, "ftyp moov free mdat");
        std::vector<Chunk> now = Chunks(path);
        std::sort(now.begin(), now.end(),
                  [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
        std::vector<std::pair<uint32_t, uint32_t>> order;
        for (const Chunk& chunk : now) order.push_back({chunk.trak, chunk.number});
        std::vector<std::pair<uint32_t, uint32_t>> stored;
        for (const auto& p : c.stored) stored.push_back({uint32_t(p.first + 1), uint32_t(p.second + 1)});
        EXPECT_EQ(order, c.kept ? stored : byTime);
    }
}

TEST_F(Optimizing, SourceLayoutsGiveTheSameResult) {
    // Chunks already interleaved and contiguous (copied as one block), and
    // in reverse order. Bytes between the chunks belong to no chunk the copy
    // moves, and would be lost: such files are refused and stay as they were.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> order;
        size_t gap;
    };
    const Case cases[] = {
        {"interleaved", {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}}, 0},
        {"interleaved with gaps", {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}}, 5},
        {"reversed", {{1, 1}, {0, 2}, {1, 0}, {0, 1}, {0, 0}}, 0},
        {"track after track", {}, 0},
        {"track after track with gaps", {}, 3},
    };
    Bytes reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = TwoTracks();
        l.order = c.order;
        l.gap = c.gap;
        std::string path = dir_.Write(std::string(c.name) + ".mp4", l.Build());
        std::vector<Chunk> before = Chunks(path);
        if (c.gap > 0) {
            Bytes original = ReadFile(path);
            EXPECT_FALSE(RunOptimize(path).result);
            EXPECT_EQ(ReadFile(path), original);
            continue;
        }
        ASSERT_TRUE(RunOptimize(path).result);
        ExpectOptimized(before, path, "ftyp moov free mdat");
        Bytes after = ReadFile(path);
        std::vector<Box> boxes = TopLevel(after);
        const Box* mdat = Find(boxes, "mdat");
        ASSERT_NE(mdat, nullptr);
        Bytes media(after.begin() + mdat->start, after.end());
        if (reference.empty()) reference = media;
        EXPECT_EQ(media, reference);
    }
}

TEST_F(Optimizing, LongTracksStoredOneAfterTheOther) {
    // Megabytes of chunks per track, stored track after track, so that the
    // read-ahead of each track fills and refills; one chunk is larger than
    // any read-ahead and one track is interleaved with a third.
    std::vector<Bytes> audio, video, text;
    for (int i = 0; i < 70; ++i) audio.push_back(Pattern(uint8_t(i), 30000 + i));
    for (int i = 0; i < 40; ++i) video.push_back(Pattern(uint8_t(100 + i), i == 17 ? 1300000 : 17000));
    for (int i = 0; i < 40; ++i) text.push_back(Pattern(uint8_t(200 + i), 5));
    Layout l;
    l.tracks.push_back(Track(1, "soun", 44100, 1024, audio));
    l.tracks.push_back(Track(2, "vide", 25, 1, video));
    l.tracks.push_back(Track(3, "text", 10, 4, text));
    for (int i = 0; i < 70; ++i) l.order.push_back({0, i});
    for (int i = 0; i < 40; ++i) {
        l.order.push_back({1, i});
        l.order.push_back({2, i});
    }
    source_ = dir_.Write("long.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_EQ(before.size(), 150u);
    ASSERT_TRUE(RunOptimize(source_).result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
}

TEST_F(Optimizing, FreeSpaceIsDroppedAndOtherAtomsAreKept) {
    Layout l = TwoTracks();
    Atom uuid = Uuid("<x:xmpmeta>XMP</x:xmpmeta>");
    Atom pdin("pdin", Cat({FullHeader(0, 0), U32(1000), U32(2)}));
    l.beforeMedia = {Atom("free", Zeros(20)), uuid, Atom("skip", Zeros(3))};
    l.afterMovie = {Udta("top level"), Atom("free", Zeros(100)), pdin};
    l.moovExtra = {Udta("Title")};
    source_ = dir_.Write("extra.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_TRUE(RunOptimize(source_).result);
    // udta atoms follow the movie; atoms of other types follow them byte
    // for byte, in their order.
    ExpectOptimized(before, source_, "ftyp moov udta uuid pdin free mdat");
    Bytes after = ReadFile(source_);
    std::vector<Box> boxes = TopLevel(after);
    Bytes u = uuid.Serialize();
    Bytes p = pdin.Serialize();
    EXPECT_EQ(Bytes(after.begin() + boxes[3].start, after.begin() + boxes[3].start + boxes[3].size), u);
    EXPECT_EQ(Bytes(after.begin() + boxes[4].start, after.begin() + boxes[4].start + boxes[4].size), p);
    // The tags inside the movie and the top-level udta are unchanged.
    Bytes tags = Udta("Title").Serialize();
    EXPECT_NE(std::search(after.begin() + boxes[1].start, after.begin() + boxes[1].start + boxes[1].size,
                          tags.begin(), tags.end()),
              after.begin() + boxes[1].start + boxes[1].size);
    Bytes top = Udta("top level").Serialize();
    EXPECT_EQ(Bytes(after.begin() + boxes[2].start, after.begin() + boxes[2].start + boxes[2].size), top);
}

// Bytes after the last atom that form no atom (here a 128-byte tag of
// another format) stay at the end of the optimized file.
TEST_F(Optimizing, BytesAfterTheLastAtomStayAtTheEnd) {
    Layout l = TwoTracks();
    Bytes tail = Cat({Str("TAG"), Pattern(9, 125)});
    source_ = dir_.Write("tail.mp4", Cat({l.Build(), tail}));
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_TRUE(RunOptimize(source_).result);
    Bytes after = ReadFile(source_);
    ASSERT_GT(after.size(), tail.size());
    EXPECT_EQ(Bytes(after.end() - tail.size(), after.end()), tail);
    std::string stripped = dir_.Write("stripped.mp4", Bytes(after.begin(), after.end() - tail.size()));
    ExpectOptimized(before, stripped, "ftyp moov free mdat");
}

TEST_F(Optimizing, OptimizedFileStaysAsItIs) {
    Layout l = TwoTracks();
    l.afterMovie = {Uuid("kept")};
    l.moovExtra = {Udta("T")};
    source_ = dir_.Write("again.mp4", l.Build());
    ASSERT_TRUE(RunOptimize(source_).result);
    Bytes once = ReadFile(source_);
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_TRUE(RunOptimize(source_).result);
    Bytes twice = ReadFile(source_);
    ExpectOptimized(before, source_, "ftyp moov uuid free mdat");
    ASSERT_EQ(twice.size(), once.size());
    // Only the movie's modification time may differ (mvhd follows the mark
    // at the movie atom's start).
    std::string text(once.begin(), once.end());
    size_t mvhd = text.find("mvhd");
    ASSERT_NE(mvhd, std::string::npos);
    uint64_t stamp = mvhd + 4 + 4 + 4;
    for (size_t i = 0; i < once.size(); ++i) {
        if (i >= stamp && i < stamp + 4) continue;
        ASSERT_EQ(once[i], twice[i]) << "byte " << i;
    }
}

// The optimized movie atom is placed as a save places one (a mark with its
// own position first, 1 KiB of padding last), and the free atom after it
// takes another of its size: saves that grow it by up to 1 KiB alternate
// between the two places before the media and never change the file's size.
TEST_F(Optimizing, SavesAfterItAlternateBeforeTheMedia) {
    for (uint32_t growth : {0u, 100u, 1000u}) {
        SCOPED_TRACE(growth);
        // With a udta, which the growth goes into (a child added to the
        // movie atom itself would follow the padding).
        Layout l = TwoTracks();
        l.moovExtra = {Udta("T")};
        source_ = dir_.Write("saved.mp4", l.Build());
        ASSERT_TRUE(RunOptimize(source_).result);
        Bytes optimized = ReadFile(source_);
        std::vector<Box> boxes = TopLevel(optimized);
        const Box* moov = Find(boxes, "moov");
        const Box* free = Find(boxes, "free");
        ASSERT_NE(moov, nullptr);
        ASSERT_NE(free, nullptr);
        EXPECT_GE(free->size, moov->size);
        const uint8_t kMark[] = {0, 0, 0, 24, 'f', 'r', 'e', 'e', 'v', 'l', 'm', 'r', 'm', 'o', 'v', 'e',
                                 0, 0, 0, 0, 0, 0, 0, uint8_t(moov->start)};
        ASSERT_LT(moov->start, 256u);
        EXPECT_EQ(0, std::memcmp(&optimized[moov->start + 8], kMark, sizeof(kMark)));
        const uint8_t kPadding[] = {0, 0, 4, 0, 'f', 'r', 'e', 'e'};
        EXPECT_EQ(0, std::memcmp(&optimized[moov->start + moov->size - 1024], kPadding, 8));

        std::vector<std::string> layouts;
        for (int save = 0; save < 4; ++save) {
            std::u16string wide = Utf16(source_);
            velmor_info_t info;
            std::memset(&info, 0, sizeof(info));
            info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
            ASSERT_TRUE(WriteM4A(&info)) << "save " << save;
            M4AFile* f = static_cast<M4AFile*>(info.handle);
            if (save == 0 && growth > 0) {
                M4AAtom* grown = f->AddAtomPath(f->FindAtom("moov"), "udta.zzzz");
                ASSERT_NE(grown, nullptr);
                std::vector<uint8_t> payload(growth - 8, 0x5A);  // with the header of zzzz
                grown->SetRawPayload(payload.data(), uint32_t(payload.size()));
            }
            ASSERT_TRUE(CloseM4A(info.handle)) << "save " << save;
            Bytes now = ReadFile(source_);
            EXPECT_EQ(now.size(), optimized.size()) << "save " << save;
            std::vector<Box> top = TopLevel(now);
            const Box* m = Find(top, "moov");
            const Box* d = Find(top, "mdat");
            ASSERT_TRUE(m && d);
            EXPECT_LT(m->start, d->start) << "save " << save;
            std::string layout;
            for (const Box& b : top) layout += b.type + ":" + std::to_string(b.size) + " ";
            layouts.push_back(layout);
        }
        EXPECT_EQ(layouts[2], layouts[0]);
        EXPECT_EQ(layouts[3], layouts[1]);
        EXPECT_NE(layouts[1], layouts[0]) << "the saves alternate between two places";
    }
}

TEST_F(Optimizing, HintTrackChunksMoveWithTheMedia) {
    Layout l = TwoTracks();
    l.tracks.push_back(Track(3, "hint", 1000, 500, {Pattern(7, 9), Pattern(8, 9), Pattern(9, 9)}));
    source_ = dir_.Write("hint.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_EQ(before.size(), 8u);
    ASSERT_TRUE(RunOptimize(source_).result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
}

TEST_F(Optimizing, WideChunkOffsetsAreRewritten) {
    Layout l = TwoTracks();
    l.tracks[1].desc.co64 = true;
    source_ = dir_.Write("co64.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_TRUE(RunOptimize(source_).result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
}

TEST_F(Optimizing, TracksWithoutChunksAndSeveralSamplesPerChunk) {
    Layout l = TwoTracks();
    // Track 1 as two chunks of 2 and 1 samples; an empty third track.
    TrackMedia grouped = Track(1, "soun", 1000, 1000, {Cat({Pattern(1, 10), Pattern(2, 11)}), Pattern(3, 12)});
    grouped.desc.sizes = {10, 11, 12};
    grouped.desc.stts = {{3, 1000}};
    grouped.desc.stsc = {{1, 2}, {2, 1}};
    l.tracks[0] = grouped;
    TrackMedia empty = Track(3, "soun", 1000, 1000, {});
    empty.desc.stts = {};
    l.tracks.push_back(empty);
    source_ = dir_.Write("grouped.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(RunOptimize(source_).result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
}

// ------------------------------------------------------------ refusals

TEST_F(Optimizing, FilesTheCopyCannotRepresentAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each changes a
        // fresh TwoTracks before Build, so offsets and atom sizes still match unless the case says
        // otherwise.
        void (*shape)(Layout&);
    };
    const Case cases[] = {
        {"movie fragments",
         [](Layout& l) { l.afterMovie = {Atom("moof", {Atom("mfhd", Cat({FullHeader(0, 0), U32(1)}))})}; }},
        {"segment index", [](Layout& l) { l.beforeMedia = {Atom("sidx", Zeros(24))}; }},
        {"no media data", [](Layout& l) { l.hasMdat = false; }},
        {"two movie atoms",
         [](Layout& l) { l.afterMovie = {Atom("moov", {Mvhd(1000)})}; }},
        {"a trak whose chunks have no summary",
         [](Layout& l) {
             // The 5 bytes of this chunk still go into the mdat, so refusing the file is about the
             // trak, not about bytes outside the chunks.
             TrackMedia t = Track(2, "soun", 1000, 1000, {Pattern(6, 5)});
             t.desc.hasTkhd = false;
             l.tracks.push_back(t);
         }},
        {"a hint track without sample sizes",
         [](Layout& l) {
             // Without sizes a chunk's length cannot be worked out, although its offset is known.
             TrackMedia t = Track(1, "hint", 1000, 1000, {Pattern(6, 5)});
             t.desc.hasStsz = false;
             l.tracks.push_back(t);
         }},
        {"stco and co64 in one track",
         [](Layout& l) { l.tracks[0].desc.extraStbl = {Atom("co64", Cat({FullHeader(0, 0), U32(1), U64(40)}))}; }},
        {"sample auxiliary offsets",
         [](Layout& l) { l.tracks[0].desc.extraStbl = {Atom("saio", Cat({FullHeader(0, 0), U32(1), U32(40)}))}; }},
        {"chunks covering fewer samples than the sizes",
         [](Layout& l) { l.tracks[0].desc.sizes.push_back(50); }},
        {"an atom running to the end of the file",
         [](Layout& l) {
             Atom open("uuid", Cat({Zeros(16), Str("tail")}));
             open.overrideSize = true;
             // A size of 0 means "to the end of the file", which is valid only for the last atom.
             // The new file puts such atoms before the mdat, where this one would take in the
             // media as well.
             open.sizeOverride = 0;
             l.afterMovie = {open};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = TwoTracks();
        c.shape(l);
        Bytes bytes = l.Build();
        Bytes after;
        // The helper also checks that the folder holds only the source afterwards.
        EXPECT_FALSE(OptimizeBytes(bytes, &after));
        EXPECT_EQ(after, bytes);
    }
}

// Byte patches on the built file, for what the layout helper cannot shape.
TEST_F(Optimizing, ExternalDataAndChunksOutsideTheFileAreRefused) {
    Layout l = TwoTracks();
    Bytes base = l.Build();
    // Overwrites the first match in a copy of the built file. The replacement has the same length
    // in its use here, so no atom size or chunk offset changes.
    auto patched = [&](const std::string& from, const Bytes& to) {
        Bytes b = base;
        Bytes f = Str(from);
        auto at = std::search(b.begin(), b.end(), f.begin(), f.end());
        EXPECT_NE(at, b.end());
        std::copy(to.begin(), to.end(), at);
        return b;
    };
    // The second url entry without the same-file flag; a chunk offset of
    // track 2 past the end of the file.
    Bytes url = Cat({Str("url "), FullHeader(0, 0)});
    Bytes b1 = base;
    {
        // Flag 1 of a url entry says that the media is in the same file. Each track has such an
        // entry, so the second match belongs to track 2.
        Bytes f = Cat({Str("url "), FullHeader(0, 1)});
        auto first = std::search(b1.begin(), b1.end(), f.begin(), f.end());
        // Starts one byte further on, or the search would find the first entry again.
        auto second = std::search(first + 1, b1.end(), f.begin(), f.end());
        ASSERT_NE(second, b1.end());
        std::copy(url.begin(), url.end(), second);
    }
    Bytes b2 = base;
    {
        // The offset to patch is read from the built file rather than computed here, so the test
        // follows changes in the layout.
        std::vector<Chunk> chunks;
        std::string p = dir_.Write("probe.mp4", base);
        chunks = Chunks(p);
        // OptimizeBytes expects its folder to hold nothing but its own file.
        velmor_test::RemoveNative(Utf16(p));
        Bytes offset = U32(uint32_t(chunks.back().offset));
        // The last chunk offset of the file: the second trak's table.
        auto at = std::find_end(b2.begin(), b2.end(), offset.begin(), offset.end());
        ASSERT_NE(at, b2.end());
        // The chunk starts 3 bytes before the end and is 21 bytes long, so it runs 18 bytes past
        // the file. Its start alone is still inside.
        Bytes beyond = U32(uint32_t(base.size() - 3));
        std::copy(beyond.begin(), beyond.end(), at);
    }
    Bytes b3 = patched("stco", Str("stco"));  // unchanged control: succeeds
    for (const Bytes* b : {&b1, &b2}) {
        Bytes after;
        EXPECT_FALSE(OptimizeBytes(*b, &after));
        EXPECT_EQ(after, *b);
    }
    // The control is the built file itself, so the two refusals above come from the patches and
    // not from the layout.
    EXPECT_TRUE(OptimizeBytes(b3));
}

TEST_F(Optimizing, ReadOnlySourceIsRefusedWithStatus15) {
    source_ = dir_.Write("ro.m4a", AudioFile());
    Bytes before = ReadFile(source_);
    ASSERT_TRUE(velmor_test::SetNativeReadOnly(Utf16(source_), true));
    OptimizeOutcome out = RunOptimize(source_);
    velmor_test::SetNativeReadOnly(Utf16(source_), false);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, 15);
    EXPECT_EQ(ReadFile(source_), before);
    EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"ro.m4a"});
}

TEST_F(Optimizing, UnreadableSourcesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t status;
    };
    const Case cases[] = {
        {"no movie", Cat({Ftyp(), Atom("mdat", Zeros(10)).Serialize()}), 22},
        {"movie without header", Cat({Ftyp(), Atom("moov", {Trak(TrackLayout())}).Serialize()}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source_ = dir_.Write("bad.m4a", c.bytes);
        OptimizeOutcome out = RunOptimize(source_);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(ReadFile(source_), c.bytes);
        EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"bad.m4a"});
    }
    OptimizeOutcome missing = RunOptimize(dir_.File("missing.m4a"));
    EXPECT_FALSE(missing.result);
    EXPECT_EQ(missing.status, 7);
    EXPECT_TRUE(Listing(dir_.path()) == std::vector<std::string>{"bad.m4a"});
}

// ------------------------------------------------------------ failures

TEST_F(Optimizing, WriteFailuresLeaveTheSourceAndNoNewFile) {
    Layout l = TwoTracks();
    l.moovExtra = {Udta("T")};
    Bytes bytes = l.Build();
    // Failing at the first byte, inside the movie atom, inside the media and
    // at the very end (the buffered bytes of the close).
    for (long long budget : {0LL, 100LL, 700LL, (long long)bytes.size() - 30}) {
        SCOPED_TRACE(budget);
        source_ = dir_.Write("w.mp4", bytes);
        platform::FailWritesAfter(budget);
        OptimizeOutcome out = RunOptimize(source_);
        platform::FailWritesAfter(-1);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(ReadFile(source_), bytes);
        EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"w.mp4"});
    }
    // With every write allowed the same file optimizes.
    EXPECT_TRUE(RunOptimize(source_).result);
}

TEST_F(Optimizing, FailedRenameRemovesTheNewFileWithStatus15) {
    // Stands in for the finished new file; three bytes are enough because ReplaceSource only has
    // to move it.
    std::string made = dir_.Write("new.tmp", {1, 2, 3});
    std::u16string from = Utf16(made);
    // The folder in the target path does not exist, so the rename fails without any need for
    // special rights.
    std::u16string to = Utf16(dir_.File("no-such-folder/source.m4a"));
    M4AFile file;
    bool raised = false;
    try {
        ReplaceSource(&file, reinterpret_cast<const PathChar*>(from.c_str()),
                      reinterpret_cast<const PathChar*>(to.c_str()));
    } catch (M4AError* e) {
        M4AError::Release(e);
        raised = true;
    }
    // ReplaceSource reports the failure by raising, not by a return value; the flag proves that
    // the handler ran.
    EXPECT_TRUE(raised);
    EXPECT_EQ(file.status, 15);
    EXPECT_TRUE(Listing(dir_.path()).empty());
}

// ------------------------------------------------------------ target paths

TEST_F(Optimizing, SecondPathIsBuiltAndMovedOverTheSource) {
    Layout l = TwoTracks();
    source_ = dir_.Write("s.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    std::string second = dir_.File("building.tmp");
    OptimizeOutcome out = RunOptimize(source_, &second);
    ASSERT_TRUE(out.result);
    ExpectOptimized(before, source_, "ftyp moov free mdat");
    EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"s.mp4"});

    // An empty file there (a name the host reserved) is used as well.
    source_ = dir_.Write("s.mp4", l.Build());
    dir_.Write("reserved.tmp", {});
    std::string reserved = dir_.File("reserved.tmp");
    EXPECT_TRUE(RunOptimize(source_, &reserved).result);
    EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"s.mp4"});
}

TEST_F(Optimizing, SecondPathHoldingDataIsNotOverwritten) {
    Bytes bytes = TwoTracks().Build();
    source_ = dir_.Write("s.mp4", bytes);
    std::string other = dir_.Write("other.bin", {9, 8, 7});
    for (const std::string& second : {other, source_}) {
        SCOPED_TRACE(second);
        OptimizeOutcome out = RunOptimize(source_, &second);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, 7);
        EXPECT_EQ(ReadFile(source_), bytes);
        EXPECT_EQ(ReadFile(other), (Bytes{9, 8, 7}));
    }
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"other.bin", "s.mp4"}));
}

TEST_F(Optimizing, ExportOptimizesAndRefuses) {
    Layout l = TwoTracks();
    source_ = dir_.Write("e.mp4", l.Build());
    std::vector<Chunk> before = Chunks(source_);
    std::u16string wide = Utf16(source_);
    EXPECT_TRUE(OptimizeM4A(reinterpret_cast<const velmor_char_t*>(wide.c_str()), nullptr));
    ExpectOptimized(before, source_, "ftyp moov free mdat");
    EXPECT_FALSE(OptimizeM4A(nullptr, nullptr));
    std::u16string missing = Utf16(dir_.File("missing.mp4"));
    EXPECT_FALSE(OptimizeM4A(reinterpret_cast<const velmor_char_t*>(missing.c_str()), nullptr));
    EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"e.mp4"});
}

// ------------------------------------------------------------ 4 GiB limits

// A sparse source: ftyp, a 64-bit mdat whose media are `chunkSizes` chunks
// back to back (never written, so the file takes no space), then the moov.
std::string WriteSparse(const TempDir& dir, const std::vector<uint32_t>& chunkSizes, bool co64,
                        uint64_t* fileSize) {
    // The first size is 1, so the real one is the 64-bit field at the end, zero for now. With the
    // 24-byte ftyp the head is 40 bytes, which is where the media starts.
    Bytes head = Cat({Ftyp(), U32(1), Str("mdat"), U64(0)});
    uint64_t media = 0;
    TrackLayout desc;
    desc.trackId = 1;
    desc.co64 = co64;
    desc.sizes = chunkSizes;
    desc.stts = {{uint32_t(chunkSizes.size()), 1024}};
    desc.stsc = {{1, 1}};
    desc.chunkOffsets.clear();
    for (uint32_t s : chunkSizes) {
        // Chunks follow each other from byte 40 without gaps, so the file is not refused for bytes
        // outside its chunks.
        desc.chunkOffsets.push_back(head.size() + media);
        media += s;
    }
    // The size counts the 16-byte header and can be written only once all chunks have been added
    // up.
    Bytes mdatSize = U64(16 + media);
    std::copy(mdatSize.begin(), mdatSize.end(), head.end() - 8);
    Bytes moov = Atom("moov", {Mvhd(1000), Trak(desc)}).Serialize();
    std::string path = dir.File("huge.mp4");
    std::u16string wide = Utf16(path);
    platform::File* f = platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return path;
    EXPECT_EQ(platform::Write(f, head.data(), head.size()), head.size());
    // Moving past the end and writing there leaves a hole that reads back as zeros.
    EXPECT_TRUE(platform::Seek(f, head.size() + media));
    EXPECT_EQ(platform::Write(f, moov.data(), moov.size()), moov.size());
    EXPECT_TRUE(platform::Close(f));
    *fileSize = head.size() + media + moov.size();
    return path;
}

// The first and last kilobyte, and the size: enough to see that a file of
// gigabytes was not touched.
Bytes Ends(const std::string& path) {
    std::u16string wide = Utf16(path);
    platform::File* f = platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), "rb");
    Bytes out;
    if (!f) return out;
    uint64_t size = 0;
    platform::Size(f, &size);
    // The size goes first in the result, so that one comparison catches a changed length too.
    out = U64(size);
    Bytes a(1024), b(1024);
    platform::Read(f, a.data(), a.size());
    // Needs a file of at least 1024 bytes; the subtraction is unsigned and would wrap on a shorter
    // one.
    platform::Seek(f, size - b.size());
    platform::Read(f, b.data(), b.size());
    platform::Close(f);
    return Cat({out, a, b});
}

TEST_F(Optimizing, MediaBeyondFourGibibytesIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint32_t> sizes;
        bool co64;
    };
    const Case cases[] = {
        // More than 4 GiB of chunks for the 32-bit mdat header.
        {"mdat over 4 GiB", {0x90000000u, 0x90000000u}, true},
        // Under 4 GiB of media, but behind the movie atom the last chunk
        // starts beyond what a 32-bit stco holds.
        {"offset beyond stco", {0xFFFFFF00u, 16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 0;
        std::string path = WriteSparse(dir_, c.sizes, c.co64, &size);
        Bytes before = Ends(path);
        {
            std::unique_ptr<M4AFile> f = OpenRead(path);
            ASSERT_EQ(f->status, 0);
            ASSERT_EQ(f->tracks.count, 1u);
            EXPECT_EQ(f->tracks.elements[0]->GetChunkCount(), 2u);
            f->CloseStream();
        }
        OptimizeOutcome out = RunOptimize(path);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(Ends(path), before);
        EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"huge.mp4"});
        velmor_test::RemoveNative(Utf16(path));
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
