// Tables as bytes: rows after their count, path lookup by row, and row counts
// from untrusted files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "descriptors/field_test_support.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

// An "entryCount" followed by "entries" of a 16-bit and a 32-bit column, as
// an owner holds them.
struct Entries {
    // The table is built with the address of `count`, so `count` must be declared first; that
    // order also keeps it alive until the table is destroyed.
    M4AInteger32Property count{"entryCount"};
    M4ATableProperty table{"entries", &count};
    Entries() {
        // An accepted column passes into the table's ownership, so nothing here deletes it.
        table.AddColumn(new M4AInteger16Property("a"));
        table.AddColumn(new M4AInteger32Property("b"));
    }
    M4AProperty* a() { return table.Column(0); }
    M4AProperty* b() { return table.Column(1); }
    void Read(M4AByteIO& io) {
        // The table reads no count of its own. It takes the number of rows from the count
        // property, which must therefore be read first, and written first to keep the same layout.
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

TEST(TableProperty, ReadsRowByRowAndWritesTheSameBytes) {
    // The values lie row by row, not column by column: a 4-byte count, then three rows of 2 + 4
    // bytes, 22 bytes in all.
    Bytes bytes = Cat({U32(3), U16(1), U32(10), U16(2), U32(20), U16(3), U32(30)});
    ByteReader r(bytes);
    Entries e;
    e.Read(r.io());
    EXPECT_FALSE(r.ReadFailed());
    EXPECT_EQ(r.Position(), bytes.size());
    ASSERT_EQ(e.table.GetCount(), 3u);
    EXPECT_EQ(e.a()->GetCount(), 3u);
    EXPECT_EQ(e.a()->GetValue(2), 3u);
    EXPECT_EQ(e.b()->GetValue(1), 20u);
    EXPECT_EQ(HexOf(e.Write()), HexOf(bytes));
}

TEST(TableProperty, ZeroRowsReadAndWriteNothingAndEmptyTheColumns) {
    // The two bytes after the count belong to nobody. A position of 4 shows that a table with no
    // rows leaves them unread.
    ByteReader r(Cat({U32(0), Hex("AA BB")}));
    Entries e;
    e.Read(r.io());
    EXPECT_EQ(r.Position(), 4u);
    EXPECT_EQ(e.a()->GetCount(), 0u);
    EXPECT_EQ(e.b()->GetCount(), 0u);
    EXPECT_EQ(HexOf(e.Write()), HexOf(U32(0)));
}

TEST(TableProperty, WithoutColumnsReadsAndWritesNothing) {
    M4AInteger8Property count("n");
    M4ATableProperty table("rows", &count);
    // Giving the property to the table made it read-only, so it is unlocked before a count is set
    // by hand. Five rows are asked for and five bytes are there, so it is the missing columns that
    // keep the position at 0.
    count.SetReadOnly(false);
    count.SetTypedValue(5);
    ByteReader r(Hex("01 02 03 04 05"));
    table.Read(r.io(), 0);
    EXPECT_EQ(r.Position(), 0u);
    EXPECT_TRUE(WriteWith([&](M4AByteIO& io) { table.Write(io, 0); }).empty());
}

TEST(TableProperty, OmittedColumnIsSkippedInEveryRow) {
    Entries e;
    e.a()->SetOmitted(true);
    // Only `b` is in the stream: 4 bytes of count and two rows of 4 bytes. Reading `a` as well
    // would shift every later value by two bytes.
    Bytes bytes = Cat({U32(2), U32(10), U32(20)});
    ByteReader r(bytes);
    e.Read(r.io());
    EXPECT_EQ(r.Position(), bytes.size());
    EXPECT_EQ(e.b()->GetValue(1), 20u);
    EXPECT_EQ(HexOf(e.Write()), HexOf(bytes));
}

TEST(TableProperty, CountPropertyIsReadOnlyAndOnlyOfTwoClasses) {
    Entries e;
    EXPECT_TRUE(e.count.IsReadOnly());
    // A direct change would let the count disagree with the length of the columns. The refusal
    // raises an error whose place is the name of the count property, and the count stays 0.
    ErrorInfo err = Raise([&] { e.table.SetCount(4); });
    EXPECT_TRUE(err.raised);
    EXPECT_EQ(err.number, 13);
    EXPECT_EQ(err.text, "property is read-only");
    EXPECT_EQ(err.place, "entryCount");
    EXPECT_EQ(e.table.GetCount(), 0u);

    M4AInteger8Property small("n");
    M4ATableProperty eight("rows", &small);
    EXPECT_EQ(eight.CountProperty(), &small);
    EXPECT_TRUE(small.IsReadOnly());

    // Only 8-bit and 32-bit counts are accepted. A 16-bit one leaves the table without a count
    // property, so it reports 0 rows, and the refused property is not locked.
    M4AInteger16Property other("n");
    M4ATableProperty refused("rows", &other);
    EXPECT_EQ(refused.CountProperty(), nullptr);
    EXPECT_FALSE(other.IsReadOnly());
    EXPECT_EQ(refused.GetCount(), 0u);
}

TEST(TableProperty, AddColumnRefusesTablesAndDescriptorLists) {
    // The candidates are locals that this test destroys itself, so a table that kept one would
    // hold on to an object it must not own.
    Entries e;
    M4AInteger8Property n("n");
    M4ATableProperty inner("inner", &n);
    M4ADescriptorProperty list("list", 3, 3, false, false);
    // Refused columns are not taken over by the table.
    e.table.AddColumn(&inner);
    e.table.AddColumn(&list);
    e.table.AddColumn(nullptr);
    EXPECT_EQ(e.table.ColumnCount(), 2u);
}

TEST(TableProperty, RowsAddedByTheOwner) {
    Entries e;
    uint32_t row = e.table.AddRow();
    EXPECT_EQ(row, 0u);
    // Column() returns the base type, and the typed setter takes the value first, then the row.
    // The casts are unchecked and must match the classes that Entries adds.
    static_cast<M4AInteger16Property*>(e.a())->SetTypedValue(7, row);
    static_cast<M4AInteger32Property*>(e.b())->SetTypedValue(70, row);
    EXPECT_EQ(e.table.GetCount(), 1u);
    EXPECT_TRUE(e.count.IsReadOnly());
    EXPECT_EQ(HexOf(e.Write()), HexOf(Cat({U32(1), U16(7), U32(70)})));
    // Growing from one row to three must lengthen the columns and the count together.
    e.table.SetRowCount(3);
    EXPECT_EQ(e.b()->GetCount(), 3u);
    EXPECT_EQ(e.table.GetCount(), 3u);
}

TEST(TableProperty, PathsSelectRowsAndColumns) {
    Entries e;
    e.table.SetRowCount(5);
    M4AProperty* found = nullptr;
    uint32_t index = 99;
    // Rows are numbered from 0, so with five rows the index 5 is the first that fails and 4 the
    // last that works. A failed lookup leaves `found` null here.
    EXPECT_FALSE(e.table.FindProperty("entries[5].b", &found, &index));
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(e.table.FindProperty("entries[4].b", &found, &index));
    EXPECT_EQ(found, e.b());
    EXPECT_EQ(index, 4u);
    // Table and column names are matched without regard to case.
    EXPECT_TRUE(e.table.FindProperty("ENTRIES[1].A", &found, &index));
    EXPECT_EQ(found, e.a());
    EXPECT_EQ(index, 1u);
    // Without an index the row stays what the caller gave.
    index = 3;
    EXPECT_TRUE(e.table.FindProperty("entries.b", &found, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(e.table.FindProperty("entries", &found, &index));
    EXPECT_EQ(found, &e.table);
    // An index needs a column after it: row 2 exists, yet the path to a whole row finds nothing.
    // An unknown column or table name fails too.
    EXPECT_FALSE(e.table.FindProperty("entries[2]", &found, &index));
    EXPECT_FALSE(e.table.FindProperty("entries[2].c", &found, &index));
    EXPECT_FALSE(e.table.FindProperty("other.b", &found, &index));

    M4AInteger8Property n("n");
    // A table without a name does not make its columns reachable by their bare names.
    M4ATableProperty unnamed(nullptr, &n);
    unnamed.AddColumn(new M4AInteger8Property("x"));
    EXPECT_FALSE(unnamed.FindProperty("x", &found, &index));
}

TEST(TableProperty, ParentAtomReachesEveryColumn) {
    // Only the pointer's value is compared, so the address of an int can stand for an atom. This
    // holds as long as the calls below store the pointer and never follow it.
    int dummy = 0;
    M4AAtom* atom = reinterpret_cast<M4AAtom*>(&dummy);
    Entries e;
    e.table.SetParentAtom(atom);
    EXPECT_EQ(e.a()->GetParentAtom(), atom);
    EXPECT_EQ(e.b()->GetParentAtom(), atom);
    // A column added after the parent was set must receive it too, so the order of the two calls
    // does not matter.
    e.table.AddColumn(new M4AInteger8Property("c"));
    EXPECT_EQ(e.table.Column(2)->GetParentAtom(), atom);
}

// ----------------------------------------------------- untrusted counts

TEST(TableUntrusted, CountBeyondTheFileAllocatesNothingAndFailsTheRead) {
    // The count asks for 1073741824 rows of 6 bytes, over 6 GB, while a single row follows. The
    // check has to come before the columns are sized.
    ByteReader r(Cat({U32(0x40000000), U16(1), U32(2)}));
    Entries e;
    e.Read(r.io());
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(e.a()->GetCount(), 0u);
    EXPECT_EQ(e.b()->GetCount(), 0u);
    // The count follows the empty columns, so the table writes consistently.
    EXPECT_EQ(e.table.GetCount(), 0u);
    EXPECT_EQ(HexOf(e.Write()), HexOf(U32(0)));
}

TEST(TableUntrusted, CountIsCheckedAgainstTheEndOfTheAtom) {
    // Two rows are in the file, but the atom ends after the first.
    Bytes bytes = Cat({U32(2), U16(1), U32(10), U16(2), U32(20)});
    ByteReader r(bytes);
    // The limit covers the 4-byte count and one 6-byte row, 10 of the 16 bytes. The whole read is
    // refused; the row that would fit is not kept.
    M4AReadLimitScope scope(&r.io(), 4 + 6);
    Entries e;
    e.Read(r.io());
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(e.a()->GetCount(), 0u);
}

TEST(TableUntrusted, RowsOfBitFieldsCountByTheirBits) {
    // Sixteen one-bit rows fit in two bytes; seventeen do not.
    for (uint32_t rows : {16u, 17u}) {
        M4AInteger8Property count("n");
        M4ATableProperty table("flags", &count);
        table.AddColumn(new M4ABitsProperty("flag", 1));
        // Bits are taken from the top of each byte. A5 starts with a 1, which is row 0, and 5A
        // ends with a 0, which is row 15. A seventeenth row would need a third byte.
        ByteReader r(Cat({U8(uint8_t(rows)), Hex("A5 5A")}));
        count.Read(r.io(), 0);
        table.Read(r.io(), 0);
        if (rows == 16) {
            EXPECT_FALSE(r.ReadFailed());
            ASSERT_EQ(table.Column(0)->GetCount(), 16u);
            EXPECT_EQ(table.Column(0)->GetValue(0), 1u);
            EXPECT_EQ(table.Column(0)->GetValue(15), 0u);
        } else {
            EXPECT_TRUE(r.ReadFailed());
            EXPECT_EQ(table.Column(0)->GetCount(), 0u);
        }
    }
}

TEST(TableUntrusted, CountedTextColumnsNeedAByteARow) {
    for (uint32_t rows : {5u, 6u}) {
        M4AInteger8Property count("n");
        M4ATableProperty table("keywords", &count);
        table.AddColumn(new M4AStringProperty("string", true, false));
        // Each text takes at least its count byte, so five zero bytes hold five empty texts and a
        // sixth row cannot fit.
        ByteReader r(Cat({U8(uint8_t(rows)), Bytes(5, 0)}));
        count.Read(r.io(), 0);
        table.Read(r.io(), 0);
        EXPECT_EQ(r.ReadFailed(), rows == 6) << rows;
        EXPECT_EQ(table.Column(0)->GetCount(), rows == 6 ? 0u : 5u) << rows;
    }
}

TEST(TableUntrusted, ColumnsOfZeroWidthStillCountOneByteARow) {
    M4AInteger32Property count("n");
    M4ATableProperty table("rows", &count);
    // A column of width 0 uses no bytes, so by width alone any count would fit. Counting at least
    // one byte a row makes 4294967295 rows fail against the 3 bytes left.
    table.AddColumn(new M4ABytesProperty("empty", 0));
    ByteReader r(Cat({U32(0xFFFFFFFF), Bytes(3, 0)}));
    count.Read(r.io(), 0);
    table.Read(r.io(), 0);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(table.Column(0)->GetCount(), 0u);
}

// ------------------------------------------------------- creator table

// Each row writes its name with the width its own "isUTF8String" gives.
TEST(CreatorTable, EachRowWritesWithItsOwnWidth) {
    M4AInteger8Property count("creatorCount");
    M4ACreatorTableProperty table("creators", &count);
    table.AddColumn(new M4ABytesProperty("languageCode", 3));
    table.AddColumn(new M4ABitsProperty("isUTF8String", 1));
    table.AddColumn(new M4ABitsProperty("reserved", 7));
    table.AddColumn(new M4AStringProperty("name", true, false));
    // The flag is the top bit of the byte after the language. With 00 the count 2 means two 2-byte
    // characters, so four bytes follow; with 80 it means two bytes.
    Bytes rows = Cat({Str("eng"), Hex("00"), U8(2), Hex("00 41 00 42"), Str("fra"), Hex("80"),
                      U8(2), Str("hi")});
    ByteReader r(Cat({U8(2), rows}));
    count.Read(r.io(), 0);
    table.Read(r.io(), 0);
    EXPECT_EQ(r.Position(), 1 + rows.size());
    EXPECT_EQ(HexOf(TextOf(table.Column(3), 0)), "00 41 00 42");
    EXPECT_EQ(HexOf(TextOf(table.Column(3), 1)), "68 69");

    // Switching the first row to one-byte characters doubles its count.
    table.Column(1)->SetValue(1, 0);
    Bytes out = WriteWith([&](M4AByteIO& io) { table.Write(io, 0); });
    // The stored text bytes do not change with the flag, only how they are counted: 4 bytes are
    // two wide characters or four narrow ones. The second row keeps its own width and count.
    EXPECT_EQ(HexOf(out), HexOf(Cat({Str("eng"), Hex("80"), U8(4), Hex("00 41 00 42"),
                                     Str("fra"), Hex("80"), U8(2), Str("hi")})));
}

}  // namespace
}  // namespace test
}  // namespace velmor
