// Saving fragmented files: where the bytes of a rewritten file go (without
// files), which positions the fragments hold and how they move, and the
// save itself on a small fragmented file under faults: a save that does not
// fit before the first fragment writes a new file and renames it over the
// old one, so that a stop before any write, sync or rename leaves the old
// file or the new one, whole; the next save fits into the padding it left
// and is made in place.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fragment_rewrite.h"
#include "foundation/platform.h"
#include "support/fault_harness.h"
#include "support/mp4_builder.h"
#include "tags/custom_tags.h"
#include "tags/text_tags.h"
#include "velmor.h"

namespace velmor {
namespace {

using test::Atom;
using test::Bytes;
using test::Cat;
using test::FaultHarness;
using test::FullHeader;
using test::Str;
using test::U16;
using test::U32;
using test::Zeros;

Bytes U64(uint64_t v) { return Cat({U32(uint32_t(v >> 32)), U32(uint32_t(v))}); }

uint64_t Get(const Bytes& b, uint64_t at, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
    return v;
}

TopBox Box(const char* type, uint64_t start, uint64_t end) {
    TopBox b;
    b.start = start;
    b.end = end;
    std::memcpy(b.type, type, 4);
    return b;
}

// ------------------------------------------------------------ the plan

TEST(FragmentRewritePlan, KeepsWhatComesBeforeDropsFreeSpaceAfterAndAlignsWhatFollows) {
    struct Case {
        const char* name;
        std::vector<TopBox> boxes;
        uint64_t newMovie;
        bool ok;
        uint64_t restStart;
    };
    const Case cases[] = {
        {"moov then moof",
         {Box("ftyp", 0, 24), Box("moov", 24, 1000), Box("moof", 1000, 1100),
          Box("mdat", 1100, 5000)},
         3000, true, 1000},
        {"free atoms after the movie are dropped",
         {Box("ftyp", 0, 24), Box("moov", 24, 1000), Box("free", 1000, 1200),
          Box("skip", 1200, 1300), Box("sidx", 1300, 1352), Box("moof", 1352, 1400)},
         500, true, 1300},
        {"a free atom before the movie stays",
         {Box("ftyp", 0, 24), Box("free", 24, 100), Box("moov", 100, 1000),
          Box("moof", 1000, 1100)},
         90000, true, 1000},
        {"a fragment before the movie", {Box("moof", 0, 100), Box("moov", 100, 1000)}, 500,
         false, 0},
        {"a segment index before the movie",
         {Box("ftyp", 0, 24), Box("sidx", 24, 76), Box("moov", 76, 1000)}, 500, false, 0},
        {"no movie", {Box("ftyp", 0, 24), Box("moof", 24, 100)}, 500, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentRewrite plan;
        uint64_t size = c.boxes.back().end + 3;  // three bytes that form no atom
        bool ok = PlanFragmentRewrite(c.boxes.data(), uint32_t(c.boxes.size()), size, c.newMovie,
                                      &plan);
        ASSERT_EQ(ok, c.ok);
        if (!ok) continue;
        uint64_t movieStart = 0;
        for (const TopBox& b : c.boxes)
            if (std::memcmp(b.type, "moov", 4) == 0) movieStart = b.start;
        EXPECT_EQ(plan.movieStart, movieStart);
        EXPECT_EQ(plan.restStart, c.restStart);
        EXPECT_EQ(plan.fileSize, size);
        EXPECT_EQ(plan.movieSize, c.newMovie);
        EXPECT_GE(plan.padding, kFragmentPadding);
        EXPECT_LT(plan.padding, kFragmentPadding + 4096);
        EXPECT_EQ(plan.newRestStart, plan.movieStart + c.newMovie + plan.padding);
        EXPECT_EQ(plan.newRestStart % 4096, plan.restStart % 4096);
    }
}

TEST(FragmentRewritePlan, PositionsMoveWithWhatFollowsAndNoneLandsInTheOldMovie) {
    FragmentRewrite plan;
    plan.movieStart = 100;
    plan.restStart = 1000;
    plan.newRestStart = 9000;
    struct Case {
        uint64_t position;
        bool ok;
        uint64_t moved;
    } cases[] = {{0, true, 0},        {99, true, 99},     {100, false, 0},
                 {999, false, 0},     {1000, true, 9000}, {5000, true, 13000},
                 {UINT64_MAX, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        uint64_t moved = 0;
        ASSERT_EQ(MovePosition(plan, c.position, &moved), c.ok);
        if (c.ok) EXPECT_EQ(moved, c.moved);
    }
    // Backwards too: a new movie atom smaller than the old one.
    plan.newRestStart = 600;
    uint64_t moved = 0;
    ASSERT_TRUE(MovePosition(plan, 1200, &moved));
    EXPECT_EQ(moved, 800u);
}

// ------------------------------------------------------------ the positions

Atom Tfhd(uint32_t flags, uint64_t base) {
    Bytes p = Cat({FullHeader(0, flags), U32(1)});
    if (flags & 1) p = Cat({p, U64(base)});
    if (flags & 8) p = Cat({p, U32(1024)});
    if (flags & 0x10) p = Cat({p, U32(100)});
    return Atom("tfhd", p);
}

Atom Trun(uint32_t samples, uint32_t dataOffset) {
    return Atom("trun", Cat({FullHeader(0, 1), U32(samples), U32(dataOffset)}));
}

Atom Moof(uint32_t sequence, uint32_t tfhdFlags, uint64_t base, uint32_t samples,
          uint32_t dataOffset) {
    return Atom("moof", {Atom("mfhd", Cat({FullHeader(0, 0), U32(sequence)})),
                         Atom("traf", {Tfhd(tfhdFlags, base), Trun(samples, dataOffset)})});
}

// A tfra of `version` whose entries point at `offsets`, with 1-byte traf,
// trun and sample numbers.
Atom Tfra(uint8_t version, const std::vector<uint64_t>& offsets) {
    Bytes p = Cat({FullHeader(version, 0), U32(1), U32(0), U32(uint32_t(offsets.size()))});
    for (size_t i = 0; i < offsets.size(); ++i) {
        Bytes time = version == 1 ? U64(i * 1024) : U32(uint32_t(i * 1024));
        Bytes offset = version == 1 ? U64(offsets[i]) : U32(uint32_t(offsets[i]));
        p = Cat({p, time, offset, Bytes{1, 1, 1}});
    }
    return Atom("tfra", p);
}

Atom Mfra(const std::vector<Atom>& tfras) {
    std::vector<Atom> children = tfras;
    children.push_back(Atom("mfro", Cat({FullHeader(0, 0), U32(0)})));
    return Atom("mfra", children);
}

FragmentRewrite Shift(uint64_t from, uint64_t by) {
    FragmentRewrite plan;
    plan.movieStart = from / 2;
    plan.restStart = from;
    plan.newRestStart = from + by;
    return plan;
}

TEST(FragmentPositions, EveryAbsolutePositionOfTheFragmentsIsFoundAndRelativeOnesStay) {
    struct Case {
        const char* name;
        Bytes box;
        FragmentRewrite plan;
        bool ok;
        std::vector<OffsetPatch> patches;  // `at` relative to the box
    };
    const uint64_t kStart = 5000;
    const Case cases[] = {
        {"a base data offset", Moof(1, 0x19, 6000, 4, 0).Serialize(), Shift(4000, 3000), true,
         {{8 + 16 + 8 + 8 + 8, 9000, 8}}},
        {"base data offsets in two track fragments",
         Atom("moof", {Atom("traf", {Tfhd(1, 7000)}), Atom("traf", {Tfhd(1, 8000)})}).Serialize(),
         Shift(4000, 100), true, {{8 + 8 + 8 + 8, 7100, 8}, {8 + 32 + 8 + 8 + 8, 8100, 8}}},
        {"relative to the moof: nothing", Moof(1, 0x020018, 0, 4, 120).Serialize(),
         Shift(4000, 3000), true, {}},
        {"tfra version 1", Mfra({Tfra(1, {5000, 6000})}).Serialize(), Shift(4000, 10), true,
         {{8 + 8 + 16 + 8, 5010, 8}, {8 + 8 + 16 + 19 + 8, 6010, 8}}},
        {"tfra version 0", Mfra({Tfra(0, {5000})}).Serialize(), Shift(4000, 10), true,
         {{8 + 8 + 16 + 4, 5010, 4}}},
        {"tfra version 0 past 4 GiB", Mfra({Tfra(0, {5000})}).Serialize(),
         Shift(4000, 0xFFFFFFFFu), false, {}},
        {"a base data offset into the old movie atom", Moof(1, 1, 2500, 1, 0).Serialize(),
         Shift(4000, 10), false, {}},
        {"tfra entries beyond the atom",
         Atom("mfra", {Atom("tfra", Cat({FullHeader(1, 0), U32(1), U32(0x3F), U32(1000)}))})
             .Serialize(),
         Shift(4000, 10), false, {}},
        {"a cut-off track fragment header",
         Atom("moof", {Atom("traf", {Atom("tfhd", Cat({FullHeader(0, 1), U32(1), U32(0)}))})})
             .Serialize(),
         Shift(4000, 10), false, {}},
        {"a child that runs past its parent",
         Cat({U32(24), Str("moof"), U32(100), Str("traf"), Zeros(8)}), Shift(4000, 10), false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        M4AArray<OffsetPatch> patches;
        ASSERT_EQ(CollectFragmentPatches(c.box.data(), c.box.size(), kStart, c.plan, &patches),
                  c.ok);
        if (!c.ok) continue;
        ASSERT_EQ(patches.count, c.patches.size());
        for (uint32_t i = 0; i < patches.count; ++i) {
            EXPECT_EQ(patches.elements[i].at, kStart + c.patches[i].at) << i;
            EXPECT_EQ(patches.elements[i].value, c.patches[i].value) << i;
            EXPECT_EQ(patches.elements[i].width, c.patches[i].width) << i;
            // The field holds the old position.
            uint64_t old = Get(c.box, c.patches[i].at, c.patches[i].width);
            uint64_t moved = 0;
            EXPECT_TRUE(MovePosition(c.plan, old, &moved));
            EXPECT_EQ(moved, c.patches[i].value);
        }
    }
}

TEST(FragmentPositions, TheMoviesChunkAndAuxiliaryOffsetsMove) {
    Atom stbl("stbl", {Atom("stco", Cat({FullHeader(0, 0), U32(2), U32(50), U32(4100)})),
                       Atom("co64", Cat({FullHeader(0, 0), U32(1), U64(4200)})),
                       Atom("saio", Cat({FullHeader(1, 1), Str("cenc"), U32(0), U32(1),
                                         U64(4300)}))});
    Atom moov("moov", {Atom("mvhd", Zeros(100)),
                       Atom("trak", {Atom("mdia", {Atom("minf", {stbl})})}),
                       Atom("udta", {Atom("stco", Cat({FullHeader(0, 0), U32(1), U32(4400)}))})});
    Bytes bytes = moov.Serialize();
    Bytes before = bytes;
    ASSERT_TRUE(MoveMovieOffsets(bytes.data(), bytes.size(), Shift(4000, 1000)));
    // Only the positions past the old movie atom change, by the shift; the
    // stco outside a sample table is no chunk offset table.
    std::vector<std::pair<uint64_t, uint64_t>> moved = {{50, 50}, {4100, 5100}, {4200, 5200},
                                                        {4300, 5300}, {4400, 4400}};
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != before[i];
    EXPECT_GT(differing, 0u);
    for (const auto& m : moved) {
        // Find the old value's field in `before` and read the same field now.
        for (uint32_t width : {4u, 8u}) {
            for (size_t at = 0; at + width <= before.size(); ++at) {
                if (Get(before, at, width) != m.first) continue;
                if (width == 4 && at >= 4 && Get(before, at - 4, 8) == m.first) continue;
                if (Get(bytes, at, width) == m.second) goto found;
            }
        }
        ADD_FAILURE() << m.first << " did not become " << m.second;
    found:;
    }
    // A chunk inside the old movie atom has no place in the new file, and a
    // 32-bit table cannot hold what lies past 4 GiB.
    Bytes inside = Atom("moov", {Atom("trak", {Atom("mdia", {Atom("minf", {Atom("stbl", {Atom(
                                    "stco", Cat({FullHeader(0, 0), U32(1), U32(3000)}))})})})})})
                       .Serialize();
    EXPECT_FALSE(MoveMovieOffsets(inside.data(), inside.size(), Shift(4000, 10)));
    Bytes far = Atom("moov", {Atom("trak", {Atom("mdia", {Atom("minf", {Atom("stbl", {Atom(
                                 "stco", Cat({FullHeader(0, 0), U32(1), U32(4100)}))})})})})})
                    .Serialize();
    EXPECT_FALSE(MoveMovieOffsets(far.data(), far.size(), Shift(4000, 0xFFFFFFF0u)));
    Bytes cut = Atom("moov", {Atom("trak", {Atom("mdia", {Atom("minf", {Atom("stbl", {Atom(
                                 "stco", Cat({FullHeader(0, 0), U32(9), U32(4100)}))})})})})})
                    .Serialize();
    EXPECT_FALSE(MoveMovieOffsets(cut.data(), cut.size(), Shift(4000, 10)));
}

// ------------------------------------------------------------ saving

Bytes Matrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0), U32(0),
                U32(0), U32(0x40000000)});
}

Bytes Payload(uint32_t n, uint32_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed * 71 + 5);
    return b;
}

// ftyp, moov (a track whose first chunk is in an mdat before the fragments,
// mvex, a title), two fragments whose track fragment headers give base data
// offsets, and an mfra whose tfra points at them: every kind of absolute
// position the save moves.
Bytes FragmentedFile(uint32_t freeAfterMovie) {
    test::AudioFileOptions o;
    Atom ftyp("ftyp", Cat({Str("iso5"), U32(0), Str("iso5"), Str("iso6"), Str("mp41")}));
    Bytes mvhd = Cat({FullHeader(0, 0), U32(0), U32(0), U32(1000), U32(0), U32(0x00010000),
                      U16(0x0100), Zeros(10), Matrix(), Zeros(24), U32(2)});
    Bytes hdlr = Cat({FullHeader(0, 0), U32(0), Str("mdir"), Str("appl"), Zeros(8), Zeros(1)});
    Atom tags("udta",
              {Atom("meta", FullHeader(0, 0),
                    {Atom("hdlr", hdlr),
                     Atom("ilst",
                          {Atom("\xA9nam", {Atom("data", Cat({U32(1), U32(0), Str("old")}))})})})});
    Atom mvex("mvex", {Atom("trex", Cat({FullHeader(0, 0), U32(1), U32(1), U32(1024), U32(100),
                                         U32(0)}))});
    uint32_t first = o.sampleCount * o.sampleSize;
    auto moov = [&](uint64_t chunk) {
        return Atom("moov", {Atom("mvhd", mvhd), test::AudioTrak(o, chunk), mvex, tags})
            .Serialize();
    };
    Bytes head = ftyp.Serialize();
    Bytes free = freeAfterMovie ? Atom("free", Zeros(freeAfterMovie - 8)).Serialize() : Bytes();
    uint64_t mdatAt = head.size() + moov(0).size() + free.size();
    Bytes mdat0 = Atom("mdat", Payload(first, 0)).Serialize();
    Bytes body;
    uint64_t at = mdatAt + mdat0.size();
    std::vector<uint64_t> moofs;
    for (uint32_t f = 1; f <= 2; ++f) {
        uint64_t moofSize = Moof(f, 0x19, 0, 4, 0).Serialize().size();
        Bytes moof = Moof(f, 0x19, at + moofSize + 8, 4, 0).Serialize();
        moofs.push_back(at);
        Bytes mdat = Atom("mdat", Payload(400, f)).Serialize();
        body = Cat({body, moof, mdat});
        at += moof.size() + mdat.size();
    }
    Bytes mfra = Mfra({Tfra(1, moofs)}).Serialize();
    return Cat({head, moov(mdatAt + 8), free, mdat0, body, mfra});
}

struct Top {
    std::string type;
    uint64_t start, size;
};

std::vector<Top> TopLevel(const Bytes& b) {
    std::vector<Top> boxes;
    uint64_t pos = 0;
    while (b.size() - pos >= 8) {
        uint64_t size = Get(b, pos, 4);
        if (size < 8 || size > b.size() - pos) break;
        boxes.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, size});
        pos += size;
    }
    return boxes;
}

std::string Layout(const Bytes& b) {
    std::string s;
    for (const Top& t : TopLevel(b)) s += (s.empty() ? "" : " ") + t.type + ":" + std::to_string(t.size);
    return s;
}

// The file with the movie header's modification time zeroed.
Bytes WithoutTime(Bytes b) {
    for (const Top& t : TopLevel(b)) {
        if (t.type != "moov") continue;
        uint64_t p = t.start + 8;
        if (std::memcmp(&b[p + 4], "mvhd", 4) == 0) std::memset(&b[p + 16], 0, 4);
    }
    return b;
}

// The payloads of the mdat atoms, in order.
std::vector<Bytes> Media(const Bytes& b) {
    std::vector<Bytes> media;
    for (const Top& t : TopLevel(b))
        if (t.type == "mdat") media.push_back(Bytes(b.begin() + t.start + 8, b.begin() + t.start + t.size));
    return media;
}

// Every absolute position of the file points where it should: the chunk
// offset at the first mdat's payload, each base data offset at the payload
// of the mdat after its moof, each tfra entry at a moof.
void ExpectPositionsHold(const Bytes& b) {
    std::vector<Top> top = TopLevel(b);
    std::vector<uint64_t> moofs, payloads;
    for (size_t i = 0; i < top.size(); ++i) {
        if (top[i].type == "moof") moofs.push_back(top[i].start);
        if (top[i].type == "mdat") payloads.push_back(top[i].start + 8);
    }
    ASSERT_EQ(moofs.size(), 2u) << Layout(b);
    ASSERT_EQ(payloads.size(), 3u) << Layout(b);
    std::string s(b.begin(), b.end());
    size_t stco = s.find("stco");
    ASSERT_NE(stco, std::string::npos);
    EXPECT_EQ(Get(b, stco + 12, 4), payloads[0]);
    for (size_t f = 0; f < 2; ++f) {
        size_t tfhd = s.find("tfhd", moofs[f]);
        ASSERT_NE(tfhd, std::string::npos);
        EXPECT_EQ(Get(b, tfhd + 12, 8), payloads[f + 1]) << f;
    }
    size_t tfra = s.find("tfra");
    ASSERT_NE(tfra, std::string::npos);
    for (size_t f = 0; f < 2; ++f) EXPECT_EQ(Get(b, tfra + 20 + f * 19 + 8, 8), moofs[f]) << f;
}

bool TemporaryLeft(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d))
        if (std::strstr(e->d_name, ".velmor-")) found = true;
    closedir(d);
    return found;
}

class FragmentSave : public ::testing::Test {
protected:
    test::TempDir dir;
    int serial = 0;
    Bytes picture = Payload(20000, 9);

    std::string Put(const Bytes& b) { return dir.Write("f" + std::to_string(serial++) + ".m4a", b); }

    // WriteM4A, a new title and the picture, then CloseM4A with the harness
    // armed; the handle when the close failed (still open), else null.
    void* Save(const std::string& path, const std::function<void(FaultHarness&)>& arm,
               bool* closed, std::vector<FaultHarness::Event>* events = nullptr,
               bool withPicture = true) {
        std::u16string wide = test::Utf16(path);
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        *closed = false;
        if (!WriteM4A(&info)) {
            ADD_FAILURE() << "WriteM4A failed: " << Layout(test::ReadFile(path));
            return nullptr;
        }
        M4AFile& f = *static_cast<M4AFile*>(info.handle);
        EXPECT_TRUE(SetTextTag(f, 13, "a new title"));
        if (withPicture) EXPECT_TRUE(SetCoverArt(f, 200, uint32_t(picture.size()), picture.data()));
        FaultHarness h;
        h.SkipSystemSyncs(true);
        if (arm) arm(h);
        *closed = CloseM4A(info.handle);
        if (events) *events = h.events();
        return *closed ? nullptr : info.handle;
    }
};

TEST_F(FragmentSave, ARewriteMovesEveryPositionKeepsTheMediaAndLeavesRoomForTheNextSave) {
    Bytes original = FragmentedFile(0);
    std::string path = Put(original);
    bool closed = false;
    Save(path, nullptr, &closed);
    ASSERT_TRUE(closed);
    Bytes saved = test::ReadFile(path);
    std::vector<Top> top = TopLevel(saved);
    ASSERT_GE(top.size(), 4u);
    EXPECT_EQ(top[1].type, "moov");
    EXPECT_EQ(top[2].type, "free") << Layout(saved);
    EXPECT_GE(top[2].size, kFragmentPadding);
    EXPECT_EQ(Media(saved), Media(original));
    ExpectPositionsHold(saved);
    EXPECT_FALSE(TemporaryLeft(dir.path()));
    // The record says the new tags.
    std::u16string wide = test::Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(ReadM4A(&info));
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(GetTextTag(*static_cast<M4AFile*>(info.handle), 13, &text, &length));
    EXPECT_EQ(std::string(text, length), "a new title");
    platform::HeapRelease(text);
    EXPECT_EQ(CountCoverArt(*static_cast<M4AFile*>(info.handle)), 1u);
    EXPECT_TRUE(CloseM4A(info.handle));

    // The next save fits into the padding: in place, the file keeps its
    // size and everything after the free atom stays where it is.
    bool again = false;
    Save(path, nullptr, &again, nullptr, false);
    ASSERT_TRUE(again);
    Bytes second = test::ReadFile(path);
    EXPECT_EQ(second.size(), saved.size()) << Layout(second);
    std::vector<Top> now = TopLevel(second);
    ASSERT_GE(now.size(), 4u);
    EXPECT_EQ(now[3].start, top[3].start) << Layout(second);
    EXPECT_EQ(Bytes(second.begin() + top[3].start, second.end()),
              Bytes(saved.begin() + top[3].start, saved.end()));
    ExpectPositionsHold(second);
}

TEST_F(FragmentSave, ASaveThatFitsBeforeTheFragmentsIsMadeInPlace) {
    Bytes original = FragmentedFile(40000);
    std::string path = Put(original);
    bool closed = false;
    Save(path, nullptr, &closed);
    ASSERT_TRUE(closed);
    Bytes saved = test::ReadFile(path);
    EXPECT_EQ(saved.size(), original.size()) << Layout(saved);
    EXPECT_EQ(Media(saved), Media(original));
    // Nothing moved: the positions are the old file's.
    ExpectPositionsHold(saved);
    std::vector<Top> before = TopLevel(original), after = TopLevel(saved);
    ASSERT_EQ(before.back().type, "mfra");
    EXPECT_EQ(after.back().start, before.back().start);
}

TEST_F(FragmentSave, EveryStopLeavesTheOldFileOrTheNewOneWhole) {
    Bytes original = FragmentedFile(0);
    std::string path = Put(original);
    bool closed = false;
    std::vector<FaultHarness::Event> record;
    uint64_t folderSyncs = platform::FolderSyncCount();
    Save(path, nullptr, &closed, &record);
    ASSERT_TRUE(closed);
    // The rename itself is made durable: by a sync of the folder on POSIX
    // systems (on Windows the rename is written through).
#ifndef _WIN32
    EXPECT_GT(platform::FolderSyncCount(), folderSyncs);
#else
    (void)folderSyncs;
#endif
    Bytes saved = WithoutTime(test::ReadFile(path));
    uint32_t writes = 0, syncs = 0, renames = 0;
    size_t lastWrite = 0, lastSync = 0, rename = 0;
    for (size_t i = 0; i < record.size(); ++i) {
        const FaultHarness::Event& e = record[i];
        if (e.kind == FaultHarness::kWrite) ++writes, lastWrite = i;
        if (e.kind == FaultHarness::kSync) ++syncs, lastSync = i;
        if (e.kind == FaultHarness::kRename) ++renames, rename = i;
    }
    ASSERT_EQ(renames, 1u);
    // The new file is on disk before its name replaces the old one, and
    // nothing is written after: a power cut finds the old file or the new
    // one, whole.
    EXPECT_LT(lastWrite, rename);
    bool syncedBefore = false;
    for (size_t i = lastWrite; i < rename; ++i) syncedBefore |= record[i].kind == FaultHarness::kSync;
    EXPECT_TRUE(syncedBefore);
    EXPECT_LT(lastSync, record.size());

    auto stopped = [&](const std::string& what, const std::function<void(FaultHarness&)>& arm) {
        SCOPED_TRACE(what);
        std::string p = Put(original);
        bool ok = false;
        void* handle = Save(p, arm, &ok);
        Bytes state = test::ReadFile(p);
        bool old = state == original;
        EXPECT_TRUE(old || WithoutTime(state) == saved) << Layout(state);
        EXPECT_FALSE(TemporaryLeft(dir.path()));
        if (handle) {
            // The handle, still open, finishes the save.
            FaultHarness quick;
            quick.SkipSystemSyncs(true);
            EXPECT_TRUE(CloseM4A(handle)) << "the second close failed";
            EXPECT_EQ(WithoutTime(test::ReadFile(p)), saved);
            EXPECT_FALSE(TemporaryLeft(dir.path()));
        }
    };
    for (uint32_t k = 1; k <= writes; ++k)
        stopped("stopped before write " + std::to_string(k),
                [k](FaultHarness& h) { h.StopBeforeWrite(k); });
    for (uint32_t k = 1; k <= syncs; ++k)
        stopped("stopped before sync " + std::to_string(k),
                [k](FaultHarness& h) { h.StopBeforeSync(k); });
    stopped("stopped before the rename", [](FaultHarness& h) { h.StopBeforeRename(1); });
    {
        // Before the rename the path is found to name another file: that
        // file stays, the close says the change is not there, and the
        // handle writes nothing more.
        SCOPED_TRACE("the identity check before the rename fails");
        std::string p = Put(original);
        bool ok = true;
        void* handle = Save(p, [](FaultHarness& h) { h.FailIdentityCheck(1); }, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(test::ReadFile(p), original);
        EXPECT_FALSE(TemporaryLeft(dir.path()));
        if (handle) {
            EXPECT_FALSE(CloseM4A(handle));
            EXPECT_EQ(test::ReadFile(p), original);
        }
    }
}

// What still cannot be saved is refused before anything is written.
TEST_F(FragmentSave, FragmentsBeforeTheMovieOrPositionsWithoutAPlaceAreRefusedWith10) {
    Bytes file = FragmentedFile(0);
    std::vector<Top> top = TopLevel(file);
    ASSERT_EQ(top[1].type, "moov");
    // A fragment before the movie atom: moof moved in front.
    Bytes moof = Moof(9, 0x18, 0, 1, 0).Serialize();
    Bytes before = Cat({Bytes(file.begin(), file.begin() + top[1].start), moof,
                        Bytes(file.begin() + top[1].start, file.end())});
    // A base data offset pointing into the movie atom.
    Bytes into = file;
    std::string s(into.begin(), into.end());
    size_t tfhd = s.find("tfhd");
    ASSERT_NE(tfhd, std::string::npos);
    for (int i = 0; i < 8; ++i) into[tfhd + 12 + i] = U64(top[1].start + 20)[i];
    for (const Bytes& b : {before, into}) {
        std::string path = Put(b);
        std::u16string wide = test::Utf16(path);
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        EXPECT_FALSE(WriteM4A(&info));
        EXPECT_EQ(info.channels, kStatusFragmentsFollow);
        EXPECT_EQ(test::ReadFile(path), b);
    }
}

}  // namespace
}  // namespace velmor
