/*
 * Checks the readers and writers of M4AByteIO, and the buffered M4AStream under it, by passing
 * bytes through real scratch files. Write tests open an empty file, run calls on the fixture's
 * `io`, close the stream and compare what the file then holds; read tests do the reverse, from
 * known bytes to values and positions. The tables run many cases through one `io`, so its stream,
 * read limit and bit buffer carry over between cases unless they are reset. The tests at the end
 * use a stream directly, the largest of them against a copy of the file kept in memory.
 */
#include "io/byte_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "io/file.h"
#include "support/file_faults.h"
#include "support/raise.h"
#include "support/scratch.h"

namespace velmor {
namespace {

using velmor_test::Bytes;

using test::RaisesEmpty;

// The space goes in before each byte except the first, so {0x01, 0x80} gives "01 80" and no bytes
// give "". Comparing these strings makes a failed test print both byte sequences in readable form.
std::string Hex(const Bytes& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

// A byte I/O object on a scratch file, as the file object has one.
class ByteIO : public ::testing::Test {
protected:
    // Runs after each test, and is also called by hand between the cases of the read tables. The
    // null check makes a second run harmless. The read limit, size, mode and bit state of `io` are
    // left as they are.
    void TearDown() override {
        if (io.stream) {
            io.stream->Close();
            delete io.stream;
            io.stream = nullptr;
        }
        // The write fault is set through a free function and not through `io`, so it would outlast
        // the test that set it; -1 lifts it.
        platform::FailWritesAfter(-1);
    }

    // Opens a file holding `bytes` for reading.
    void OpenRead(const Bytes& bytes) {
        // The ASSERT macros leave a function with a plain return, so the open helpers have to
        // return void. An earlier stream must be gone before this is called, because the pointer
        // is simply overwritten.
        path = velmor_test::ScratchPath();
        ASSERT_TRUE(velmor_test::WriteNativeFile(path, bytes));
        platform::File* f = platform::Open(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        io.stream = new M4AStream(f);
        io.mode = 'r';
        // The size is given by hand, since the stream is put in directly. Remaining() counts
        // against it, and one test below replaces it to claim a far larger file.
        io.currentSize = bytes.size();
    }

    // Opens a new empty file for writing.
    void OpenWrite() {
        // As with OpenRead, the stream before it must already be closed and deleted; in the write
        // tables Written() does that at the end of each case.
        path = velmor_test::ScratchPath();
        platform::File* f = platform::Open(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        io.stream = new M4AStream(f);
        io.mode = 'w';
    }

    // Closes the stream and returns what the file holds.
    Bytes Written() {
        // Closing comes first because the stream buffers: until then the file may lack the last
        // bytes. EXPECT is used since ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(io.stream->Close());
        delete io.stream;
        // Null tells TearDown that nothing is left to close, and lets a table go on with another
        // OpenWrite.
        io.stream = nullptr;
        Bytes b;
        EXPECT_TRUE(velmor_test::ReadNativeFile(path, &b));
        return b;
    }

    // One object serves a whole table, so whatever a case leaves in it is seen by the next case.
    M4AByteIO io;
    std::u16string path;
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// `a` is taken by value, so the append changes a copy and the caller's bytes stay as they were.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Some of the `write` functions capture local strings by reference, so a case may only run while
// the test that built it is active. The table of refused values leaves `expected` empty and does
// not read it.
struct WriteCase {
    const char* name;
    std::function<void(M4AByteIO&)> write;
    Bytes expected;
};

TEST_F(ByteIO, WritersProduceBigEndianBytes) {
    // The lengths sit at the edges of the count byte. In the extended form 0xFF means that the
    // count goes on: 300 is 0xFF 0x2D (255 + 45), while 255 and 510 need a closing zero, 0xFF 0x00
    // and 0xFF 0xFF 0x00. In the plain form 255 is just the byte 0xFF.
    const std::string t300(300, 'x'), t255(255, 'y'), t510(510, 'z');
    // Fixed-point values are scaled and cut off: 1.5 * 256 is 0x0180, and 2.999 * 256 is about
    // 767.7, written as 767 or 0x02FF. An MPEG length holds seven bits per byte, with the top bit
    // set on all but the last: 0x80 becomes 0x81 0x00, and 5 in four bytes is led by three 0x80. A
    // counted string of 5 bytes in two-byte units has the count 2, yet all 5 bytes follow.
    const WriteCase cases[] = {
        {"UInt8", [](M4AByteIO& w) { w.WriteUInt8(0xAB); }, {0xAB}},
        {"UInt16", [](M4AByteIO& w) { w.WriteUInt16(0x0102); }, {0x01, 0x02}},
        {"UInt24 drops the top byte", [](M4AByteIO& w) { w.WriteUInt24(0x01020304); },
         {0x02, 0x03, 0x04}},
        {"UInt32", [](M4AByteIO& w) { w.WriteUInt32(0x01020304); }, {1, 2, 3, 4}},
        {"UInt64", [](M4AByteIO& w) { w.WriteUInt64(0x0102030405060708ull); },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Fixed8_8 1.5", [](M4AByteIO& w) { w.WriteFixed8_8(1.5f); }, {0x01, 0x80}},
        {"Fixed8_8 largest", [](M4AByteIO& w) { w.WriteFixed8_8(255.99609375f); }, {0xFF, 0xFF}},
        {"Fixed8_8 truncates", [](M4AByteIO& w) { w.WriteFixed8_8(2.999f); }, {0x02, 0xFF}},
        {"Fixed16_16 65535.5", [](M4AByteIO& w) { w.WriteFixed16_16(65535.5f); },
         {0xFF, 0xFF, 0x80, 0x00}},
        {"Fixed16_16 1.25", [](M4AByteIO& w) { w.WriteFixed16_16(1.25f); },
         {0x00, 0x01, 0x40, 0x00}},
        {"Fixed16_16 zero", [](M4AByteIO& w) { w.WriteFixed16_16(0.0f); }, {0, 0, 0, 0}},
        {"Float 1.0", [](M4AByteIO& w) { w.WriteFloat(1.0f); }, {0x3F, 0x80, 0x00, 0x00}},
        {"Float -2.5", [](M4AByteIO& w) { w.WriteFloat(-2.5f); }, {0xC0, 0x20, 0x00, 0x00}},
        {"String null", [](M4AByteIO& w) { w.WriteString(nullptr); }, {0x00}},
        {"String", [](M4AByteIO& w) { w.WriteString("ab"); }, {'a', 'b', 0}},
        {"String empty", [](M4AByteIO& w) { w.WriteString(""); }, {0}},
        {"CountedString", [](M4AByteIO& w) { w.WriteCountedString("abc", 3, 1, false); },
         {3, 'a', 'b', 'c'}},
        {"CountedString null", [](M4AByteIO& w) { w.WriteCountedString(nullptr, 5, 1, false); },
         {0}},
        {"CountedString two-byte units",
         [](M4AByteIO& w) { w.WriteCountedString("abcde", 5, 2, false); },
         {2, 'a', 'b', 'c', 'd', 'e'}},
        // Two-byte characters hold zero bytes: the length, not the first
        // zero, says how much text there is.
        {"CountedString with zero bytes",
         [](M4AByteIO& w) { w.WriteCountedString("\0a\0b", 4, 2, false); },
         {2, 0, 'a', 0, 'b'}},
        {"CountedString 255 plain",
         [&](M4AByteIO& w) { w.WriteCountedString(t255.c_str(), 255, 1, false); },
         Cat({0xFF}, Text(t255))},
        {"CountedString extended 300",
         [&](M4AByteIO& w) { w.WriteCountedString(t300.c_str(), 300, 1, true); },
         Cat({0xFF, 0x2D}, Text(t300))},
        {"CountedString extended 255",
         [&](M4AByteIO& w) { w.WriteCountedString(t255.c_str(), 255, 1, true); },
         Cat({0xFF, 0x00}, Text(t255))},
        {"CountedString extended 510",
         [&](M4AByteIO& w) { w.WriteCountedString(t510.c_str(), 510, 1, true); },
         Cat({0xFF, 0xFF, 0x00}, Text(t510))},
        {"CountedString extended short",
         [](M4AByteIO& w) { w.WriteCountedString("hi", 2, 1, true); }, {2, 'h', 'i'}},
        {"Bits then pad with ones",
         [](M4AByteIO& w) {
             // The bits fill a byte from the top: 1, then 0, then six ones of padding give
             // 10111111, or 0xBF.
             w.WriteBits(1, 1);
             w.WriteBits(0, 1);
             w.PadWriteBits(true);
         },
         {0xBF}},
        {"Bits then pad with zeros",
         [](M4AByteIO& w) {
             // 5 in three bits is 101; five zero bits complete it to 10100000, or 0xA0.
             w.WriteBits(5, 3);
             w.PadWriteBits(false);
         },
         {0xA0}},
        {"Pad on a byte boundary writes nothing",
         [](M4AByteIO& w) {
             // Eight bits complete a byte, so no bits are pending and the padding must not add a
             // byte of ones.
             w.WriteBits(0xC3, 8);
             w.PadWriteBits(true);
         },
         {0xC3}},
        {"Bits across bytes",
         [](M4AByteIO& w) {
             // 0101, 111111 and 000010 join to 01011111 11000010: the middle value is split, four
             // bits in the first byte and two in the second.
             w.WriteBits(0x5, 4);
             w.WriteBits(0x3F, 6);
             w.WriteBits(0x2, 6);
         },
         {0x5F, 0xC2}},
        {"64 bits", [](M4AByteIO& w) { w.WriteBits(0x0123456789ABCDEFull, 64); },
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"MpegLength 5 shortest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(5, 1); }, {0x05}},
        {"MpegLength 0x7F shortest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x7F, 1); },
         {0x7F}},
        {"MpegLength 0x80 shortest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x80, 2); },
         {0x81, 0x00}},
        {"MpegLength 0x3FFF shortest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x3FFF, 2); },
         {0xFF, 0x7F}},
        {"MpegLength 0x4000 shortest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x4000, 3); },
         {0x81, 0x80, 0x00}},
        {"MpegLength 0x1FFFFF shortest",
         [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x1FFFFF, 3); }, {0xFF, 0xFF, 0x7F}},
        {"MpegLength 0x200000 shortest",
         [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x200000, 4); }, {0x81, 0x80, 0x80, 0x00}},
        {"MpegLength largest", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x0FFFFFFF, 4); },
         {0xFF, 0xFF, 0xFF, 0x7F}},
        {"MpegLength 5 in 4", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(5, 4); },
         {0x80, 0x80, 0x80, 0x05}},
        {"MpegLength 0 in 4", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0, 4); },
         {0x80, 0x80, 0x80, 0x00}},
        {"Bytes null writes nothing", [](M4AByteIO& w) { w.WriteBytes(nullptr, 5); }, {}},
        {"Bytes zero writes nothing", [](M4AByteIO& w) { w.WriteBytes("abc", 0); }, {}},
    };
    for (const WriteCase& c : cases) {
        OpenWrite();
        c.write(io);
        EXPECT_EQ(Hex(Written()), Hex(c.expected)) << c.name;
        // The pending bits belong to `io` and not to the stream, so a new file does not clear
        // them. Bits left by one case would otherwise run into the bytes of the next.
        io.writeBitCount = 0;
        io.writeBitBuffer = 0;
    }
}

TEST_F(ByteIO, RefusedValuesRaiseBeforeWritingAnything) {
    const std::string t256(256, 'q');
    // Each value lies just past what its form can hold, or is no number at all. 256 does not fit
    // the eight whole bits of 8.8, nor a plain count byte; 0x80 needs eight bits where one length
    // byte carries seven; 0x10000000 needs 29 where four carry 28. Widths of 0 and 5 fall outside
    // 1 to 4.
    const WriteCase cases[] = {
        {"Fixed8_8 256", [](M4AByteIO& w) { w.WriteFixed8_8(256.0f); }, {}},
        {"Fixed8_8 NaN", [](M4AByteIO& w) { w.WriteFixed8_8(std::nanf("")); }, {}},
        {"Fixed16_16 65536", [](M4AByteIO& w) { w.WriteFixed16_16(65536.0f); }, {}},
        {"CountedString 256 plain",
         [&](M4AByteIO& w) { w.WriteCountedString(t256.c_str(), 256, 1, false); }, {}},
        {"MpegLength 0x10000000 in 4",
         [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x10000000, 4); }, {}},
        {"MpegLength max in 4", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(UINT32_MAX, 4); }, {}},
        {"MpegLength 0x80 in 1", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0x80, 1); }, {}},
        {"MpegLength in 0", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0, 0); }, {}},
        {"MpegLength in 5", [](M4AByteIO& w) { w.WriteMpegLengthOfWidth(0, 5); }, {}},
    };
    for (const WriteCase& c : cases) {
        OpenWrite();
        EXPECT_TRUE(RaisesEmpty([&] { c.write(io); })) << c.name;
        // The file is read back after the close, so a byte that was still in the buffer when the
        // error was raised would show here too.
        EXPECT_TRUE(Written().empty()) << c.name;
    }
}

TEST_F(ByteIO, IntegerReaders) {
    OpenRead({0xAB, 0x01, 0x02, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFD, 0xFC,
              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    EXPECT_EQ(io.ReadUInt8(), 0xABu);
    EXPECT_EQ(io.ReadUInt16(), 0x0102u);
    EXPECT_EQ(io.ReadUInt24(), 0x010203u);
    EXPECT_EQ(io.ReadUInt32(), 0xFFFEFDFCu);
    EXPECT_EQ(io.ReadUInt64(), 0x0102030405060708ull);
    // 1 + 2 + 3 + 4 + 8 bytes: each reader moves on by its own width.
    EXPECT_EQ(io.GetPosition(), 18u);
}

TEST(FixedPointValues, FromTheWordThatHoldsThem) {
    // The word is divided by 256 or 65536. These results need at most 17 significant bits, which a
    // float holds exactly, so they can be compared for equality.
    EXPECT_EQ(M4AByteIO::Fixed8_8Value(0xFFFF), 255.99609375f);
    EXPECT_EQ(M4AByteIO::Fixed8_8Value(0x0180), 1.5f);
    EXPECT_EQ(M4AByteIO::Fixed8_8Value(0), 0.0f);
    EXPECT_EQ(M4AByteIO::Fixed16_16Value(0x00018000u), 1.5f);
    EXPECT_EQ(M4AByteIO::Fixed16_16Value(0xFFFF8000u), 65535.5f);
    EXPECT_EQ(M4AByteIO::Fixed16_16Value(0x00010001u), 1.0f + 1.0f / 65536);
}

TEST_F(ByteIO, ReadersAtTheEndOfTheFileDeliverZeros) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<uint64_t(M4AByteIO&)> read;
        uint64_t value;
    };
    // Missing bytes count as zeros at the low end, and those that were there keep their places:
    // 0x12 alone reads as 0x1200. For the length, 0x81 gives 1 and asks for another byte; the zero
    // that stands in for it ends the length at 1 * 128 + 0 = 0x80.
    const Case cases[] = {
        {"UInt8 at end", {}, [](M4AByteIO& r) { return r.ReadUInt8(); }, 0},
        {"UInt16 one short", {0x12}, [](M4AByteIO& r) { return r.ReadUInt16(); }, 0x1200},
        {"UInt24 one short", {0x12, 0x34}, [](M4AByteIO& r) { return r.ReadUInt24(); },
         0x123400},
        {"UInt32 two short", {0x12, 0x34}, [](M4AByteIO& r) { return r.ReadUInt32(); },
         0x12340000},
        {"UInt64 one short", {1, 2, 3, 4, 5, 6, 7},
         [](M4AByteIO& r) { return r.ReadUInt64(); }, 0x0102030405060700ull},
        {"Bits at end", {}, [](M4AByteIO& r) { return r.ReadBits(12); }, 0},
        {"MpegLength with a continued last byte", {0x81},
         [](M4AByteIO& r) { return uint64_t(r.ReadMpegLength()); }, 0x80},
    };
    for (const Case& c : cases) {
        OpenRead(c.bytes);
        EXPECT_EQ(c.read(io), c.value) << c.name;
        // Closes this case's stream before the next OpenRead overwrites the pointer. The
        // framework's own call at the end of the test then finds null.
        TearDown();
    }
}

TEST_F(ByteIO, ReadBytesReportsTheEndWithoutRaising) {
    OpenRead({1, 2, 3});
    uint8_t b[8];
    // The filler differs from zero, so the zeros expected below can only come from the read
    // itself.
    std::memset(b, 0xEE, sizeof b);
    EXPECT_EQ(io.ReadBytes(b, 0), 0u);
    EXPECT_EQ(io.ReadBytes(b, 2), 2u);
    EXPECT_EQ(b[1], 2);
    std::memset(b, 0xEE, sizeof b);
    // A request that is met only in part returns 0, not the part's length, though the byte that
    // came is in the buffer.
    EXPECT_EQ(io.ReadBytes(b, 4), 0u);  // one byte came, then the end
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 0);  // no uninitialised memory past the end
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(io.ReadBytes(b, 1), 0u);
    // The null goes in as the explicit stream, and `empty` has no stream of its own to fall back
    // on.
    M4AStream* none = nullptr;
    M4AByteIO empty;
    EXPECT_EQ(empty.ReadBytes(b, 4, none), 0u);  // no stream at all
}

TEST_F(ByteIO, PeekBytesReturnsToThePosition) {
    OpenRead({1, 2, 3, 4, 5});
    io.SetPosition(1);
    uint8_t b[3] = {};
    // From position 1 this copies 2, 3, 4. The position must be 1 again afterwards, so that the
    // next read delivers the same 2.
    EXPECT_EQ(io.PeekBytes(b, 3), 3u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[2], 4);
    EXPECT_EQ(io.GetPosition(), 1u);
    EXPECT_EQ(io.ReadUInt8(), 2u);
}

TEST_F(ByteIO, BitReader) {
    OpenRead({0xA5, 0x3C, 0xF0, 0x0F});
    // 0xA5 is 10100101: the first three bits are 101 and the other five 00101, both 5. That uses
    // up the byte, so no bits stay pending.
    EXPECT_EQ(io.ReadBits(3), 5u);
    EXPECT_EQ(io.ReadBits(5), 5u);
    EXPECT_EQ(io.readBitCount, 0u);
    EXPECT_EQ(io.ReadBits(1), 0u);  // a new byte, 0x3C
    // A whole byte is taken from the stream for the first bit of it, so the position is already
    // past 0x3C while seven of its bits are still unread.
    EXPECT_EQ(io.GetPosition(), 2u);
    EXPECT_EQ(io.ReadBits(2), 1u);
    io.ResetReadBits();  // the rest of 0x3C is dropped
    // Reading resumes at 0xF0. Its upper half is 0xF; its lower half and the upper half of 0x0F
    // make the zero byte that follows.
    EXPECT_EQ(io.ReadBits(4), 0xFu);
    EXPECT_EQ(io.ReadBits(8), 0x00u);  // across the boundary into 0x0F
    EXPECT_EQ(io.ReadBits(4), 0xFu);
}

TEST_F(ByteIO, BitsSurviveAcrossWidths) {
    OpenRead({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x80});
    // The full width is an edge of its own, since shifting a 64-bit value by 64 is undefined in
    // C++. The single bit after it must come from the ninth byte, 0x80.
    EXPECT_EQ(io.ReadBits(64), 0x0123456789ABCDEFull);
    EXPECT_EQ(io.ReadBits(1), 1u);
}

TEST_F(ByteIO, MpegLengthReader) {
    struct Case {
        Bytes bytes;
        uint32_t value;
        uint64_t consumed;
    };
    // Each byte adds seven bits, and a clear top bit ends the length. In the fourth case the
    // fourth byte still asks for more, but reading stops there: the value is 0 and the 0x05 stays
    // unread at position 4. In the last case 0x7F ends the length at once, so the 0x01 is left
    // alone.
    const Case cases[] = {
        {{0x05}, 5, 1},
        {{0x81, 0x00}, 0x80, 2},
        {{0x80, 0x80, 0x80, 0x05}, 5, 4},
        {{0x80, 0x80, 0x80, 0x80, 0x05}, 0, 4},  // never more than four bytes
        {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF, 4},
        {{0x7F, 0x01}, 0x7F, 1},
    };
    for (const Case& c : cases) {
        OpenRead(c.bytes);
        EXPECT_EQ(io.ReadMpegLength(), c.value) << Hex(c.bytes);
        EXPECT_EQ(io.GetPosition(), c.consumed) << Hex(c.bytes);
        TearDown();
    }
}

TEST_F(ByteIO, StringReaders) {
    const std::string t1000(1000, 'k'), t300(300, 'm'), t255(255, 'n');
    struct Case {
        const char* name;
        Bytes bytes;
        // Gives the text and its byte length.
        std::function<char*(M4AByteIO&, uint32_t*)> read;
        std::string text;
        uint64_t position;
    };
    // ReadString gives no length, so this wrapper measures the text and lets it share a table with
    // the counted readers.
    const auto plain = [](M4AByteIO& r, uint32_t* length) {
        char* text = r.ReadString();
        *length = static_cast<uint32_t>(std::strlen(text));
        return text;
    };
    // The position covers the text plus its terminator or count bytes, and nothing after it: 1000
    // + 1 for the long string, 300 + 2 for the extended count 0xFF 0x2D, which is 255 + 45.
    const Case cases[] = {
        {"String", Text(std::string("ab\0cd", 5)), plain, "ab", 3},
        {"String empty", {0, 'x'}, plain, "", 1},
        {"String of 1000", Cat(Text(t1000), {0}), plain, t1000, 1001},
        {"Counted", Cat({3}, Text("abcd")),
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(1, false, n); }, "abc", 4},
        {"Counted two-byte units", Cat({2}, Text("abcd")),
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(2, false, n); }, "abcd", 5},
        {"Counted with zero bytes", {2, 0, 'a', 0, 'b', 'x'},
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(2, false, n); },
         std::string("\0a\0b", 4), 5},
        {"Counted zero", {0, 'a'},
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(1, false, n); }, "", 1},
        {"Counted extended 300", Cat({0xFF, 0x2D}, Text(t300)),
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(1, true, n); }, t300, 302},
        {"Counted extended 255", Cat({0xFF, 0x00}, Text(t255)),
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(1, true, n); }, t255, 257},
        {"Counted plain 255", Cat({0xFF}, Text(t255)),
         [](M4AByteIO& r, uint32_t* n) { return r.ReadCountedString(1, false, n); }, t255, 256},
    };
    for (const Case& c : cases) {
        OpenRead(c.bytes);
        uint32_t length = UINT32_MAX;
        char* text = c.read(io, &length);
        ASSERT_NE(text, nullptr) << c.name;
        // The string is built from the length, because a text of two-byte units may hold zero
        // bytes that would cut a plain C string short. The next check asks for a terminator after
        // those bytes as well.
        EXPECT_EQ(std::string(text, length), c.text) << c.name;
        EXPECT_EQ(text[length], '\0') << c.name;
        EXPECT_EQ(io.GetPosition(), c.position) << c.name;
        // The caller owns the text, even an empty one, and gives it back with Free.
        Free(text);
        TearDown();
    }
}

TEST_F(ByteIO, TextsRunningPastTheReadLimitFailTheRead) {
    // The limit ends the atom being read: a text that would run past it
    // allocates nothing for the rest and leaves the position one past it.
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t limit;
        std::function<char*(M4AByteIO&)> read;
    };
    // Each text needs more than is left: a count of 200 with three bytes before the limit, or
    // three two-byte units, 6 bytes, where the file has 4. In the last case the count itself never
    // ends, since all 64 bytes say that it goes on.
    const Case cases[] = {
        {"String without terminator inside", Text(std::string("abcdef\0", 7)), 4,
         [](M4AByteIO& r) { return r.ReadString(); }},
        {"String ended by the file", Text("abc"), UINT64_MAX,
         [](M4AByteIO& r) { return r.ReadString(); }},
        {"Counted longer than what remains", Cat({200}, Text("abc")), 4,
         [](M4AByteIO& r) { uint32_t n; return r.ReadCountedString(1, false, &n); }},
        {"Counted units past the file", Cat({3}, Text("abcd")), UINT64_MAX,
         [](M4AByteIO& r) { uint32_t n; return r.ReadCountedString(2, false, &n); }},
        {"Extended count of many 255 bytes", Bytes(64, 0xFF), UINT64_MAX,
         [](M4AByteIO& r) { uint32_t n; return r.ReadCountedString(1, true, &n); }},
    };
    for (const Case& c : cases) {
        OpenRead(c.bytes);
        // Set for each case, UINT64_MAX meaning no limit, because TearDown leaves the limit of the
        // case before in place.
        io.readLimit = c.limit;
        uint64_t end = c.limit == UINT64_MAX ? c.bytes.size() : c.limit;
        char* text = c.read(io);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_LE(std::strlen(text), end) << c.name;
        // One past the end marks the failed read, as a text that fits can at most reach the end
        // itself. With a limit of 4 the position becomes 5.
        EXPECT_EQ(io.GetPosition(), end + 1) << c.name;
        Free(text);
        TearDown();
    }
}

TEST_F(ByteIO, CountedTextTooLongForItsLengthFailsWithoutAllocating) {
    // An extended count of more than 2^31 two-byte characters, in a file
    // that claims to hold them: 2^32 bytes or more, which neither the 32-bit
    // length nor a 32-bit build's memory can take.
    Bytes bytes(8421505, 0xFF);  // adds up to 2147483775
    // A byte below 0xFF ends the extended count; zero adds nothing to the sum.
    bytes.push_back(0);
    OpenRead(bytes);
    // With the true size the text would already be refused for want of bytes. The claimed 2^40
    // bytes leave the length itself as the reason: 2 * 2147483775 is 2^32 + 254, which would wrap
    // to a mere 254 in 32 bits.
    io.currentSize = uint64_t(1) << 40;
    // Starts at a value other than the expected 0, to show that the failed read sets it.
    uint32_t length = 1;
    char* text = io.ReadCountedString(2, true, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(io.GetPosition(), io.currentSize + 1);
    Free(text);
}

TEST_F(ByteIO, RemainingCountsToTheLimitOrTheEnd) {
    OpenRead(Bytes(100, 7));
    EXPECT_EQ(io.Remaining(), 100u);
    io.SetPosition(30);
    EXPECT_EQ(io.Remaining(), 70u);
    {
        M4AReadLimitScope scope(&io, 50);
        // The limit at 50 comes before the end at 100, so 50 - 30 bytes remain. The inner scope
        // asks for 90, but the tighter limit stays in force.
        EXPECT_EQ(io.Remaining(), 20u);
        M4AReadLimitScope wider(&io, 90);  // an inner scope never widens
        EXPECT_EQ(io.Remaining(), 20u);
    }
    // Both scopes have ended, the inner one first, and the state without a limit is back.
    EXPECT_EQ(io.readLimit, UINT64_MAX);
    io.SetPosition(150);
    // Position 150 is past the end at 100. The unsigned difference would wrap to a huge number, so
    // the answer has to stop at 0.
    EXPECT_EQ(io.Remaining(), 0u);
}

TEST_F(ByteIO, SizeWhileWritingIsThePosition) {
    OpenWrite();
    io.WriteUInt32(1);
    EXPECT_EQ(io.GetSize(), 4u);
    io.SetPosition(2);
    // After the step back to 2 the size is 2, although four bytes were written; asking for it also
    // brings currentSize to the same value.
    EXPECT_EQ(io.GetSize(), 2u);
    EXPECT_EQ(io.currentSize, 2u);
    io.SetPosition(10);  // beyond the end: the file grows only when written
    io.WriteUInt8(9);
    // The four bytes of the integer, zeros in the gap from 4 to 9, and the 9 at offset 10.
    EXPECT_EQ(Hex(Written()), Hex({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9}));
}

TEST_F(ByteIO, NoStreamRaisesForPositions) {
    M4AByteIO none;
    // These calls raise without a stream, unlike ReadBytes, which answers 0.
    EXPECT_TRUE(RaisesEmpty([&] { none.GetPosition(); }));
    EXPECT_TRUE(RaisesEmpty([&] { none.SetPosition(1); }));
    EXPECT_TRUE(RaisesEmpty([&] { none.WriteUInt8(1); }));
}

TEST_F(ByteIO, ShortWriteRaises) {
    OpenWrite();
    platform::FailWritesAfter(3);
    // The stream buffers the bytes; the failure shows when they go out.
    EXPECT_TRUE(RaisesEmpty([&] {
        io.WriteUInt64(0x0102030405060708ull);
        // Flushing inside the function makes the failure appear where RaisesEmpty can catch it:
        // eight bytes go out and three are let through.
        io.stream->Flush();
    }));
    // Lifted here because TearDown closes the stream before it lifts the fault itself.
    platform::FailWritesAfter(-1);
}

TEST_F(ByteIO, ExplicitStreamIsUsedInsteadOfTheOwnOne) {
    OpenRead({1, 2, 3, 4});
    std::u16string other = velmor_test::ScratchPath();
    platform::File* f = platform::Open(other.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // This stream lives on the stack and is closed by the test; `io` only borrows it for single
    // calls.
    M4AStream second(f);
    io.WriteBytes("xyz", 3, &second);
    EXPECT_EQ(io.GetPosition(&second), 3u);
    // The fixture's own stream has not moved: each stream keeps its own position.
    EXPECT_EQ(io.GetPosition(), 0u);
    io.SetPosition(1, &second);
    io.WriteBytes("Q", 1, &second);
    EXPECT_TRUE(second.Close());
    Bytes b;
    ASSERT_TRUE(velmor_test::ReadNativeFile(other, &b));
    EXPECT_EQ(Hex(b), Hex(Text("xQz")));
}

// ------------------------------------------------------------- the stream

// Deterministic pseudo-random numbers for the mixed-operation test.
struct Random {
    // Must not be zero: shifts and exclusive-ors turn zero into zero, and the sequence would never
    // leave it. The seeds used below are all nonzero.
    uint64_t state;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1; `n` must not be zero.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// Sizes that sit around the buffer's edges and beyond it.
size_t PickSize(Random& r) {
    const size_t b = M4AStream::kBufferSize;
    const size_t sizes[] = {1, 2, 3, 7, 64, 4095, 4096, 4097, b - 1, b, b + 1, 2 * b + 13};
    // About a third of the sizes are spread over 1 to 5000, the rest come from the table. Zero is
    // never picked.
    if (r.Below(3) == 0) return 1 + r.Below(5000);
    return sizes[r.Below(sizeof sizes / sizeof sizes[0])];
}

// Runs the same random steps on a stream and on a byte vector that stands for the file: about
// three in ten are seeks, three reads and four writes. Fixed seeds make a failure repeatable, and
// its message names the seed and step.
TEST(Stream, MixedReadsWritesAndSeeksMatchAModel) {
    const size_t b = M4AStream::kBufferSize;
    for (uint64_t seed : {1ull, 2ull, 3ull, 0x9E3779B97F4A7C15ull}) {
        Random r{seed};
        // One and a half buffers, so the file's end does not fall on a buffer's edge at the start.
        Bytes model(b + b / 2);
        for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<uint8_t>(i * 31 + 7);
        std::u16string path = velmor_test::ScratchPath();
        ASSERT_TRUE(velmor_test::WriteNativeFile(path, model));
        platform::File* f = platform::Open(path.c_str(), "rb+");
        ASSERT_NE(f, nullptr);
        M4AStream s(f);
        size_t pos = 0;  // the model lives in memory, so size_t suffices
        for (int step = 0; step < 300; ++step) {
            int op = static_cast<int>(r.Below(10));
            if (op < 3) {
                // Seek anywhere up to a little past the end.
                pos = r.Below(model.size() + 3000);
                s.Seek(pos);
            } else if (op < 6) {
                size_t n = PickSize(r);
                Bytes got(n, 0xEE);
                size_t count = s.Read(got.data(), n);
                // A read at or past the end must deliver nothing, and one that crosses the end
                // only what is left before it.
                size_t expected = pos < model.size() ? std::min(n, model.size() - pos) : 0;
                ASSERT_EQ(count, expected) << "seed " << seed << " step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin() + pos))
                    << "seed " << seed << " step " << step << " read at " << pos;
                pos += count;
            } else {
                size_t n = PickSize(r);
                Bytes data(n);
                for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(r.Next());
                s.Write(data.data(), n);
                // A write that starts past the end leaves a gap, which must read as zeros in the
                // file as it does in the model.
                if (pos + n > model.size()) model.resize(pos + n, 0);
                std::copy(data.begin(), data.end(), model.begin() + pos);
                pos += n;
            }
            // Stops at the first difference, since later steps would only repeat it from a wrong
            // position.
            ASSERT_EQ(s.Tell(), static_cast<uint64_t>(pos)) << "seed " << seed << " step " << step;
        }
        s.Flush();
        s.Seek(0);
        uint64_t size = 0;
        ASSERT_TRUE(s.Size(&size));
        EXPECT_EQ(size, static_cast<uint64_t>(model.size())) << "seed " << seed;
        EXPECT_TRUE(s.Close());
        Bytes disk;
        ASSERT_TRUE(velmor_test::ReadNativeFile(path, &disk));
        ASSERT_EQ(disk.size(), model.size()) << "seed " << seed;
        EXPECT_TRUE(disk == model) << "seed " << seed;
    }
}

TEST(Stream, ByteAtATimeAcrossTheBufferBoundary) {
    const size_t b = M4AStream::kBufferSize;
    Bytes content(b * 2 + 100);
    // Mixing in the higher bits makes neighbouring blocks of 256 differ, so data from a wrong
    // block is noticed: offset 10 holds 10, but offset 266 holds 11.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    std::u16string path = velmor_test::ScratchPath();
    ASSERT_TRUE(velmor_test::WriteNativeFile(path, content));
    platform::File* f = platform::Open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    M4AStream s(f);
    // The single-byte reads cover three bytes on either side of offset b.
    s.Seek(b - 3);
    for (size_t i = b - 3; i < b + 3; ++i) {
        uint8_t v = 0;
        ASSERT_EQ(s.Read(&v, 1), 1u);
        EXPECT_EQ(v, content[i]) << i;
    }
    // A block larger than the buffer, starting inside it.
    Bytes big(b + 50);
    // Starts at b + 3 and ends at 2b + 53, inside the 2b + 100 bytes of the file, so the full
    // count must come back.
    ASSERT_EQ(s.Read(big.data(), big.size()), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), content.begin() + b + 3));
    // Back into the earlier part after the large read.
    s.Seek(10);
    uint8_t v = 0;
    ASSERT_EQ(s.Read(&v, 1), 1u);
    EXPECT_EQ(v, content[10]);
    EXPECT_TRUE(s.Close());
}

TEST(Stream, OverwriteInsideTheBuffer) {
    std::u16string path = velmor_test::ScratchPath();
    platform::File* f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    M4AStream s(f);
    s.Write("abcdef", 6);
    s.Seek(2);
    s.Write("XY", 2);
    uint64_t size = 0;
    ASSERT_TRUE(s.Size(&size));
    // The size stays 6 although the position is 4: stepping back to overwrite must not cut off
    // "ef".
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(s.Tell(), 4u);
    EXPECT_TRUE(s.Close());
    Bytes disk;
    ASSERT_TRUE(velmor_test::ReadNativeFile(path, &disk));
    EXPECT_EQ(Hex(disk), Hex(Text("abXYef")));
}

TEST(Stream, LargeWriteAfterBufferedBytesKeepsTheOrder) {
    const size_t b = M4AStream::kBufferSize;
    std::u16string path = velmor_test::ScratchPath();
    platform::File* f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    M4AStream s(f);
    Bytes expected;
    Bytes head = Text("head");
    s.Write(head.data(), head.size());
    expected = head;
    Bytes big(b * 2 + 1);
    // The pattern repeats every 251 bytes, an odd length, so it does not line up with blocks whose
    // size is a power of two, and a misplaced block shows.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
    // Too large for the buffer, which may still hold "head"; those four bytes have to reach the
    // file before this block does.
    s.Write(big.data(), big.size());
    expected = Cat(expected, big);
    s.Write("tail", 4);
    expected = Cat(expected, Text("tail"));
    EXPECT_EQ(s.Tell(), expected.size());
    EXPECT_TRUE(s.Close());
    Bytes disk;
    ASSERT_TRUE(velmor_test::ReadNativeFile(path, &disk));
    EXPECT_TRUE(disk == expected);
}

TEST(Stream, CloseReportsAFailedWrite) {
    std::u16string path = velmor_test::ScratchPath();
    platform::File* f = platform::Open(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    M4AStream s(f);
    s.Write("0123456789", 10);
    // Set after the write, whose ten bytes still wait in the buffer. Only four get through when
    // Close sends them, and the failure comes back as its result.
    platform::FailWritesAfter(4);
    EXPECT_FALSE(s.Close());
    // This test does not use the fixture, so no TearDown lifts the fault for the tests that
    // follow.
    platform::FailWritesAfter(-1);
}

}  // namespace
}  // namespace velmor
