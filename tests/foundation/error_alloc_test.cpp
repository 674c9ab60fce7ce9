/*
 * Checks how errors are raised, filled in and released, and how the allocation functions behave at
 * zero sizes, on reallocation and when memory runs out. Errors are thrown as M4AError pointers; a
 * test catches the pointer, reads its fields and only then passes it to Release. Running out of
 * memory is reported through the same mechanism, as the empty error that RaisesEmpty looks for.
 * Blocks obtained here go back through Free, except where Reallocate to size zero has already
 * released them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "support/raise.h"

namespace velmor {
namespace {

TEST(Error, RaisersFillTheFourFields) {
    struct Case {
        const char* name;
        void (*raise)();
        int32_t errorNumber;
        const char* place;
    };
    const Case cases[] = {
        {"empty", [] { ThrowEmpty(); }, 0, nullptr},
        {"range", [] { ThrowRange("M4AArray::Delete"); }, 34, "M4AArray::Delete"},
    };
    for (const Case& c : cases) {
        // Stays null if the raiser returns normally, so the assertion below fails instead of the
        // checks reading a missing error.
        M4AError* e = nullptr;
        try {
            c.raise();
        } catch (M4AError* caught) {
            e = caught;
        }
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->ownsText, 0) << c.name;
        EXPECT_EQ(e->errorNumber, c.errorNumber) << c.name;
        EXPECT_EQ(e->text, nullptr) << c.name;
        if (c.place)
            EXPECT_STREQ(e->place, c.place) << c.name;
        else
            EXPECT_EQ(e->place, nullptr) << c.name;
        M4AError::Release(e);
    }
}

// The error a formatted raise throws.
template <typename Raise>
M4AError* CaughtError(Raise raise) {
    // Only M4AError pointers are caught; an exception of another type passes through and fails the
    // test. The caller owns the returned error and has to release it.
    try {
        raise();
    } catch (M4AError* caught) {
        return caught;
    }
    return nullptr;
}

TEST(Error, FormattedTextIsFormattedAndOwned) {
    M4AError* e = CaughtError(
        [] { ThrowFormatted(13, "trackId", "%s is read-only (%d)", "property", 7); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->errorNumber, 13);
    EXPECT_STREQ(e->place, "trackId");
    // A formatted text belongs to the error, unlike the plain raisers above, which leave ownsText
    // at 0 and the text null.
    EXPECT_EQ(e->ownsText, 1);
    EXPECT_STREQ(e->text, "property is read-only (7)");
    M4AError::Release(e);
}

TEST(Error, FormattedTextIsCutAt512Bytes) {
    struct Case {
        size_t length;
        size_t kept;  // the text is always terminated inside its 512 bytes
    };
    // The terminator takes one of the 512 bytes, so 511 characters is the longest message kept
    // whole. A message of 512 already loses its last character.
    const Case cases[] = {{0, 0}, {100, 100}, {511, 511}, {512, 511}, {513, 511}, {5000, 511}};
    for (const Case& c : cases) {
        std::string message;
        // The repeating alphabet makes a shifted or wrongly joined text differ from the expected
        // prefix, which a run of one letter would hide.
        for (size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
        M4AError* e = CaughtError([&] { ThrowFormatted(13, "x", "%s", message.c_str()); });
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->ownsText, 1);
        EXPECT_EQ(std::strlen(e->text), c.kept) << c.length;
        EXPECT_EQ(std::string(e->text), message.substr(0, c.kept)) << c.length;
        M4AError::Release(e);
    }
}

TEST(Error, ThrowFormattedRaisesTheFormattedError) {
    // With no arguments after it, the format string itself becomes the text.
    M4AError* e = CaughtError([] { ThrowFormatted(13, "sampleCount", "property is read-only"); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->errorNumber, 13);
    EXPECT_STREQ(e->place, "sampleCount");
    EXPECT_STREQ(e->text, "property is read-only");
    M4AError::Release(e);
}

TEST(Error, ReleaseAcceptsNull) { M4AError::Release(nullptr); }

using test::RaisesEmpty;

TEST(Alloc, ZeroSizesGiveNullWithoutRaising) {
    void* block = Allocate(0);
    Free(block);  // null or a block, both may be freed
    EXPECT_EQ(Reallocate(nullptr, 0), nullptr);
    // With a null block Reallocate acts as a plain allocation. Shrinking that block to zero then
    // frees it and returns null, so it must not be freed again.
    void* grown = Reallocate(nullptr, 16);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(Reallocate(grown, 0), nullptr);  // frees it
    Free(nullptr);
}

TEST(Alloc, ReallocateKeepsTheContents) {
    uint8_t* block = static_cast<uint8_t*>(Allocate(8));
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(i + 1);
    // The block may move, so the returned pointer replaces the old one. Growing has to keep all 8
    // bytes, and shrinking to 4 keeps the first 4.
    block = static_cast<uint8_t*>(Reallocate(block, 100000));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], i + 1);
    block = static_cast<uint8_t*>(Reallocate(block, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(block[i], i + 1);
    Free(block);
}

TEST(Alloc, ExhaustionRaisesTheEmptyErrorAndKeepsTheOldBlock) {
    // Too large for any allocator to provide, yet 4096 below the maximum, so adding a small header
    // to it does not wrap round to a small size.
    const size_t huge = SIZE_MAX - 4096;
    EXPECT_TRUE(RaisesEmpty([&] { Allocate(huge); }));
    EXPECT_TRUE(RaisesEmpty([&] { AllocateZeroed(huge); }));
    char* block = static_cast<char*>(Allocate(4));
    std::memcpy(block, "abc", 4);
    // A failed Reallocate leaves the old block valid and still owned by the caller, which is why
    // it is read and freed below.
    EXPECT_TRUE(RaisesEmpty([&] { Reallocate(block, huge); }));
    EXPECT_STREQ(block, "abc");
    Free(block);
}

TEST(Alloc, AllocateZeroedFillsWithZeros) {
    const size_t n = 4099;
    uint8_t* block = static_cast<uint8_t*>(AllocateZeroed(n));
    size_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) nonzero += block[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    Free(block);
}

TEST(Alloc, DuplicatesCopyTheTextWithItsTerminator) {
    // The last text holds a character outside the basic plane, which takes two UTF-16 units, so
    // the copy has to go by units and not by characters.
    const PathChar* wide[] = {u"", u"a.m4a", u"\u00e9t\u00e9 \U0001F3B5.m4a"};
    for (const PathChar* text : wide) {
        PathChar* copy = DuplicateWideString(text);
        EXPECT_NE(copy, text);
        EXPECT_EQ(std::u16string(copy), std::u16string(text));
        Free(copy);
    }
}

}  // namespace
}  // namespace velmor
