/*
 * Exercises the platform file layer against real files in a scratch directory: opening, positioned
 * reads and writes, renaming, removal, name conversion, the clock and heap blocks. The usual path
 * is to create a file on one side, act on it through the platform calls, and check the outcome
 * from the other side with the native helpers, so that a mistake made both in writing and in
 * reading back does not cancel out. The state shared between tests is the write limit set by
 * FailWritesAfter, which the fixture lifts after each one. Handles from Open are closed before the
 * native side inspects the contents.
 */
#include "io/file.h"
#include "support/file_faults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "support/scratch.h"

namespace velmor {
namespace {

using velmor_test::Bytes;
using velmor_test::ScratchDir;
using velmor_test::ScratchPath;

class Platform : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended a test early, so a write limit left in force cannot cut
    // short the writes of the next test.
    void TearDown() override { platform::FailWritesAfter(-1); }

    // Uses EXPECT because an ASSERT cannot return from a function with a result. If the file
    // cannot be written, the test is marked failed but still goes on with the path.
    static std::u16string Made(const Bytes& bytes, const std::u16string& name = u"") {
        std::u16string path = ScratchPath(name);
        EXPECT_TRUE(velmor_test::WriteNativeFile(path, bytes));
        return path;
    }
    // After a failed read the returned bytes mean nothing, but the EXPECT has already failed the
    // test, so a later comparison that happens to match cannot hide it.
    static Bytes OnDisk(const std::u16string& path) {
        Bytes b;
        EXPECT_TRUE(velmor_test::ReadNativeFile(path, &b));
        return b;
    }
};

TEST_F(Platform, RefusesWhatIsNoFileToOpen) {
    std::u16string existing = Made({1, 2, 3});
    std::u16string dir = ScratchPath();
    ASSERT_TRUE(velmor_test::MakeNativeDirectory(dir));
    std::u16string missing = ScratchPath(u"does-not-exist.m4a");
    // A lone surrogate, high or low, or a high one followed by no low one.
    std::u16string loneHigh = ScratchDir() + u"/a\xD83C" + u"b.m4a";
    // The literal is split because a hex escape takes in every hex digit after it: joined up, the
    // "b" would become part of the number and overflow a char16_t.
    std::u16string loneLow = ScratchDir() + u"/a\xDFB5" + u"b.m4a";
    std::u16string highAtEnd = ScratchDir() + u"/a\xD83C";
    // Both halves of a pair are present but in the wrong order, so each one counts as lone.
    std::u16string swapped = ScratchDir() + u"/\xDFB5\xD83C.m4a";
    struct Case {
        const char* name;
        const PathChar* path;
        const char* mode;
    };
    // The table holds plain pointers into the strings above, which therefore have to outlive the
    // loop.
    const Case cases[] = {
        {"missing rb", missing.c_str(), "rb"},
        {"missing rb+", missing.c_str(), "rb+"},
        {"directory rb", dir.c_str(), "rb"},
        {"directory rb+", dir.c_str(), "rb+"},
        {"directory wb", dir.c_str(), "wb"},
        {"lone high surrogate rb", loneHigh.c_str(), "rb"},
        {"lone high surrogate wb", loneHigh.c_str(), "wb"},
        {"lone low surrogate wb", loneLow.c_str(), "wb"},
        {"high surrogate at the end wb", highAtEnd.c_str(), "wb"},
        {"swapped pair wb", swapped.c_str(), "wb"},
        {"empty path", u"", "rb"},
        {"null path", nullptr, "rb"},
        {"unknown mode", existing.c_str(), "a"},
        {"text mode", existing.c_str(), "r"},
        {"null mode", existing.c_str(), nullptr},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and a handle that
    // was opened against expectation is closed again.
    for (const Case& c : cases) {
        platform::File* f = platform::Open(c.path, c.mode);
        EXPECT_EQ(f, nullptr) << c.name;
        if (f) platform::Close(f);
    }
    EXPECT_FALSE(velmor_test::NativeExists(missing)) << "rb+ must not create";
    // This file was passed with the unknown, text and null modes; a refused mode must leave its
    // contents alone.
    EXPECT_EQ(OnDisk(existing), (Bytes{1, 2, 3}));
}

TEST_F(Platform, ReadOnlyFileOpensForReadingOnly) {
    std::u16string path = Made({9, 8, 7});
    ASSERT_TRUE(velmor_test::SetNativeReadOnly(path, true));
    EXPECT_FALSE(platform::IsWritable(path.c_str()));
    EXPECT_EQ(platform::Open(path.c_str(), "rb+"), nullptr);
    EXPECT_EQ(platform::Open(path.c_str(), "wb"), nullptr);
    EXPECT_EQ(OnDisk(path), (Bytes{9, 8, 7})) << "a refused wb must not truncate";
    platform::File* f = platform::Open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t b[3] = {0, 0, 0};
    EXPECT_EQ(platform::Read(f, b, 3), 3);
    EXPECT_EQ(b[0], 9);
    EXPECT_TRUE(platform::Close(f));
    // Clearing the attribute also shows that IsWritable reports the present state of the file,
    // since the same path gave false above.
    ASSERT_TRUE(velmor_test::SetNativeReadOnly(path, false));
    EXPECT_TRUE(platform::IsWritable(path.c_str()));
}

// A missing file counts as not writable, even though "wb" could create one at that path. A
// directory and a null path also give false.
TEST_F(Platform, IsWritable) {
    std::u16string file = Made({1});
    std::u16string dir = ScratchPath();
    ASSERT_TRUE(velmor_test::MakeNativeDirectory(dir));
    EXPECT_TRUE(platform::IsWritable(file.c_str()));
    EXPECT_FALSE(platform::IsWritable(dir.c_str()));
    EXPECT_FALSE(platform::IsWritable(ScratchPath(u"missing").c_str()));
    EXPECT_FALSE(platform::IsWritable(nullptr));
}

TEST_F(Platform, NonAsciiNamesRoundTrip) {
    // U+1F3B5 is stored as the pair D83C DFB5, the same two units that are refused when they stand
    // alone or swapped.
    const std::u16string names[] = {
        u"caf\u00e9.m4a",
        u"\u6771\u4eac\u30bd\u30f3\u30b0.m4a",
        u"\U0001F3B5 note.m4a",  // a surrogate pair
        u"\u00c5ngstr\u00f6m \u0416\u0443\u043a.mp4",
    };
    for (const std::u16string& name : names) {
        std::u16string path = ScratchPath(name);
        platform::File* f = platform::Open(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << velmor_test::ToUtf8(name);
        const char text[] = "ftypM4A ";
        // Writes the eight characters without the terminating zero. The ninth, zeroed byte of the
        // buffer used for reading back ends the string for the comparison.
        EXPECT_EQ(platform::Write(f, text, 8), 8u);
        EXPECT_TRUE(platform::Close(f));
        // The name on disk is the one asked for, as the system spells it.
        EXPECT_TRUE(velmor_test::NativeExists(path)) << velmor_test::ToUtf8(name);
        EXPECT_EQ(OnDisk(path), Bytes(text, text + 8));
        f = platform::Open(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char back[9] = {};
        EXPECT_EQ(platform::Read(f, back, 8), 8);
        EXPECT_STREQ(back, text);
        EXPECT_TRUE(platform::Close(f));
    }
}

#if !defined(_WIN32)
// A POSIX name is bytes: one that is not valid UTF-8 travels as UTF-16 with
// a lone U+DC80..U+DCFF for each byte that is not part of valid UTF-8, and
// reaches the file of those bytes.
TEST_F(Platform, NamesThatAreNotUtf8TravelAsLoneSurrogates) {
    // A stray byte maps to 0xDC00 plus its value, so 0xE9 becomes U+DCE9. In the mixed case C3 A9
    // is valid and becomes U+00E9, while the E9 after it is escaped. ED B2 80 is what U+DC80 would
    // look like if encoded as UTF-8; it has to be escaped byte by byte, or it would be confused
    // with the name holding the single byte 0x80.
    const struct {
        const char* bytes;      // the name on disk
        std::u16string wide;    // the name the library is given
    } cases[] = {
        {"latin1-caf\xE9.m4a", u"latin1-caf\xDCE9.m4a"},
        {"ff-\xFF\xFE.m4a", u"ff-\xDCFF\xDCFE.m4a"},
        {"cut-\xE2\x99.m4a", u"cut-\xDCE2\xDC99.m4a"},           // a sequence cut short
        {"overlong-\xC0\xAF.m4a", u"overlong-\xDCC0\xDCAF.m4a"},  // "/" written long
        {"surrogate-\xED\xB2\x80.m4a", u"surrogate-\xDCED\xDCB2\xDC80.m4a"},
        {"mixed-\xC3\xA9\xE9.m4a", u"mixed-\u00E9\xDCE9.m4a"},
    };
    std::string dir = velmor_test::ToUtf8(ScratchDir());
    for (const auto& c : cases) {
        // The name is appended as raw bytes, so the path given to fopen does not depend on the
        // conversion being tested.
        std::string native = dir + "/" + c.bytes;
        std::u16string wide = ScratchDir() + u"/" + c.wide;
        platform::File* f = platform::Open(wide.c_str(), "wb");
        ASSERT_NE(f, nullptr) << c.bytes;
        EXPECT_EQ(platform::Write(f, "abc", 3), 3u);
        EXPECT_TRUE(platform::Close(f));
        // The file has exactly the bytes for its name, and opens again.
        std::FILE* back = std::fopen(native.c_str(), "rb");
        ASSERT_NE(back, nullptr) << c.bytes;
        char text[4] = {};
        EXPECT_EQ(std::fread(text, 1, 3, back), 3u);
        std::fclose(back);
        EXPECT_STREQ(text, "abc");
        f = platform::Open(wide.c_str(), "rb");
        ASSERT_NE(f, nullptr) << c.bytes;
        EXPECT_TRUE(platform::Close(f));
        // Resolving the name goes through the other direction and back.
        PathChar* resolved = platform::ResolveLinks(wide.c_str());
        ASSERT_NE(resolved, nullptr) << c.bytes;
        // Copies the resolved path, because the block belongs to the caller and is released on the
        // next line.
        std::u16string r(reinterpret_cast<const char16_t*>(resolved));
        platform::HeapRelease(resolved);
        // Compares just the tail, since resolving links may change the directory part.
        EXPECT_EQ(r.substr(r.size() - c.wide.size()), c.wide) << c.bytes;
        std::remove(native.c_str());
    }
    // Other lone surrogates stand for no byte: refused.
    for (const std::u16string& bad : {std::u16string(u"lone-\xDC7F.m4a"), std::u16string(u"lone-\xD800.m4a"),
                                      std::u16string(u"lone-\xDFFF.m4a")}) {
        // U+DC7F and U+DFFF lie outside the escape range on either side, and U+D800 is a high
        // surrogate. U+DC7F would stand for 0x7F, which is valid UTF-8 by itself and needs no
        // escape.
        std::u16string wide = ScratchDir() + u"/" + bad;
        EXPECT_EQ(platform::Open(wide.c_str(), "wb"), nullptr);
    }
}
#endif

TEST_F(Platform, ModesTruncateOrKeep) {
    std::u16string path = Made({1, 2, 3, 4, 5});
    platform::File* f = platform::Open(path.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    uint64_t size = 0;
    EXPECT_TRUE(platform::Size(f, &size));
    EXPECT_EQ(size, 5u);
    // Overwrites the second byte in place: 2 becomes 9 and the other four bytes stay, which shows
    // that "rb+" does not truncate.
    ASSERT_TRUE(platform::Seek(f, 1));
    EXPECT_EQ(platform::Write(f, "\x09", 1), 1u);
    EXPECT_TRUE(platform::Close(f));
    EXPECT_EQ(OnDisk(path), (Bytes{1, 9, 3, 4, 5}));

    f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The size is already zero before anything is written, so the truncation happens in Open.
    EXPECT_TRUE(platform::Size(f, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(platform::Close(f));
    EXPECT_TRUE(OnDisk(path).empty());

    // "rb" gives no write access.
    f = platform::Open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The refusal shows up as a count of zero, and the handle can still be closed normally.
    EXPECT_EQ(platform::Write(f, "x", 1), 0u);
    EXPECT_TRUE(platform::Close(f));
}

TEST_F(Platform, ReadSeekTell) {
    Bytes content;
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a read from a slightly wrong position
    // gives different values. Byte 990 is 6930 mod 256, which is 18.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<uint8_t>(i * 7));
    std::u16string path = Made(content);
    platform::File* f = platform::Open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starts at a value other than the expected 0, so a Tell that stores nothing is noticed.
    uint64_t at = 99;
    EXPECT_TRUE(platform::Tell(f, &at));
    EXPECT_EQ(at, 0u);
    ASSERT_TRUE(platform::Seek(f, 990));
    uint8_t b[32];
    EXPECT_EQ(platform::Read(f, b, sizeof b), 10);  // only ten bytes remain
    EXPECT_EQ(b[0], content[990]);
    EXPECT_EQ(b[9], content[999]);
    EXPECT_EQ(platform::Read(f, b, sizeof b), 0);  // the end of the file
    EXPECT_TRUE(platform::Tell(f, &at));
    EXPECT_EQ(at, 1000u);
    ASSERT_TRUE(platform::Seek(f, 5000));  // beyond the end is allowed
    EXPECT_EQ(platform::Read(f, b, sizeof b), 0);
    // This value is beyond the largest signed 64-bit offset, unlike 5000, which is merely past the
    // end.
    EXPECT_FALSE(platform::Seek(f, UINT64_MAX));
    EXPECT_TRUE(platform::Close(f));
}

TEST_F(Platform, PositionsPast4GiB) {
    std::u16string path = ScratchPath();
    platform::File* f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint64_t far = (uint64_t(5) << 30) + 3;  // 5 GiB and 3 bytes
    // Seeking past the end and writing one byte extends the file without writing the gap.
    // GTEST_SKIP leaves the test at once, so the file is closed and removed first.
    if (!platform::Seek(f, far) || platform::Write(f, "\x5A", 1) != 1) {
        platform::Close(f);
        platform::Remove(path.c_str());
        GTEST_SKIP() << "the file system refuses a sparse file past 4 GiB";
    }
    uint64_t size = 0, at = 0;
    EXPECT_TRUE(platform::Size(f, &size));
    // The expected size is 5368709124; a size cut to 32 bits would come out as 1073741828.
    EXPECT_EQ(size, far + 1);
    EXPECT_TRUE(platform::Tell(f, &at));
    EXPECT_EQ(at, far + 1);
    EXPECT_TRUE(platform::Close(f));

    f = platform::Open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(platform::Seek(f, far - 1));
    // Filled with 0xFF so that the zero expected from the hole must have been stored by Read.
    // Starting one byte before the written one, two bytes are left of the four asked for.
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(platform::Read(f, b, 4), 2);
    EXPECT_EQ(b[0], 0x00);  // the hole reads as zero
    EXPECT_EQ(b[1], 0x5A);
    // Positions differing only above bit 32 are different places.
    ASSERT_TRUE(platform::Seek(f, far - (uint64_t(1) << 32)));
    EXPECT_TRUE(platform::Tell(f, &at));
    EXPECT_EQ(at, far - (uint64_t(1) << 32));
    EXPECT_TRUE(platform::Close(f));
    EXPECT_TRUE(platform::Remove(path.c_str()));
}

TEST_F(Platform, RenameReplacesTheTarget) {
    std::u16string from = Made({1, 1});
    // Longer than the source, so that leftovers of the old target would show as a third byte.
    std::u16string to = Made({2, 2, 2});
    EXPECT_TRUE(platform::Rename(from.c_str(), to.c_str()));
    EXPECT_FALSE(velmor_test::NativeExists(from));
    EXPECT_EQ(OnDisk(to), (Bytes{1, 1}));
    // A missing source changes nothing.
    EXPECT_FALSE(platform::Rename(from.c_str(), to.c_str()));
    EXPECT_EQ(OnDisk(to), (Bytes{1, 1}));
    // To a new name with non-ASCII characters.
    std::u16string fresh = ScratchPath(u"renamed \u00fc\U0001F3B5.m4a");
    EXPECT_TRUE(platform::Rename(to.c_str(), fresh.c_str()));
    EXPECT_EQ(OnDisk(fresh), (Bytes{1, 1}));
}

TEST_F(Platform, Remove) {
    std::u16string path = Made({1});
    EXPECT_TRUE(platform::Remove(path.c_str()));
    EXPECT_FALSE(velmor_test::NativeExists(path));
    // Removing a file that is already gone reports failure rather than counting as done.
    EXPECT_FALSE(platform::Remove(path.c_str()));
    EXPECT_FALSE(platform::Remove(nullptr));
}

TEST_F(Platform, FailWritesAfterCutsWritesShort) {
    std::u16string path = ScratchPath();
    platform::File* f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The limit counts bytes across calls: "abc" uses three of the five, "defg" gets the last two,
    // and "h" gets none.
    platform::FailWritesAfter(5);
    EXPECT_EQ(platform::Write(f, "abc", 3), 3u);
    EXPECT_EQ(platform::Write(f, "defg", 4), 2u);  // two bytes were left
    EXPECT_EQ(platform::Write(f, "h", 1), 0u);
    platform::FailWritesAfter(-1);
    // With the limit lifted, writing resumes right after the "e", because the cut-off bytes did
    // not move the position.
    EXPECT_EQ(platform::Write(f, "ij", 2), 2u);
    EXPECT_TRUE(platform::Close(f));
    EXPECT_EQ(OnDisk(path), (Bytes{'a', 'b', 'c', 'd', 'e', 'i', 'j'}));
}

TEST_F(Platform, TimeOfDayIsTheClockSince1970) {
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    uint64_t seconds = 0;
    uint32_t micro = 0;
    platform::TimeOfDay(&seconds, &micro);
    uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    // Allows the two clocks to disagree by one second either way: with before at 100, 99 passes
    // and 98 fails. Adding to seconds avoids an unsigned subtraction that could wrap.
    EXPECT_GE(seconds + 1, before);
    EXPECT_LE(seconds, after + 1);
    EXPECT_LT(micro, 1000000u);
}

TEST_F(Platform, HeapBlocks) {
    uint8_t* block = static_cast<uint8_t*>(platform::HeapAllocate(10));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) block[i] = static_cast<uint8_t>(i);
    // Growing to 1 MiB may move the block, so the old pointer is replaced by the result, and the
    // first ten bytes must survive the move.
    block = static_cast<uint8_t*>(platform::HeapReallocate(block, 1 << 20));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], i);
    platform::HeapRelease(block);
    // Releasing null is allowed, and reallocating from null acts as a fresh allocation.
    platform::HeapRelease(nullptr);
    void* fresh = platform::HeapReallocate(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    platform::HeapRelease(fresh);
    // The length is in UTF-16 units, not characters: two for the surrogate pair plus one each for
    // "a" and "b".
    EXPECT_EQ(platform::PathLength(u"\U0001F3B5ab"), 4u);
    EXPECT_EQ(platform::PathLength(nullptr), 0u);
}

}  // namespace
}  // namespace velmor
