// The save executor on real files under the fault harness, one layout for
// each kind of plan the planner makes: stopped before every write, sync and
// size change, every write cut short, and power cuts that keep any subset of
// the pages written since the last sync. Every state holds one complete
// movie atom first (the old or the new one) and every other atom where it
// was, a reader that found the movie atom before the fault reads it
// unchanged after it, and a later save takes every state up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file/save_exec.h"
#include "foundation/error.h"
#include "foundation/platform.h"
#include "support/fault_harness.h"
#include "support/mp4_builder.h"
#include "support/top_level.h"

namespace velmor {
namespace {

using namespace saveplan;
using test::Bytes;
using test::FaultHarness;
using test::Part;
using test::TopBox;

// The movie atom a save hands over: a header and two children.
Bytes NewMovie(uint64_t childBytes) {
    Bytes m(8 + 108 + childBytes);
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 31 + 5);
    test::Put32At(m, 0, m.size());
    std::memcpy(&m[4], "moov", 4);
    test::Put32At(m, 8, 108);
    std::memcpy(&m[12], "mvhd", 4);
    test::Put32At(m, 116, childBytes);
    std::memcpy(&m[120], "trak", 4);
    return m;
}

class SaveExec : public ::testing::Test {
protected:
    test::TempDir dir;
    int serial = 0;

    std::string Put(const Bytes& b) { return dir.Write("e" + std::to_string(serial++), b); }

    // Runs the executor on the file; false when it raised.
    bool Save(const std::string& path, const Bytes& movie, Plan* plan = nullptr) {
        std::u16string wide = test::Utf16(path);
        platform::File* f = platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), "rb+");
        if (!f) return false;
        M4AStream stream(f);
        bool ok = true;
        try {
            SaveMovieAtom(stream, movie.data(), movie.size(), plan);
        } catch (M4AError* e) {
            M4AError::Release(e);
            stream.Discard();
            ok = false;
        }
        return stream.Close() && ok;
    }
};

struct Expect {
    Bytes original;
    bool mediaSizeSet = false;  // the media's size field (0 before) may be set
    std::vector<TopBox> content;
    Bytes oldMovie;
    Bytes newHead;  // the new movie atom up to its padding's payload
    uint64_t newSize = 0;
};

// "old", "new", or what is wrong.
std::string Classify(const Bytes& b, const Expect& e) {
    uint64_t rest = 0;
    std::vector<TopBox> boxes = test::WalkTopLevel(b, &rest);
    for (const TopBox& c : e.content) {
        bool found = false;
        for (const TopBox& x : boxes) found |= x.start == c.start && x.size == c.size;
        uint64_t from = c.start + (e.mediaSizeSet && c.type == "mdat" ? 4 : 0);
        if (!found || b.size() < c.start + c.size ||
            !std::equal(e.original.begin() + from, e.original.begin() + c.start + c.size,
                        b.begin() + from))
            return "the " + c.type + " at " + std::to_string(c.start) + " is lost or changed";
    }
    int movies = 0;
    bool marks = false;
    const TopBox* first = nullptr;
    for (const TopBox& x : boxes) {
        if (x.type != "moov") continue;
        if (!first) first = &x;
        ++movies;
        marks |= test::MarkedAtom(b, x);
    }
    if (!first) return "no movie atom";
    if (movies > 2 || (movies == 2 && !marks)) return "a second movie atom without the mark";
    Bytes found(b.begin() + first->start, b.begin() + first->start + first->size);
    if (found == e.oldMovie) return "old";
    if (first->size == e.newSize && std::equal(e.newHead.begin(), e.newHead.end(), found.begin()))
        return "new";
    return "another movie atom at " + std::to_string(first->start);
}

struct Case {
    const char* name;
    std::vector<Part> parts;
    Place place;
    uint32_t syncs;
    bool mediaToTheEnd;  // the mdat's size field is 0
};

TEST_F(SaveExec, EveryPlanUnderEveryFault) {
    const uint64_t kChild = 700;
    const uint64_t core = kHead + 108 + kChild;
    const Case cases[] = {
        {"the end", {{"ftyp", 24}, {"mdat", 5000}, {"moov", 900}}, kEnd, 2, false},
        {"the end, media running to the end", {{"ftyp", 24}, {"moov", 900}, {"mdat", 5000}}, kEnd,
         3, true},
        {"the end, free space there cut off first",
         {{"ftyp", 24}, {"mdat", 5000}, {"moov", 900}, {"free", 100}}, kEnd, 3, false},
        {"before the media, the free atom split",
         {{"ftyp", 24}, {"free", core + 5000}, {"mdat", 5000}, {"moov", 900}}, kFront, 2, false},
        {"after the live one, the free atom split",
         {{"ftyp", 24}, {"moov", 900}, {"free", 20000}, {"mdat", 5000}}, kAfter, 3, false},
        {"before the live one", {{"ftyp", 24}, {"mdat", 5000}, {"free", core}, {"moov", 900}},
         kBefore, 2, false},
        {"after the live one", {{"ftyp", 24}, {"moov", 900}, {"free", core + 64}, {"mdat", 5000}},
         kAfter, 2, false},
        {"after the live one, the mark on another page than the header",
         {{"ftyp", 4080}, {"mdat", 5000}, {"moov", 3 * 4096 - 4080 - 5000 - 8},
          {"free", core + 16}},
         kAfter, 3, false},
    };
    Bytes movie = NewMovie(kChild);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = test::MakeTopLevel(c.parts);
        uint64_t rest = 0;
        Expect e;
        e.original = original;
        for (const TopBox& x : test::WalkTopLevel(original, &rest)) {
            if (x.type == "moov")
                e.oldMovie.assign(original.begin() + x.start, original.begin() + x.start + x.size);
            else if (x.type != "free")
                e.content.push_back(x);
            if (c.mediaToTheEnd && x.type == "mdat") test::Put32At(original, x.start, 0);
        }
        e.original = original;
        e.mediaSizeSet = c.mediaToTheEnd;

        // The reference: a save without faults.
        std::string path = Put(original);
        Plan plan;
        std::vector<FaultHarness::Event> record;
        {
            FaultHarness h;
            h.SkipSystemSyncs(true);
            ASSERT_TRUE(Save(path, movie, &plan));
            record = h.events();
        }
        EXPECT_EQ(plan.place, c.place);
        uint32_t syncs = 0;
        for (const FaultHarness::Event& ev : record) syncs += ev.kind == FaultHarness::kSync;
        EXPECT_EQ(syncs, c.syncs);
        e.newSize = plan.size;
        e.newHead.resize(plan.size - plan.padding);
        Bytes saved = test::ReadFile(path);
        std::copy(saved.begin() + plan.at, saved.begin() + plan.at + e.newHead.size(),
                  e.newHead.begin());
        ASSERT_EQ(Classify(saved, e), "new");

        std::set<std::string> seen;
        auto judge = [&](const Bytes& state, const std::string& what) {
            if (!seen.insert(std::string(state.begin(), state.end())).second) return;
            std::string was = Classify(state, e);
            EXPECT_TRUE(was == "old" || was == "new") << what << ": " << was;
            if (was != "old" && was != "new") return;
            std::string p = Put(state);
            EXPECT_TRUE(Save(p, movie)) << what << ": saving again";
            Bytes again = test::ReadFile(p);
            uint64_t r = 0;
            int movies = 0;
            for (const TopBox& x : test::WalkTopLevel(again, &r)) movies += x.type == "moov";
            EXPECT_EQ(movies, 1) << what << ": saved again";
        };
        auto stopped = [&](const std::string& what, const std::function<void(FaultHarness&)>& arm) {
            std::string p = Put(original);
            {
                FaultHarness h;
                h.SkipSystemSyncs(true);
                arm(h);
                Save(p, movie);
            }
            judge(test::ReadFile(p), what);
        };
        FaultHarness::ForEachStop(record, stopped);
        uint32_t w = 0;
        for (const FaultHarness::Event& ev : record) {
            if (ev.kind != FaultHarness::kWrite) continue;
            ++w;
            // The media's size field, set in one write of 4 bytes inside one
            // sector, reaches the disk whole.
            bool sizeField = false;
            for (const TopBox& x : e.content)
                sizeField |= c.mediaToTheEnd && x.type == "mdat" && ev.offset == x.start;
            if (sizeField) continue;
            for (size_t k = 1; k < ev.data.size() && k <= 40; ++k)
                stopped("write " + std::to_string(w) + " cut after " + std::to_string(k),
                        [w, k](FaultHarness& h) { h.CutWrite(w, k); });
        }
        // Power cuts after every event: the synced state and subsets of the
        // pages written since.
        for (size_t count = 1; count <= record.size(); ++count) {
            std::vector<uint64_t> pages = FaultHarness::DirtyPages(record, count);
            size_t n = pages.size();
            std::vector<std::vector<bool>> subsets;
            if (n <= 6) {
                for (uint32_t mask = 0; mask < (1u << n); ++mask) {
                    std::vector<bool> keep(n);
                    for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
                    subsets.push_back(keep);
                }
            } else {
                subsets = {std::vector<bool>(n, false), std::vector<bool>(n, true)};
                for (size_t i = 0; i < n; ++i) {
                    std::vector<bool> one(n, false), allBut(n, true);
                    one[i] = true;
                    allBut[i] = false;
                    subsets.push_back(one);
                    subsets.push_back(allBut);
                }
            }
            for (const std::vector<bool>& keep : subsets)
                for (bool sizeKept : {false, true})
                    judge(FaultHarness::PowerCut(original, record, count, keep, sizeKept),
                          "power cut after event " + std::to_string(count));
        }
        // A reader that found the old movie atom before the save reads it
        // unchanged after every event (its header's type aside).
        uint64_t r = 0;
        for (const TopBox& x : test::WalkTopLevel(original, &r)) {
            if (x.type != "moov") continue;
            for (size_t count = 1; count <= record.size(); ++count) {
                Bytes state = FaultHarness::Apply(original, record, count);
                ASSERT_GE(state.size(), x.start + x.size);
                EXPECT_TRUE(std::equal(original.begin() + x.start + 8,
                                       original.begin() + x.start + x.size,
                                       state.begin() + x.start + 8))
                    << "the live movie atom's place is written by event " << count;
            }
        }
    }
}

// A file that two movie atoms and a mark show to be a stopped save: the
// second one goes before anything else is done; without the mark, nothing is
// written.
TEST_F(SaveExec, ASecondMovieAtomIsHiddenOnlyWithTheMark) {
    Bytes movie = NewMovie(300);
    Bytes original = test::MakeTopLevel({{"ftyp", 24}, {"mdat", 5000}, {"moov", 900}});
    // Stopped before the switch: two movie atoms, the old first.
    Bytes state;
    std::string path;
    uint64_t r = 0;
    int movies = 0;
    for (uint32_t k = 1; k < 20 && movies != 2; ++k) {
        path = Put(original);
        {
            FaultHarness h;
            h.SkipSystemSyncs(true);
            h.StopBeforeWrite(k);
            Save(path, movie);
        }
        state = test::ReadFile(path);
        movies = 0;
        for (const TopBox& x : test::WalkTopLevel(state, &r)) movies += x.type == "moov";
    }
    ASSERT_EQ(movies, 2);
    ASSERT_TRUE(Save(path, movie));
    movies = 0;
    Bytes again = test::ReadFile(path);
    for (const TopBox& x : test::WalkTopLevel(again, &r)) movies += x.type == "moov";
    EXPECT_EQ(movies, 1);
    // The same state without the mark.
    for (size_t i = 0; i + 8 <= state.size(); ++i)
        if (std::memcmp(&state[i], kMark, 8) == 0) state[i] = 'X';
    std::string q = Put(state);
    EXPECT_FALSE(Save(q, movie));
    EXPECT_EQ(test::ReadFile(q), state);
}

}  // namespace
}  // namespace velmor
