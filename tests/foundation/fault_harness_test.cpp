// The fault harness on the file functions: stopped and cut operations fail as
// a dead process's would, and the record rebuilds power-cut states.
#include <gtest/gtest.h>

#include "io/file.h"
#include "support/fault_harness.h"
#include "support/mp4_builder.h"

namespace velmor {
namespace {

using test::Bytes;
using test::FaultHarness;

// The converted path lives until the function returns, so the pointer is valid for the duration of
// Open. The tests need the existing bytes kept on opening, since they check what the writes left
// of them.
platform::File* OpenFile(const std::string& path) {
    std::u16string wide = test::Utf16(path);
    return platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), "rb+");
}

// A failed seek skips the write, and a short write counts as failure, so a write cut after 3 of 8
// bytes gives false.
bool WriteAt(platform::File* f, uint64_t at, const Bytes& b) {
    return platform::Seek(f, at) && platform::Write(f, b.data(), b.size()) == b.size();
}

TEST(FaultHarness, StopsCutsAndRecords) {
    test::TempDir dir;
    std::string path = dir.Write("f.bin", Bytes(10000, 1));
    struct Case {
        const char* name;
        void (*arm)(FaultHarness&);
        Bytes expected;  // first 8 bytes of the file afterwards
        // Expected results of the second write, the flush and the size change. Once one operation
        // has been stopped or cut, those after it fail too, so no true follows a false.
        bool secondOk, syncOk, sizeOk;
    } cases[] = {
        {"nothing stopped", [](FaultHarness&) {}, Bytes(8, 2), true, true, true},
        {"second write stopped", [](FaultHarness& h) { h.StopBeforeWrite(2); },
         Bytes(8, 2), false, false, false},
        {"first write cut after 3 bytes", [](FaultHarness& h) { h.CutWrite(1, 3); },
         Bytes{2, 2, 2, 1, 1, 1, 1, 1}, false, false, false},
        {"sync stopped", [](FaultHarness& h) { h.StopBeforeSync(1); }, Bytes(8, 2), true,
         false, false},
        {"size change stopped", [](FaultHarness& h) { h.StopBeforeSetSize(1); }, Bytes(8, 2),
         true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave the file changed or shortened, so each starts again from 10000 bytes
        // of 1.
        test::WriteFile(path, Bytes(10000, 1));
        platform::File* f = OpenFile(path);
        ASSERT_NE(f, nullptr);
        {
            // The inner scope ends the harness before the file is closed, and that close has to
            // succeed even after stopped operations.
            FaultHarness h;
            c.arm(h);
            // The result is left unchecked because it differs between cases; the first 8 bytes of
            // the file show how much arrived.
            WriteAt(f, 0, Bytes(8, 2));
            EXPECT_EQ(WriteAt(f, 5000, Bytes(8, 3)), c.secondOk);
            EXPECT_EQ(platform::Flush(f), c.syncOk);
            EXPECT_EQ(platform::SetSize(f, 6000), c.sizeOk);
            // The size change comes last, so it succeeds only when nothing was stopped. The record
            // then holds all four operations in order: two writes, the sync and the size change.
            if (c.sizeOk) {
                ASSERT_EQ(h.events().size(), 4u);
                EXPECT_EQ(h.events()[1].offset, 5000u);
                EXPECT_EQ(h.events()[2].kind, FaultHarness::kSync);
                EXPECT_EQ(FaultHarness::Apply(Bytes(10000, 1), h.events(), 4).size(), 6000u);
            }
        }
        ASSERT_TRUE(platform::Close(f));
        Bytes now = test::ReadFile(path);
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 8), c.expected);
        EXPECT_EQ(now.size(), c.sizeOk ? 6000u : 10000u);
    }
}

TEST(FaultHarness, PowerCutKeepsTheSyncedStateAndChosenPages) {
    Bytes original(5000, 0);
    std::vector<FaultHarness::Event> events = {
        {FaultHarness::kWrite, 0, Bytes(4, 7)},
        {FaultHarness::kSync, 0, {}},
        {FaultHarness::kWrite, 4094, Bytes(4, 8)},  // pages 0 and 1
        {FaultHarness::kWrite, 9000, Bytes(4, 9)},  // page 2, past the end
    };
    // With pages of 4096 bytes, the write at 4094 covers bytes 4094 to 4097 and so touches pages 0
    // and 1, while offset 9000 lies in page 2.
    EXPECT_EQ(FaultHarness::DirtyPages(events, 4), (std::vector<uint64_t>{0, 1, 2}));
    // With no page chosen, only the write before the sync survives, and the file keeps its 5000
    // bytes.
    Bytes none = FaultHarness::PowerCut(original, events, 4, {}, false);
    EXPECT_EQ(none.size(), 5000u);
    EXPECT_EQ(none[0], 7);
    EXPECT_EQ(none[4094], 0);
    // Choosing page 1 alone tears the write at 4094 in two: its bytes from 4096 on arrive, those
    // in page 0 do not.
    Bytes second = FaultHarness::PowerCut(original, events, 4, {false, true}, false);
    EXPECT_EQ(second[4094], 0);
    EXPECT_EQ(second[4096], 8);
    // Page 2 lies past the old end, so keeping it extends the file to 9000 + 4 bytes, and the gap
    // reads as zeros.
    Bytes last = FaultHarness::PowerCut(original, events, 4, {false, false, true}, false);
    EXPECT_EQ(last.size(), 9004u);
    EXPECT_EQ(last[9000], 9);
    EXPECT_EQ(last[6000], 0);
    EXPECT_EQ(FaultHarness::PowerCut(original, events, 4, {true, true, true}, true),
              FaultHarness::Apply(original, events, 4));
}

}  // namespace
}  // namespace velmor
