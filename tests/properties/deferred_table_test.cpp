// Tables whose rows are decoded on first use: what triggers the decoding,
// where the bytes come from (the stream read, the kept bytes, a copy), and
// what happens when they can no longer be had.
#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "descriptors/field_test_support.h"
#include "io/source_bytes.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

// A count and a deferrable table of a 32-bit and a 16-bit column, and the
// omitted third column that the rows do not hold.
struct Deferrable {
    M4AInteger32Property count{"entryCount"};
    M4ATableProperty table{"entries", &count};
    Deferrable() {
        table.AllowDeferredRows();
        table.AddColumn(new M4AInteger32Property("a"));
        table.AddColumn(new M4AInteger16Property("b"));
        M4AProperty* derived = new M4AInteger32Property("derived");
        derived->SetOmitted(true);
        table.AddColumn(derived);
    }
    void Read(M4AByteIO& io) {
        count.Read(io, 0);
        table.Read(io, 0);
    }
    Bytes Write() {
        return WriteWith([&](M4AByteIO& io) {
            count.Write(io, 0);
            table.Write(io, 0);
        });
    }
};

// `rows` rows of 6 bytes after their count, and a trailer byte.
Bytes Rows(uint32_t rows) {
    Bytes b = U32(rows);
    for (uint32_t r = 0; r < rows; ++r) {
        Bytes row = Cat({U32(1000 + r), U16(static_cast<uint16_t>(r * 3))});
        b.insert(b.end(), row.begin(), row.end());
    }
    b.push_back(0xEE);
    return b;
}

// 200 rows: 1,200 bytes, above the size from which rows are deferred.
const uint32_t kRows = 200;

TEST(DeferredTable, ReadMovesPastTheRowsAndDecodesOnEveryKindOfFirstUse) {
    enum Use { kColumn, kPathIntoRows, kPathOfARow, kRowCount, kAddRow };
    for (Use use : {kColumn, kPathIntoRows, kPathOfARow, kRowCount, kAddRow}) {
        SCOPED_TRACE(use);
        Bytes bytes = Rows(kRows);
        ByteReader r(bytes);
        Deferrable d;
        d.Read(r.io());
        EXPECT_FALSE(r.ReadFailed());
        EXPECT_EQ(r.Position(), bytes.size() - 1);
        EXPECT_EQ(r.io().ReadUInt8(), 0xEE);
        ASSERT_TRUE(d.table.IsDeferred());
        EXPECT_EQ(d.table.GetCount(), kRows);
        // The path of the table itself, and the column's place, decode nothing.
        M4AProperty* found = nullptr;
        EXPECT_TRUE(d.table.FindProperty("entries", &found, nullptr));
        EXPECT_EQ(d.table.FindColumn("B"), 1u);
        EXPECT_TRUE(d.table.IsDeferred());

        uint32_t row = 0;
        switch (use) {
            case kColumn: d.table.Column(0); break;
            case kPathIntoRows: ASSERT_TRUE(d.table.FindProperty("entries.b", &found, &row)); break;
            case kPathOfARow: d.table.FindProperty("entries[7]", &found, &row); break;
            case kRowCount: d.table.SetRowCount(kRows); break;
            case kAddRow: d.table.AddRow(); break;
        }
        EXPECT_FALSE(d.table.IsDeferred());
        // Decoding is not a change; resizing is.
        EXPECT_EQ(d.table.IsModified(), use == kAddRow);
        EXPECT_EQ(d.table.Column(0)->GetValue(0), 1000u);
        EXPECT_EQ(d.table.Column(0)->GetValue(kRows - 1), 1000u + kRows - 1);
        EXPECT_EQ(d.table.Column(1)->GetValue(7), 21u);
        EXPECT_EQ(d.table.Column(2)->GetCount(), use == kAddRow ? kRows + 1 : kRows);
        // The decoding read elsewhere and gave the position back.
        EXPECT_EQ(r.Position(), bytes.size());
    }
}

TEST(DeferredTable, SmallTablesAndTablesNotAllowedAreDecodedAtOnce) {
    for (bool allowed : {true, false}) {
        for (uint32_t rows : {3u, kRows}) {
            ByteReader r(Rows(rows));
            M4AInteger32Property count{"entryCount"};
            M4ATableProperty table{"entries", &count};
            if (allowed) table.AllowDeferredRows();
            table.AddColumn(new M4AInteger32Property("a"));
            table.AddColumn(new M4AInteger16Property("b"));
            count.Read(r.io(), 0);
            table.Read(r.io(), 0);
            EXPECT_EQ(table.IsDeferred(), allowed && rows == kRows) << allowed << " " << rows;
        }
    }
}

TEST(DeferredTable, UntouchedRowsAreWrittenBackAsReadFromEverySource) {
    // From the stream they were read from and from the kept bytes of the
    // file; and decoded rows give the same bytes.
    enum Source { kStream, kKept, kDecoded };
    for (Source source : {kStream, kKept, kDecoded}) {
        SCOPED_TRACE(source);
        Bytes bytes = Rows(kRows);
        ByteReader r(bytes);
        M4ASourceBytes kept;
        if (source == kKept) {
            ASSERT_TRUE(kept.Capture(&r.io(), 0, bytes.size()));
            r.io().capturedBytes = &kept;
            r.io().SetPosition(0);
        }
        Deferrable d;
        d.Read(r.io());
        ASSERT_TRUE(d.table.IsDeferred());
        if (source == kDecoded) d.table.Decode();
        Bytes expected(bytes.begin(), bytes.end() - 1);
        EXPECT_EQ(HexOf(d.Write()), HexOf(expected));
        if (source == kDecoded) continue;
        if (source == kStream)
            EXPECT_FALSE(d.table.IsDeferred());  // decoded to be written
        else
            EXPECT_TRUE(d.table.IsDeferred());   // written from the bytes
        r.io().capturedBytes = nullptr;
    }
}

TEST(DeferredTable, ReadsOnlyFromTheStreamItWasReadFrom) {
    // Another stream in the byte I/O (a file replaced, a new file being
    // written) has other bytes: the rows fail clearly rather than decode
    // from it, unless the file's bytes were kept.
    for (bool keptFirst : {false, true}) {
        TempDir dir;
        Bytes bytes = Rows(kRows);
        std::string path = dir.Write("t.bin", bytes);
        FileIO io(path, 'r');
        ASSERT_TRUE(io.ok());
        M4ASourceBytes kept;
        if (keptFirst) {
            ASSERT_TRUE(kept.Capture(&io, 0, bytes.size()));
            io.SetPosition(0);
        }
        Deferrable d;
        d.Read(io);
        ASSERT_TRUE(d.table.IsDeferred());
        if (keptFirst) io.capturedBytes = &kept;
        M4AStream* old = io.stream;
        std::string other = dir.Write("other.bin", Bytes(bytes.size(), 0x55));
        io.stream = new M4AStream(platform::Open(Utf16(other).c_str(), "rb"));
        if (keptFirst) {
            EXPECT_EQ(d.table.Column(0)->GetValue(5), 1005u);
        } else {
            EXPECT_TRUE(RaisesEmpty([&] { d.table.Column(0); }));
            EXPECT_TRUE(d.table.IsDeferred());
        }
        io.stream->Close();
        delete io.stream;
        io.stream = old;
        io.capturedBytes = nullptr;
    }
}

TEST(DeferredTable, RowsCutOffTheFileAfterTheReadDecodeAsZeros) {
    // Another process shortened the file between the read and the first
    // use: the rows that are gone read as zeros, as at the end of a file
    // (rows the stream still holds from the read keep their values).
#ifdef _WIN32
    GTEST_SKIP() << "a file open for reading is not shortened here on Windows";
#else
    const uint32_t rows = 100000;
    TempDir dir;
    Bytes bytes = Rows(rows);
    std::string path = dir.Write("t.bin", bytes);
    FileIO io(path, 'r');
    ASSERT_TRUE(io.ok());
    Deferrable d;
    d.Read(io);
    ASSERT_TRUE(d.table.IsDeferred());
    ASSERT_EQ(truncate(path.c_str(), 4 + 6 * 10), 0);
    EXPECT_EQ(d.table.Column(0)->GetValue(9), 1009u);
    EXPECT_EQ(d.table.Column(0)->GetValue(rows / 2), 0u);
    EXPECT_EQ(d.table.Column(1)->GetValue(rows - 1), 0u);
#endif
}

TEST(DeferredTable, ReadingAgainDropsTheRowsOfTheFirstRead) {
    Bytes bytes = Cat({Rows(kRows), Rows(kRows + 1)});
    ByteReader r(bytes);
    Deferrable d;
    d.Read(r.io());
    r.io().ReadUInt8();
    d.Read(r.io());
    EXPECT_EQ(d.table.Column(0)->GetCount(), kRows + 1);
    EXPECT_EQ(d.table.Column(0)->GetValue(kRows), 1000u + kRows);
}

// ------------------------------------------------------ deferred payloads

TEST(DeferredPayload, LargeValuesWaitForTheirFirstUseAndWriteBackAsRead) {
    const uint32_t n = M4ABytesProperty::kDeferredBytes + 5;
    Bytes bytes(n + 1);
    for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    enum Use { kReference, kCopy, kWrite, kWriteKept, kSet };
    for (Use use : {kReference, kCopy, kWrite, kWriteKept, kSet}) {
        SCOPED_TRACE(use);
        ByteReader r(bytes);
        M4ASourceBytes kept;
        if (use == kWriteKept) {
            ASSERT_TRUE(kept.Capture(&r.io(), 0, bytes.size()));
            r.io().capturedBytes = &kept;
            r.io().SetPosition(0);
        }
        M4ABytesProperty p("data");
        p.AllowDeferredValue();
        p.SetReadSize(n);
        p.Read(r.io(), 0);
        EXPECT_EQ(r.Position(), n);
        EXPECT_TRUE(p.IsDeferred());
        EXPECT_EQ(p.GetValueSize(), n);  // the size needs no bytes
        Bytes expected(bytes.begin(), bytes.begin() + n);
        switch (use) {
            case kReference:
                EXPECT_EQ(Bytes(p.GetValueReference(), p.GetValueReference() + n), expected);
                break;
            case kCopy: EXPECT_EQ(DataOf(&p), expected); break;
            case kWrite:
            case kWriteKept:
                EXPECT_EQ(WriteWith([&](M4AByteIO& io) { p.Write(io, 0); }), expected);
                // Written from the kept bytes, it did not need fetching.
                EXPECT_EQ(p.IsDeferred(), use == kWriteKept);
                break;
            case kSet: {
                const uint8_t other[3] = {1, 2, 3};
                p.SetValue(other, 3);
                EXPECT_EQ(DataOf(&p), Hex("01 02 03"));
                break;
            }
        }
        EXPECT_EQ(r.Position(), n);
        r.io().capturedBytes = nullptr;
    }
}

TEST(DeferredPayload, SmallValuesAndValuesNotAllowedAreReadAtOnce) {
    Bytes bytes(M4ABytesProperty::kDeferredBytes, 0xAB);
    for (bool allowed : {true, false}) {
        for (uint32_t n : {100u, M4ABytesProperty::kDeferredBytes}) {
            ByteReader r(bytes);
            M4ABytesProperty p("data");
            if (allowed) p.AllowDeferredValue();
            p.SetReadSize(n);
            p.Read(r.io(), 0);
            EXPECT_EQ(p.IsDeferred(), allowed && n == M4ABytesProperty::kDeferredBytes);
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
