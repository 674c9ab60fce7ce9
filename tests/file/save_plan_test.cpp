// The save planner without files: the placement policy, the padding rule,
// the room a movie atom coming back before the media must keep, and every
// state each plan passes through. A plan is run on bytes in memory; after
// every step, after every write cut short and after a power cut that keeps
// any subset of the writes since the last sync, the file must be readable
// with one complete movie atom first (the old or the new one), every other
// atom where it was, and a state a later save takes up again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/save_plan.h"
#include "support/top_level.h"

namespace velmor {
namespace {

using namespace saveplan;
typedef std::vector<uint8_t> Bytes;

using test::Part;
using test::TopBox;
typedef TopBox Box;

void Put32(Bytes& b, uint64_t at, uint64_t v) { test::Put32At(b, at, v); }
Bytes Make(const std::vector<Part>& parts) { return test::MakeTopLevel(parts); }
std::vector<Box> Walk(const Bytes& b, uint64_t* rest) { return test::WalkTopLevel(b, rest); }
bool IsRemnant(const std::string& t) { return test::IsSwitchRemnant(t); }
bool Marked(const Bytes& b, const Box& x) { return test::MarkedAtom(b, x); }

struct Scanned {
    std::vector<Box> boxes;
    std::vector<TopAtom> atoms;
    Layout layout;
    uint32_t movies = 0;
    bool marks = false;
};

Scanned Scan(const Bytes& b) {
    Scanned s;
    uint64_t rest = 0;
    s.boxes = Walk(b, &rest);
    for (const Box& x : s.boxes)
        if ((x.type == "moov" || IsRemnant(x.type)) && Marked(b, x)) s.marks = true;
    int live = -1;
    uint64_t media = b.size(), endStart = 0;
    for (size_t i = 0; i < s.boxes.size(); ++i) {
        const Box& x = s.boxes[i];
        AtomKind kind = kContent;
        if (x.type == "moov") kind = kMovie;
        else if (x.type == "free" || x.type == "skip" || x.type == std::string(4, '\0') ||
                 (IsRemnant(x.type) && s.marks))
            kind = kFree;
        if (kind == kMovie && live < 0) live = int(i);
        if (kind == kMovie) ++s.movies;
        if (x.type == "mdat" && x.size > x.header && media == b.size()) media = x.start;
        if (kind != kFree) endStart = x.start + x.size;
        s.atoms.push_back({x.start, x.size, kind, x.header == 8});
    }
    s.layout.atoms = s.atoms.data();
    s.layout.count = uint32_t(s.atoms.size());
    s.layout.live = live < 0 ? s.layout.count : uint32_t(live);
    s.layout.fileSize = b.size();
    s.layout.firstMedia = media;
    s.layout.endStart = endStart;
    return s;
}

// ------------------------------------------------------------ running plans

// The new movie atom's children: one atom of `n` bytes.
Bytes NewChildren(uint64_t n, uint8_t seed) {
    Bytes c(n);
    for (uint64_t i = 0; i < n; ++i) c[i] = uint8_t(i * 29 + seed);
    Put32(c, 0, n);
    std::memcpy(&c[4], "trak", 4);
    return c;
}

// The bytes the executor writes for a movie atom, its three parts in a row
// (WriteLength bytes into `out`).
void BuildMovie(const Plan& plan, const char* type, const uint8_t* children,
                uint64_t childrenLength, uint8_t* out) {
    MovieHead(plan, type, out);
    if (childrenLength) std::memcpy(out + kHead, children, size_t(childrenLength));
    MovieTail(plan, out + kHead + childrenLength);
}

// One write of a plan, in the order its bytes reach the file.
struct Write {
    uint64_t at;
    Bytes bytes;
    std::vector<uint64_t> order;  // offsets into bytes, in the order written
};

Write MovieWrite(const Plan& plan, const Step& s, const Bytes& children) {
    Write w;
    w.at = s.at;
    w.bytes.resize(WriteLength(plan));
    BuildMovie(plan, s.type, children.data(), children.size(), w.bytes.data());
    for (uint64_t i = s.headerLast ? 8 : 0; i < w.bytes.size(); ++i) w.order.push_back(i);
    if (s.headerLast && !s.noHeader)
        for (uint64_t i = 0; i < 8; ++i) w.order.push_back(i);
    return w;
}

void Apply(Bytes& b, const Write& w, size_t count) {
    for (size_t k = 0; k < count && k < w.order.size(); ++k) {
        uint64_t i = w.order[k];
        if (w.at + i >= b.size()) b.resize(w.at + i + 1, 0);
        b[w.at + i] = w.bytes[i];
    }
}

// A step as an operation on the bytes: a write (the header's type for a
// switch) or a cut of the size.
struct Op {
    bool truncate = false;
    uint64_t size = 0;
    Write write;
};

std::vector<std::vector<Op>> Segments(const Bytes& file, const Plan& plan, const Bytes& children) {
    std::vector<std::vector<Op>> segments(1);
    for (uint32_t k = 0; k < plan.stepCount; ++k) {
        const Step& s = plan.steps[k];
        Op op;
        switch (s.op) {
        case kSync:
            segments.emplace_back();
            continue;
        case kTruncate:
            op.truncate = true;
            op.size = s.at;
            break;
        case kWriteMovie:
            op.write = MovieWrite(plan, s, children);
            break;
        case kSetType:
            op.write.at = s.at + 4;
            op.write.bytes.assign(s.type, s.type + 4);
            op.write.order = {0, 1, 2, 3};
            break;
        case kWriteFree:
        case kSetHeader:
            op.write.at = s.at;
            op.write.bytes.assign(8, 0);
            Put32(op.write.bytes, 0, s.length);
            std::memcpy(&op.write.bytes[4], s.type, 4);
            op.write.order = {0, 1, 2, 3, 4, 5, 6, 7};
            break;
        }
        segments.back().push_back(op);
    }
    (void)file;
    return segments;
}

void Run(Bytes& b, const Op& op, size_t count = SIZE_MAX) {
    if (op.truncate)
        b.resize(op.size);
    else
        Apply(b, op.write, count);
}

// What a later save does first: a second movie atom that a save left (a
// mark shows one was at work) becomes free space.
void Recover(Bytes& b) {
    Scanned s = Scan(b);
    if (s.movies < 2 || !s.marks) return;
    int seen = 0;
    for (const Box& x : s.boxes)
        if (x.type == "moov" && seen++ == 1) std::memcpy(&b[x.start + 4], "free", 4);
}

struct Expect {
    Bytes oldMovie;
    Bytes newMovie;  // up to the padding's payload
    uint64_t newSize;
    std::vector<Box> content;  // with their bytes in `original`
    Bytes original;
};

// The checks of one state; `where` names it.
void CheckState(const Bytes& b, const Expect& e, const std::string& where, bool resave,
                const Bytes& children);

// The new movie atom of a plan as readers find it: up to its padding's
// payload (which keeps whatever the place held).
Bytes NewMovie(const Plan& plan, const Bytes& children);

void CheckResave(const Bytes& state, const Expect& e, const std::string& where,
                 const Bytes& children) {
    Bytes b = state;
    Recover(b);
    Scanned s = Scan(b);
    ASSERT_EQ(s.movies, 1u) << where << ": a later save finds one movie atom";
    Plan plan;
    ASSERT_TRUE(MakePlan(s.layout, 8 + kMarkSize + children.size(), &plan)) << where;
    for (const auto& seg : Segments(b, plan, children))
        for (const Op& op : seg) Run(b, op);
    Expect again = e;
    again.newMovie = NewMovie(plan, children);
    again.newSize = plan.size;
    again.oldMovie.clear();
    Scanned after = Scan(b);
    ASSERT_EQ(after.movies, 1u) << where << ": after the later save";
    CheckState(b, again, where + ", saved again", false, children);
}

void CheckState(const Bytes& b, const Expect& e, const std::string& where, bool resave,
                const Bytes& children) {
    uint64_t rest = 0;
    std::vector<Box> boxes = Walk(b, &rest);
    // Every atom holding content where it was, with its bytes, and reached
    // by the walk from the start.
    for (const Box& c : e.content) {
        bool found = false;
        for (const Box& x : boxes) found |= x.start == c.start && x.size == c.size;
        ASSERT_TRUE(found) << where << ": the " << c.type << " at " << c.start << " is reached";
        ASSERT_TRUE(std::equal(e.original.begin() + c.start, e.original.begin() + c.start + c.size,
                               b.begin() + c.start))
            << where << ": the " << c.type << " at " << c.start << " is unchanged";
    }
    // No movie atom runs past the end of the file: some readers refuse the
    // whole file for one (a stop in the middle of a write past the end).
    if (b.size() - rest >= 8)
        ASSERT_NE(std::string(b.begin() + rest + 4, b.begin() + rest + 8), "moov")
            << where << ": a movie atom cut off at " << rest;
    const Box* first = nullptr;
    uint32_t movies = 0;
    bool marks = false;
    for (const Box& x : boxes) {
        if (x.type != "moov") continue;
        if (!first) first = &x;
        ++movies;
        marks |= Marked(b, x);
    }
    ASSERT_TRUE(first) << where << ": a movie atom";
    Bytes found(b.begin() + first->start, b.begin() + first->start + first->size);
    bool isOld = found == e.oldMovie;
    bool isNew = first->size == e.newSize &&
                 std::equal(e.newMovie.begin(), e.newMovie.end(), found.begin());
    ASSERT_TRUE(isOld || isNew) << where << ": the first movie atom is the old or the new one";
    ASSERT_LE(movies, 2u) << where;
    if (movies == 2) ASSERT_TRUE(marks) << where << ": a second movie atom carries the mark";
    if (resave) CheckResave(b, e, where, children);
}

Bytes NewMovie(const Plan& plan, const Bytes& children) {
    Bytes m(WriteLength(plan));
    BuildMovie(plan, "moov", children.data(), children.size(), m.data());
    m.resize(plan.size - plan.padding);
    return m;
}

// Runs the plan on `file` with every stop, cut and power cut; returns the
// file as the whole plan leaves it.
Bytes RunEveryFault(const Bytes& file, const Plan& plan, const Bytes& children) {
    Scanned before = Scan(file);
    Expect e;
    e.original = file;
    const TopAtom& live = before.atoms[before.layout.live];
    e.oldMovie.assign(file.begin() + live.start, file.begin() + live.start + live.size);
    e.newMovie = NewMovie(plan, children);
    e.newSize = plan.size;
    for (const Box& x : before.boxes)
        if (x.type != "moov" && x.type != "free" && x.type != "skip") e.content.push_back(x);

    std::vector<std::vector<Op>> segments = Segments(file, plan, children);
    Bytes synced = file;
    for (size_t g = 0; g < segments.size(); ++g) {
        const std::vector<Op>& seg = segments[g];
        Bytes now = synced;
        for (size_t k = 0; k <= seg.size(); ++k) {
            std::string at = "segment " + std::to_string(g) + ", step " + std::to_string(k);
            // A stop before this step.
            CheckState(now, e, at + ": stopped", true, children);
            // A power cut: the synced state and any subset of the writes so far.
            for (uint32_t mask = 0; mask < (1u << k); ++mask) {
                Bytes cut = synced;
                for (size_t j = 0; j < k; ++j)
                    if (mask & (1u << j)) Run(cut, seg[j]);
                CheckState(cut, e, at + ": power cut, writes " + std::to_string(mask), true,
                           children);
            }
            if (k == seg.size()) break;
            // The step's write cut short after each of its first bytes and
            // at a few later places.
            const Op& op = seg[k];
            if (!op.truncate) {
                std::vector<size_t> cuts;
                size_t n = op.write.order.size();
                for (size_t c = 1; c < n && c <= 48; ++c) cuts.push_back(c);
                for (size_t c : {n / 2, n - 9, n - 8, n - 1})
                    if (c > 48 && c < n) cuts.push_back(c);
                for (size_t c : cuts) {
                    Bytes part = now;
                    Run(part, op, c);
                    CheckState(part, e, at + ": write cut after " + std::to_string(c), true,
                               children);
                }
            }
            Run(now, op);
        }
        synced = now;
    }
    CheckState(synced, e, "done", false, children);
    return synced;
}

bool WritesInto(const Plan& plan, uint64_t from, uint64_t to) {
    for (uint32_t k = 0; k < plan.stepCount; ++k) {
        const Step& s = plan.steps[k];
        if (s.op == kWriteMovie && s.at < to && from < s.at + WriteLength(plan)) return true;
        if (s.op == kTruncate && s.at < to) return true;
    }
    return false;
}

uint32_t MovieWrites(const Plan& plan) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < plan.stepCount; ++k) n += plan.steps[k].op == kWriteMovie;
    return n;
}

// ------------------------------------------------------------ the policy

const uint64_t kChildren = 600;  // the new movie atom: 8 + 24 + 600 bytes
const uint64_t kCore = 8 + kMarkSize + kChildren;

struct Case {
    const char* name;
    std::vector<Part> parts;
    Place place;
    uint64_t at;        // where the new movie atom goes
    uint64_t size;      // its size
    bool fastStart;
    uint32_t syncs;
};

TEST(SavePlan, PlacesTheMovieAtomByThePolicyAndEveryStateStaysReadable) {
    const uint64_t ftyp = 24, mdat = 5000, moov = 700;
    const Case cases[] = {
        {"behind the media, no free space: the end",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"moov", moov}}, kEnd, ftyp + mdat + moov,
         kCore + kEndPadding, false, 2},
        {"behind the media, room and slack before it: fast start comes back, the free atom split "
         "so that the rest takes the next save",
         {{"ftyp", ftyp}, {"free", kCore + 4096}, {"mdat", mdat}, {"moov", moov}}, kFront, ftyp,
         0x0678, true, 2},
        {"behind the media, room but less than 4 KiB to grow before it: not there",
         {{"ftyp", ftyp}, {"free", kCore + 4000}, {"mdat", mdat}, {"moov", moov}}, kEnd,
         ftyp + kCore + 4000 + mdat + moov, kCore + kEndPadding, false, 2},
        {"behind the media, a free atom between media and movie atom",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"free", kCore + 100}, {"moov", moov}}, kBefore,
         ftyp + mdat, kCore + 100, false, 2},
        {"behind the media, room after it at the end",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"moov", moov}, {"free", kCore + 50}}, kAfter,
         ftyp + mdat + moov, kCore + 50, false, 2},
        {"behind the media, too little room after it: cut off, then the end",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"moov", moov}, {"free", 100}}, kEnd,
         ftyp + mdat + moov, kCore + kEndPadding, false, 3},
        {"fast start with ffmpeg's 8-byte free atom: the end",
         {{"ftyp", ftyp}, {"moov", moov}, {"free", 8}, {"mdat", mdat}}, kEnd,
         ftyp + moov + 8 + mdat, kCore + kEndPadding, false, 2},
        {"fast start, room after the movie atom: fast start stays",
         {{"ftyp", ftyp}, {"moov", moov}, {"free", 2 * kCore}, {"mdat", mdat}}, kAfter, ftyp + moov,
         2 * kCore, true, 2},
        {"fast start, room for two after the movie atom: split",
         {{"ftyp", ftyp}, {"moov", moov}, {"free", 20000}, {"mdat", mdat}}, kAfter, ftyp + moov,
         0x0720, true, 3},
        {"fast start, room for two behind the media: not split",
         {{"ftyp", ftyp}, {"moov", moov}, {"mdat", mdat}, {"free", 20000}}, kAfter,
         ftyp + moov + mdat, 20000, false, 2},
        {"fast start, room before the movie atom: taken first",
         {{"ftyp", ftyp}, {"free", kCore + 8}, {"moov", moov}, {"free", 2 * kCore}, {"mdat", mdat}},
         kBefore, ftyp, kCore + 8, true, 2},
        {"fast start, room only behind the media: taken, fast start lost",
         {{"ftyp", ftyp}, {"moov", moov}, {"mdat", mdat}, {"free", kCore}, {"uuid", 40}}, kAfter,
         ftyp + moov + mdat, kCore, false, 2},
        {"an exact fit: no padding",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"free", kCore}, {"moov", moov}}, kBefore, ftyp + mdat,
         kCore, false, 2},
        {"padding of fewer than 8 bytes is no place",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"free", kCore + 7}, {"moov", moov}}, kEnd,
         ftyp + mdat + kCore + 7 + moov, kCore + kEndPadding, false, 2},
        {"padding of 8 bytes is",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"free", kCore + 8}, {"moov", moov}}, kBefore,
         ftyp + mdat, kCore + 8, false, 2},
        {"a free atom with a 16-byte header is not taken",
         {{"ftyp", ftyp}, {"mdat", mdat}, {"free", 2 * kCore, true}, {"moov", moov}}, kEnd,
         ftyp + mdat + 2 * kCore + moov, kCore + kEndPadding, false, 2},
        {"after the movie atom where the mark would not share the header's page",
         {{"ftyp", 4080}, {"mdat", mdat}, {"moov", kPage * 3 - 4080 - mdat - 8},
          {"free", 2 * kCore}},
         kAfter, 3 * kPage - 8, 2 * kCore, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Make(c.parts);
        Scanned s = Scan(file);
        Plan plan;
        ASSERT_TRUE(MakePlan(s.layout, kCore, &plan));
        EXPECT_EQ(plan.place, c.place);
        EXPECT_EQ(plan.at, c.at);
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.padding, c.size - kCore);
        EXPECT_EQ(plan.fastStart, c.fastStart);
        EXPECT_EQ(plan.syncs, c.syncs);
        EXPECT_EQ(MovieWrites(plan), 1u) << "the movie atom is written once";
        // The place of the live movie atom: its type alone changes.
        const TopAtom& live = s.atoms[s.layout.live];
        EXPECT_FALSE(WritesInto(plan, live.start, live.start + live.size));
        Bytes children = NewChildren(kChildren, 3);
        Bytes done = RunEveryFault(file, plan, children);
        Scanned after = Scan(done);
        ASSERT_EQ(after.movies, 1u);
        EXPECT_EQ(after.atoms[after.layout.live].start, c.at);
        Bytes old(file.begin() + live.start, file.begin() + live.start + live.size);
        EXPECT_TRUE(std::equal(old.begin() + 8, old.end(), done.begin() + live.start + 8))
            << "the old movie atom's bytes stay for readers that began before the save";
    }
}

// Where fragments follow the movie atom, nothing goes at or after the first
// of them: a free atom before it is taken, else the plan says there is no
// room (the file is then written anew), and writes nothing.
TEST(SavePlan, FragmentsFenceOffEverythingFromTheFirstOfThem) {
    const uint64_t ftyp = 24, moov = 700;
    struct FenceCase {
        const char* name;
        std::vector<Part> parts;
        bool noRoom;
        uint64_t at;
    };
    const FenceCase cases[] = {
        {"room after the movie atom, before the first fragment",
         {{"ftyp", ftyp}, {"moov", moov}, {"free", 2 * kCore}, {"moof", 100}, {"mdat", 5000}},
         false, ftyp + moov},
        {"no free space before the first fragment: no room, nothing at the end",
         {{"ftyp", ftyp}, {"moov", moov}, {"moof", 100}, {"mdat", 5000}}, true, 0},
        {"room only behind the first fragment: not taken",
         {{"ftyp", ftyp}, {"moov", moov}, {"free", 8}, {"moof", 100}, {"mdat", 5000},
          {"free", 2 * kCore}},
         true, 0},
        {"room in media before the first fragment",
         {{"ftyp", ftyp}, {"moov", moov}, {"mdat", 5000}, {"free", 2 * kCore}, {"moof", 100},
          {"mdat", 5000}},
         false, ftyp + moov + 5000},
    };
    for (const FenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Make(c.parts);
        Scanned s = Scan(file);
        for (const TopAtom& a : s.atoms)
            if (std::memcmp(&file[a.start + 4], "moof", 4) == 0 && s.layout.fence == UINT64_MAX)
                s.layout.fence = a.start;
        Plan plan;
        ASSERT_TRUE(MakePlan(s.layout, kCore, &plan));
        EXPECT_EQ(plan.noRoom, c.noRoom);
        if (c.noRoom) {
            EXPECT_EQ(plan.stepCount, 0u);
            continue;
        }
        EXPECT_EQ(plan.at, c.at);
        EXPECT_LE(plan.at + plan.size + plan.rest, s.layout.fence);
        Bytes done = RunEveryFault(file, plan, NewChildren(kChildren, 5));
        EXPECT_EQ(Scan(done).movies, 1u);
    }
}

// Repeated saves alternate between two places: none writes where the movie
// atom was live when it began, and the file stops growing.
TEST(SavePlan, RepeatedSavesAlternateBetweenTwoPlaces) {
    struct Start {
        const char* name;
        std::vector<Part> parts;
    };
    const Start starts[] = {
        {"movie atom at the end", {{"ftyp", 24}, {"mdat", 5000}, {"moov", 700}}},
        {"fast start with room", {{"ftyp", 24}, {"moov", 700}, {"free", 6000}, {"mdat", 5000}}},
    };
    for (const Start& st : starts) {
        SCOPED_TRACE(st.name);
        Bytes file = Make(st.parts);
        std::vector<uint64_t> places;
        std::vector<uint64_t> sizes;
        for (int save = 0; save < 6; ++save) {
            Scanned s = Scan(file);
            ASSERT_EQ(s.movies, 1u);
            const TopAtom& live = s.atoms[s.layout.live];
            Bytes children = NewChildren(kChildren + 3 * save, uint8_t(save));
            Plan plan;
            ASSERT_TRUE(MakePlan(s.layout, 8 + kMarkSize + children.size(), &plan));
            EXPECT_FALSE(WritesInto(plan, live.start, live.start + live.size)) << "save " << save;
            // A split (the first save into room for two) syncs three times.
            EXPECT_LE(plan.syncs, save < 2 ? 3u : 2u) << "save " << save;
            file = RunEveryFault(file, plan, children);
            places.push_back(plan.at);
            sizes.push_back(file.size());
        }
        for (size_t k = 2; k < places.size(); ++k) {
            EXPECT_EQ(places[k], places[k - 2]) << "save " << k << " reuses the place of save " << k - 2;
            EXPECT_EQ(sizes[k], sizes[k - 1]) << "save " << k << " leaves the size";
        }
    }
}

TEST(SavePlan, ASplitChangesOneByteOfTheSize) {
    struct Case {
        uint64_t room, least, most, size;
    } cases[] = {
        {0x2278, 0x0600, 0x1C00, 0x0678},  // the second byte
        {0x2278, 0x2201, 0x2270, 0x2201},  // the lowest byte
        {0x12345678, 0x1000, 0x12000000, 0x00345678},  // the highest byte
        {0x12345678, 0x12340000, 0x12340000, 0},  // two bytes would change
        {0x2278, 0x3000, 0x4000, 0},  // beyond the room
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitSize(c.room, c.least, c.most), c.size) << std::hex << c.room << " " << c.least;
    }
}

TEST(SavePlan, ChildrenLeaveOutWhatAnEarlierSaveAdded) {
    Bytes children = NewChildren(100, 9);
    Layout none;
    Plan plan;
    plan.place = kEnd;
    plan.at = 4096;
    plan.size = 8 + kMarkSize + 100 + 64;
    plan.padding = 64;
    Bytes movie(WriteLength(plan));
    BuildMovie(plan, "moov", children.data(), children.size(), movie.data());
    uint64_t from = 0, to = 0;
    ASSERT_TRUE(Children(movie.data(), movie.size(), &from, &to));
    EXPECT_EQ(from, 8 + kMarkSize);
    EXPECT_EQ(to, 8 + kMarkSize + 100);
    // A free atom between children stays; one that breaks the children's
    // sizes is refused.
    Bytes inner = Make({{"moov", 8}, {"free", 16}, {"trak", 20}});
    Put32(inner, 0, inner.size());
    ASSERT_TRUE(Children(inner.data(), inner.size(), &from, &to));
    EXPECT_EQ(from, 8u);
    EXPECT_EQ(to, inner.size());
    Put32(inner, 8, 17);
    EXPECT_FALSE(Children(inner.data(), inner.size(), &from, &to));
    (void)none;
}

}  // namespace
}  // namespace velmor
