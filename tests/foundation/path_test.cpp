/*
 * Checks the helpers that take dotted paths such as "trak[2].mdia" apart, convert times between
 * scales and read the clock. Most tests walk a table of inputs and expected results, so a new edge
 * case is usually one more row. The path helpers are checked separately, each with null and empty
 * input. The time conversion is checked on both sides of the point where a 64-bit product stops
 * fitting, and for the error it throws on a zero old scale.
 */
#include "foundation/path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor {
namespace {

// Comparison ignores case and stops at the shorter of the name and the pattern's first component,
// so "ilst" matches "il.x". An empty or null side gives no match, even against "*".
TEST(Path, MatchComponent) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // The literal "\xA9" "ART" is split because a hex escape takes every hex digit that follows,
    // and the A of ART would become part of it.
    const Case cases[] = {
        {"trak", "*", true},
        {"mp4a", "*[0]", true},
        {"mp4a", "*.channels", true},
        {"", "*", false},
        {nullptr, "trak", false},
        {"trak", "", false},
        {"trak", nullptr, false},
        {"ilst", "ilst", true},
        {"ilst", "ILST.x", true},
        {"ILST", "ilst", true},
        {"ilst", "il.x", true},    // the pattern's component ends first
        {"ilst", "ilst5", true},   // the name ends first
        {"ilst", "ilsx", false},
        {"stsd", "stsd[1].x", true},
        {"stsd", "stsz", false},
        {"moov", "mdat", false},
        {"\xA9nam", "\xA9nam.data", true},
        {"\xA9nam", "\xA9" "ART", false},
        {"timeScale", "timescale", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchComponent(c.name, c.pattern), c.match)
            << (c.name ? c.name : "(null)") << " against " << (c.pattern ? c.pattern : "(null)");
    }
}

// The index is read from the first component alone; "stsd.x[1]" therefore counts as having none.
TEST(Path, ParseIndex) {
    struct Case {
        const char* path;
        bool found;
        uint32_t index;  // the value stored when found
    };
    const Case cases[] = {
        {"stsd[1].x", true, 1},
        {"trak[0]", true, 0},
        {"trak[12]", true, 12},
        {"trak[4294967295]", true, 4294967295u},
        {"trak[7", true, 7},       // the closing bracket is not required
        {"trak[ 3]", true, 3},     // "%u" skips white space
        {"trak[+5]", true, 5},
        {"stsd.x[1]", false, 0},   // the bracket is not in the first component
        {"trak", false, 0},
        {"trak[]", false, 0},
        {"trak[x]", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // The marker value shows that a failed parse leaves the caller's variable untouched.
        uint32_t index = 0xDEADBEEF;
        EXPECT_EQ(ParseIndex(c.path, &index), c.found) << (c.path ? c.path : "(null)");
        EXPECT_EQ(index, c.found ? c.index : 0xDEADBEEFu) << (c.path ? c.path : "(null)");
    }
}

// The component ends before the first dot but keeps its index, so "trak[2].mdia" gives "trak[2]".
// A leading dot gives an empty string, whereas a null path gives null.
TEST(Path, FirstComponent) {
    struct Case {
        const char* path;
        const char* first;
    };
    const Case cases[] = {
        {"moov", "moov"},
        {"moov.trak", "moov"},
        {"trak[2].mdia", "trak[2]"},
        {"moov.", "moov"},
        {".moov", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char* first = FirstComponent(c.path);
        ASSERT_NE(first, nullptr) << c.path;
        EXPECT_STREQ(first, c.first) << c.path;
        // The result is a separate allocation that the caller must release with Free.
        Free(first);
    }
    EXPECT_EQ(FirstComponent(nullptr), nullptr);
}

TEST(Path, NextComponent) {
    struct Case {
        const char* path;
        int offset;  // -1 for null
    };
    const Case cases[] = {
        {"moov.trak", 5},
        {"moov.trak.mdia", 5},
        {"moov.", -1},
        {"moov", -1},
        {"", -1},
        {".x", 1},
    };
    for (const Case& c : cases) {
        // The result points into the given string, so it lasts no longer than that string and must
        // not be freed. A dot with nothing behind it gives null, the same as no dot.
        const char* next = NextComponent(c.path);
        if (c.offset < 0)
            EXPECT_EQ(next, nullptr) << c.path;
        else
            EXPECT_EQ(next, c.path + c.offset) << c.path;
    }
    EXPECT_EQ(NextComponent(nullptr), nullptr);
}

// The result is the smallest n for which 2^n is at least x: 8 gives 3, 9 gives 4, and anything
// above 2^63 gives 64. Zero is defined as 0.
TEST(Path, Doublings) {
    struct Case {
        uint64_t x;
        unsigned doublings;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {2, 1},
        {3, 2},
        {5, 3},
        {8, 3},
        {9, 4},
        {1000, 10},
        {uint64_t(1) << 32, 32},
        {(uint64_t(1) << 32) + 1, 33},
        {uint64_t(1) << 63, 63},
        {(uint64_t(1) << 63) + 1, 64},
        {UINT64_MAX, 64},
    };
    for (const Case& c : cases) EXPECT_EQ(Doublings(c.x), c.doublings) << c.x;
}

// The result is value * newScale / oldScale. While the doublings of value and newScale add up to
// 64 or less, it rounds down: 900 * 1 / 600 gives 1. Beyond that it rounds to nearest: 2^61 * 1000
// / 1000000 is 2305843009213693.952 and gives ...694. A result too large for 64 bits becomes
// UINT64_MAX, as 2^63 * 4 does.
TEST(Path, ConvertTimeScale) {
    struct Case {
        const char* name;
        uint64_t value;
        uint32_t oldScale;
        uint32_t newScale;
        uint64_t result;
    };
    const Case cases[] = {
        {"rounds down", 900, 600, 1, 1},
        {"thirds", 1, 3, 1000, 333},
        {"same scale", 123456789, 44100, 44100, 123456789},
        {"to milliseconds", 441000, 44100, 1000, 10000},
        {"zero value", 0, 48000, 1000, 0},
        {"zero new scale", 5000, 1000, 0, 0},
        {"product of exactly 2^63 stays exact", uint64_t(1) << 32, 2, uint32_t(1) << 31,
         uint64_t(1) << 62},
        // Doublings 33 + 31 = 64, but the product 2^64 does not fit.
        {"product of 2^64", uint64_t(1) << 33, 2, uint32_t(1) << 31, uint64_t(1) << 63},
        // Past 64 doublings the conversion rounds to the nearest unit.
        {"wide path rounds to nearest", uint64_t(1) << 61, 1000000, 1000,
         2305843009213694ull},
        {"wide path exact", uint64_t(1) << 40, uint32_t(1) << 20, uint32_t(1) << 30,
         uint64_t(1) << 50},
        {"wide path saturates", uint64_t(1) << 63, 1, 4, UINT64_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertTimeScale(c.value, c.oldScale, c.newScale), c.result) << c.name;
}

// An old scale of zero throws even when the value is 0, although a zero new scale merely gives 0.
TEST(Path, ConvertTimeScaleFromZeroRaisesTheEmptyError) {
    const uint64_t values[] = {0, 1, UINT64_MAX};
    for (uint64_t v : values) {
        // Stays null if nothing is thrown, so the assertion below stops the test before the fields
        // are read.
        M4AError* e = nullptr;
        try {
            ConvertTimeScale(v, 0, 1000);
        } catch (M4AError* caught) {
            e = caught;
        }
        ASSERT_NE(e, nullptr) << v;
        EXPECT_EQ(e->errorNumber, 0);
        EXPECT_EQ(e->text, nullptr);
        EXPECT_EQ(e->place, nullptr);
        // The error is thrown as a pointer, so the catcher has to release it after reading its
        // fields.
        M4AError::Release(e);
    }
}

TEST(Path, ClockCountsFrom1904) {
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    uint64_t mp4 = GetMp4Time();
    uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    // The offset is the 24107 days from 1904 to 1970 times 86400 seconds. Two readings of the
    // system clock bracket the call, since the exact second can't be known.
    EXPECT_GE(mp4, before + 2082844800u);
    EXPECT_LE(mp4, after + 2082844800u + 1);

    uint64_t seconds = 0;
    // Starts at 1, which would fail the whole-millisecond check below if the call stored nothing.
    uint32_t micro = 1;
    GetTimeOfDay(&seconds, &micro);
    EXPECT_GE(seconds + 1, before);
    EXPECT_LT(micro, 1000000u);
    EXPECT_EQ(micro % 1000u, 0u);  // whole milliseconds, times 1000
}

}  // namespace
}  // namespace velmor
