/*
 * Builds sample tables, sample descriptions and descriptor atoms as bytes, parses them and checks
 * both the values found and the bytes written back. Most cases are wrapped into a single moov with
 * one track, looked up by path through a ReadTree, and then moov is written and compared with the
 * input. Tests that change a field, start from a wrong count or create an atom in memory compare
 * against expected bytes built separately. Atoms and properties are plain pointers taken from the
 * tree, so they are used only while the tree is in scope. Damaged tables are covered as well: they
 * must be kept as raw bytes instead of failing the read.
 */
#include "atoms/sample_atoms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "atoms/atom_test_support.h"
#include "descriptors/descriptor.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace {

using namespace atomio;

const char* const kStbl = "moov.trak.mdia.minf.stbl";

// A file whose only track's sample table holds the given atoms.
Bytes InStbl(std::vector<Atom> atoms) {
    Atom stbl("stbl", std::move(atoms));
    // The moov is the only top-level atom, so writing it alone has to reproduce the whole file.
    // The round-trip checks below depend on that.
    return Atom("moov", {Atom("trak", {Atom("mdia", {Atom("minf", {stbl})})})}).Serialize();
}

// The count is passed separately from the entries so that a test can declare a number that does
// not match them.
Bytes InStsd(std::vector<Atom> entries, uint32_t count) {
    return InStbl({Atom("stsd", Cat({Full(), U32(count)}), std::move(entries))});
}

std::string P(const std::string& rest) { return std::string(kStbl) + "." + rest; }

Bytes Mp4aPayload(uint16_t channels, uint16_t rate) {
    // The fields add up to 28 bytes. The rate fills the upper half of a 32-bit value and the zero
    // behind it the lower half; timeScale reads back as the plain rate.
    return Cat({Zeros(6), U16(1), Zeros(8), U16(channels), U16(16), Zeros(4), U16(rate), U16(0)});
}

// An ES descriptor with every size in the four-byte form, as descriptors are
// written back.
Bytes EsdsPayload(uint32_t avgBitrate) {
    Bytes dsi = Hex("05 80 80 80 02 12 10");
    // The size byte 0x14 is 20: 5 bytes of leading fields, 8 for the two bitrates and 7 for the
    // nested dsi. Changing dsi means changing this byte by hand.
    Bytes dcd = Cat({Hex("04 80 80 80 14 40 15 00 01 00"), U32(130000), U32(avgBitrate), dsi});
    Bytes sl = Hex("06 80 80 80 01 02");
    Bytes es = Cat({U16(0), U8(0), dcd, sl});
    // With these parts the size is 2+1+25+6 = 34. It goes into the last size byte, which carries
    // only seven bits, so the contents must stay below 128 bytes for this to hold.
    return Cat({Full(), Hex("03 80 80 80"), U8(uint8_t(es.size())), es});
}

// ----------------------------------------------------------- sample sizes

TEST(SampleSizes, CommonSizeLeavesNoTable) {
    Bytes file = InStbl({Atom("stsz", Cat({Full(), U32(1024), U32(500)})), Atom("stco", Cat({Full(), U32(0)}))});
    ReadTree t(file);
    EXPECT_EQ(t.Int(P("stsz.sampleSize")), 1024u);
    EXPECT_EQ(t.Int(P("stsz.sampleCount")), 500u);
    M4AProperty* entries = t.Prop(P("stsz.entries"));
    ASSERT_NE(entries, nullptr);
    EXPECT_TRUE(entries->IsOmitted());
    EXPECT_EQ(static_cast<M4ATableProperty*>(entries)->Column(0)->GetCount(), 0u);
    Bytes stsz = WriteAtom(t.At(P("stsz")));
    // An 8-byte header, 4 bytes of version and flags, and two 32-bit fields make 20, with nothing
    // written for the table.
    EXPECT_EQ(stsz.size(), 20u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

// The name sampleSize is used twice, for the field of the atom and for a column of its table. The
// path alone decides which one is meant, and the two must be different properties.
TEST(SampleSizes, PerSampleSizesAndThePropertyOfTheSameName) {
    Bytes file = InStbl({Atom("stsz", Cat({Full(), U32(0), U32(3), U32(7), U32(8), U32(9)}))});
    ReadTree t(file);
    EXPECT_EQ(t.Int(P("stsz.sampleSize")), 0u);
    uint32_t row = 0;
    // The lookup returns the entire column and puts the index from the path into row, here 2, so
    // the value has to be read with that row to get 9.
    M4AProperty* column = t.Prop(P("stsz.entries[2].sampleSize"), &row);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->GetCount(), 3u);
    EXPECT_EQ(column->GetValue(row), 9u);
    EXPECT_NE(column, t.Prop(P("stsz.sampleSize")));
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    // A common size set later drops the table from what is written.
    t.Prop(P("stsz.sampleSize"))->SetValue(500, 0);
    EXPECT_EQ(HexOf(WriteAtom(t.At(P("stsz")))),
              HexOf(Atom("stsz", Cat({Full(), U32(500), U32(3)})).Serialize()));
}

TEST(SampleSizes, ClearingACommonSizeAfterReadingFailsTheWrite) {
    ReadTree t(InStbl({Atom("stsz", Cat({Full(), U32(1024), U32(2)}))}));
    // The atom was read with a common size, so it holds no rows for its two samples. Setting the
    // size to zero calls for a table that is not there, and the write must raise instead of
    // producing a count without rows.
    t.Prop(P("stsz.sampleSize"))->SetValue(0, 0);
    M4AAtom* stsz = t.At(P("stsz"));
    TempDir dir;
    FileIO out(dir.File("o"), 'w');
    stsz->SetFile(&out);
    ErrorInfo e = Raise([&] { stsz->Write(); });
    EXPECT_EQ(e.number, kErrorRange);
    // The atom must point back at its own file before this scope ends. The tree was declared first
    // and is destroyed last, so it would otherwise outlive the output file its atom refers to.
    stsz->SetFile(&t.io());
}

// -------------------------------------------------------- sample to chunk

TEST(SampleToChunk, FirstSampleOfEachEntry) {
    struct Row {
        uint32_t firstChunk, samplesPerChunk;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<uint32_t> firstSample;
    };
    // For two entries: 1 + (4-1)*10 = 31. For three: 1 + 1*2 = 3, then 3 + 3*3 = 12. The sums are
    // unsigned 32-bit: 1 + 2*0x80000000 wraps to 1, and chunks going from 5 back to 2 give 1 - 30,
    // which is stored as 4294967267.
    const Case cases[] = {
        {"two entries", {{1, 10}, {4, 5}}, {1, 31}},
        {"one entry", {{1, 7}}, {1}},
        {"three entries", {{1, 2}, {2, 3}, {5, 1}}, {1, 3, 12}},
        {"no entries", {}, {}},
        {"wraps in 32 bits", {{1, 0x80000000u}, {3, 1}, {4, 1}}, {1, 1, 2}},
        {"chunks going backwards", {{5, 10}, {2, 1}}, {1, uint32_t(1u + (2u - 5u) * 10u)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rows;
        for (const Row& r : c.rows) rows = Cat({rows, U32(r.firstChunk), U32(r.samplesPerChunk), U32(1)});
        Bytes file = InStbl({Atom("stsc", Cat({Full(), U32(uint32_t(c.rows.size())), rows}))});
        ReadTree t(file);
        for (size_t i = 0; i < c.firstSample.size(); ++i)
            EXPECT_EQ(t.Int(P("stsc.entries[" + std::to_string(i) + "].firstSample")), c.firstSample[i]) << i;
        // The row count is compared even when there are no entries, a case in which the loop above
        // checks nothing.
        EXPECT_EQ(t.Prop(P("stsc.entries.firstSample"))->GetCount(), c.rows.size());
        // The computed column is not written.
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

// ---------------------------------------------------- the other tables

TEST(SampleTables, ColumnsOfEveryTable) {
    struct Case {
        const char* type;
        Bytes rows;  // two rows
        const char* column;
        uint64_t secondRowValue;
    };
    // The second row is the one checked, so a wrong row width would show up. The large values
    // catch narrowing and sign extension: 0xFFFFFFFF in ctts is expected as an unsigned number,
    // and the co64 offset does not fit in 32 bits. The two stsh cases share the same rows and tell
    // its columns apart.
    const Case cases[] = {
        {"stts", Cat({U32(1), U32(2), U32(3), U32(4)}), "sampleDelta", 4},
        {"ctts", Cat({U32(1), U32(2), U32(3), U32(0xFFFFFFFFu)}), "sampleOffset", 0xFFFFFFFFu},
        {"stco", Cat({U32(8), U32(0x80000000u)}), "chunkOffset", 0x80000000u},
        {"co64", Cat({U64(8), U64(0x123456789ull)}), "chunkOffset", 0x123456789ull},
        {"stss", Cat({U32(1), U32(30)}), "sampleNumber", 30},
        {"stsh", Cat({U32(1), U32(2), U32(3), U32(4)}), "syncSampleNumber", 4},
        {"stsh", Cat({U32(1), U32(2), U32(3), U32(4)}), "shadowedSampleNumber", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "." + c.column);
        Bytes file = InStbl({Atom(c.type, Cat({Full(), U32(2), c.rows}))});
        ReadTree t(file);
        EXPECT_EQ(t.Int(P(std::string(c.type) + ".entryCount")), 2u);
        EXPECT_EQ(t.Int(P(std::string(c.type) + ".entries[1]." + c.column)), c.secondRowValue);
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

TEST(SampleTables, CountsBeyondTheAtomKeepItRaw) {
    struct Case {
        const char* type;
        Bytes payload;
    };
    // Each count asks for more rows than the payload has. In stco, 3 rows of 4 bytes need 12 but 8
    // are there; in co64, 2 rows of 8 need 16 and again 8 are there. The very large counts must be
    // turned down from the size of the atom, before rows are set aside for them.
    const Case cases[] = {
        {"stts", Cat({Full(), U32(0xFFFFFFFFu), U32(1), U32(2)})},
        {"ctts", Cat({Full(), U32(2), U32(1), U32(2)})},
        {"stsz", Cat({Full(), U32(0), U32(0xFFFFFFFFu), U32(5)})},
        {"stsc", Cat({Full(), U32(0x10000000u), U32(1), U32(1), U32(1)})},
        {"stco", Cat({Full(), U32(3), U32(1), U32(2)})},
        {"co64", Cat({Full(), U32(2), U64(1)})},
        {"stss", Cat({Full(), U32(0xFFFFFFFFu)})},
        {"stsh", Cat({Full(), U32(1), U32(1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // In the stss case there are now two atoms of that type. A path without an index must
        // reach the first, which is the one with the bad count.
        Bytes file = InStbl({Atom(c.type, c.payload), Atom("stss", Cat({Full(), U32(0)}))});
        ReadTree t(file);
        M4AAtom* a = t.At(P(c.type));
        EXPECT_TRUE(a->IsKeptRaw());
        EXPECT_EQ(t.Prop(P(std::string(c.type) + ".entryCount")), nullptr);
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

TEST(SampleTables, DegradationPrioritiesFillThePayload) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t count;
        uint32_t trailing;
        bool raw;
    };
    // An stdp stores no count, so it follows from the payload length: (10-4)/2 = 3 rows. With 11
    // bytes there are still 3 rows and the odd byte is kept as trailing data. Four bytes give no
    // rows, and two cannot even hold version and flags, so that atom stays raw.
    const Case cases[] = {
        {"payload 10", Cat({Full(), U16(1), U16(2), U16(3)}), 3, 0, false},
        {"an odd byte left", Cat({Full(), U16(1), U16(2), U16(3), Hex("ee")}), 3, 1, false},
        {"version and flags only", Full(), 0, 0, false},
        {"shorter than version and flags", Hex("00 00"), 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = InStbl({Atom("stdp", c.payload), Atom("stss", Cat({Full(), U32(0)}))});
        ReadTree t(file);
        M4AAtom* stdp = t.At(P("stdp"));
        EXPECT_EQ(stdp->IsKeptRaw(), c.raw);
        // A raw atom has no parsed fields, so the count and the trailing size are checked only for
        // those that were read.
        if (!c.raw) {
            EXPECT_EQ(t.Int(P("stdp.entryCount")), c.count);
            EXPECT_EQ(stdp->TrailingSize(), c.trailing);
        }
        if (c.count == 3) {
            EXPECT_EQ(t.Int(P("stdp.entries[2].priority")), 3u);
        }
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

TEST(SampleTables, AMillionRowsReadInOnePass) {
    const uint32_t n = 1000000;
    Bytes sizes;
    sizes.reserve(n * 4 + 32);
    // The common size is zero here, otherwise the table would be taken as absent and the million
    // rows would never be read.
    sizes = Cat({Full(), U32(0), U32(n)});
    Bytes chunks = Cat({Full(), U32(n)});
    chunks.reserve(n * 12 + 16);
    for (uint32_t i = 0; i < n; ++i) {
        // Values are appended byte by byte, highest byte first, to match the order in the file.
        // Row i of stsz holds i * 3, so a row read from the wrong place gives a wrong value.
        for (int k = 3; k >= 0; --k) sizes.push_back(uint8_t((i * 3) >> (8 * k)));
        uint32_t row[3] = {i + 1, 2, 1};
        for (uint32_t v : row)
            for (int k = 3; k >= 0; --k) chunks.push_back(uint8_t(v >> (8 * k)));
    }
    Bytes file = InStbl({Atom("stsz", sizes), Atom("stsc", chunks)});
    // The clock covers the parse alone, not the building of the input or the write at the end.
    auto start = std::chrono::steady_clock::now();
    ReadTree t(file);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(t.Int(P("stsz.entries[999999].sampleSize")), 999999u * 3);
    // Each entry covers one chunk of two samples, so row i starts at 1 + 2*i and the last one at
    // 1999999.
    EXPECT_EQ(t.Int(P("stsc.entries[999999].firstSample")), 1u + 999999u * 2);
    // Generous: a pass that is not linear takes minutes, not seconds.
    EXPECT_LT(seconds, 20.0);
    // The comparison is made outside the macro's operands on purpose of output: a mismatch prints
    // true or false instead of some 16 million bytes.
    EXPECT_EQ(WriteAtom(t.At("moov")) == file, true);
}

// ---------------------------------------------------- sample description

TEST(SampleDescription, EntryCountFollowsTheEntries) {
    // The atom declares two entries but contains one. The count must follow the children actually
    // read, so the written atom says 1 and this file is not expected to round-trip unchanged.
    Bytes file = InStsd({Atom("mp4a", Mp4aPayload(2, 44100))}, 2);
    ReadTree t(file);
    EXPECT_EQ(t.Int(P("stsd.entryCount")), 1u);
    // Since the count is derived from the children, setting it directly must raise an access error
    // and leave it as it was.
    ErrorInfo e = Raise([&] { t.Prop(P("stsd.entryCount"))->SetValue(3, 0); });
    EXPECT_EQ(e.number, kErrorAccess);
    EXPECT_EQ(HexOf(WriteAtom(t.At(P("stsd")))),
              HexOf(Atom("stsd", Cat({Full(), U32(1)}), {Atom("mp4a", Mp4aPayload(2, 44100))}).Serialize()));
}

TEST(SampleDescription, UnknownEntriesAreKeptAndReachedByWildcard) {
    const Bytes avc1 = Cat({Zeros(6), U16(1), Zeros(70), Hex("00 18 ff ff")});
    Bytes file = InStsd({Atom("avc1", avc1, {Atom("avcC", Hex("01 64 00 1f"))}),
                         Atom("mp4a", Mp4aPayload(6, 48000))},
                        2);
    ReadTree t(file);
    // The wildcard counts entries of every type together. So *[1] is the mp4a, although it is the
    // first of its own type and is also reached as plain mp4a.
    M4AAtom* first = t.At(P("stsd.*[0]"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsUnknownType());
    EXPECT_EQ(std::string(first->GetType()), "avc1");
    EXPECT_EQ(t.Int(P("stsd.*[1].channels")), 6u);
    EXPECT_EQ(t.Int(P("stsd.mp4a.timeScale")), 48000u);
    // An unknown entry offers no audio fields, so the path ends in a null pointer and not in an
    // error.
    EXPECT_EQ(t.Prop(P("stsd.*[0].channels")), nullptr);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

TEST(SampleDescription, ChildrenOfEntries) {
    // An unknown box is kept; a known one the entry does not declare is kept
    // raw and not descended into.
    const Bytes sinf = Atom("sinf", {Atom("frma", Str("mp4a"))}).Serialize();
    // The two child boxes are appended to the payload as bytes and directly follow the 28 bytes of
    // fixed fields, where the reader has to start looking for children.
    Bytes mp4a = Cat({Mp4aPayload(1, 22050), Atom("chan", Hex("0102")).Serialize(), sinf});
    Bytes file = InStsd({Atom("mp4a", mp4a)}, 1);
    ReadTree t(file);
    M4AAtom* entry = t.At(P("stsd.mp4a"));
    EXPECT_EQ(ChildTypes(entry), "chan sinf");
    EXPECT_TRUE(entry->Child(1)->IsUnknownType());
    // The frma inside sinf must not appear as a child, which shows that the contents were left
    // unparsed.
    EXPECT_EQ(entry->Child(1)->ChildCount(), 0u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

TEST(SampleDescription, EntryFields) {
    // The compressor name fills 32 bytes: one length byte, the 5 characters of "coder" and 26
    // zeros. The same payload serves for encv, which has the same fields.
    Bytes mp4v = Cat({Zeros(6), U16(3), Zeros(16), U16(640), U16(480), Zeros(14), U8(5),
                      Str("coder"), Zeros(26), Zeros(4)});
    Bytes enca = Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U16(32000), U16(0)});
    Bytes mp4s = Cat({Zeros(6), U16(9)});
    Bytes file = InStsd({Atom("mp4v", mp4v), Atom("enca", enca), Atom("mp4s", mp4s),
                         Atom("encv", mp4v)},
                        4);
    ReadTree t(file);
    EXPECT_EQ(t.Int(P("stsd.mp4v.dataReferenceIndex")), 3u);
    EXPECT_EQ(t.Int(P("stsd.mp4v.width")), 640u);
    EXPECT_EQ(t.Int(P("stsd.mp4v.height")), 480u);
    // The length byte is part of the returned text. The literal is split because c is a hex digit
    // and would otherwise become part of the escape.
    EXPECT_EQ(t.Text(P("stsd.mp4v.compressorName")), "\x05" "coder");
    EXPECT_EQ(t.Int(P("stsd.encv.height")), 480u);
    EXPECT_EQ(t.Int(P("stsd.enca.timeScale")), 32000u);
    EXPECT_EQ(t.Int(P("stsd.mp4s.dataReferenceIndex")), 9u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

TEST(SampleDescription, DefaultsOfTheEntries) {
    struct Case {
        const char* type;
        Bytes fields;  // what the entry writes before its children
        std::string children;
    };
    // The visual fields take 78 bytes, which is the offset of the first child behind the 8-byte
    // header.
    const Bytes visual = Cat({Zeros(6), U16(1), Zeros(16), U16(0), U16(0),
                              Hex("00 48 00 00 00 48 00 00 00 00 00 00 00 01"), Zeros(32),
                              Hex("00 18 ff ff")});
    const Case cases[] = {
        {"mp4a", Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U16(0), U16(0)}), "esds"},
        {"enca", Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U16(0), U16(0)}),
         "esds sinf"},
        {"mp4s", Cat({Zeros(6), U16(1)}), "esds"},
        {"mp4v", visual, "esds"},
        {"encv", visual, "esds sinf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<M4AAtom> entry(CreateAtom(nullptr, c.type));
        entry->CreateDefaults();
        EXPECT_EQ(ChildTypes(entry.get()), c.children);
        Bytes written = WriteAtom(entry.get());
        // The header is skipped because its size field depends on the children; the fields are
        // compared from byte 8 on.
        EXPECT_EQ(HexOf(Slice(written, 8, 8 + c.fields.size())), HexOf(c.fields));
        // The first child starts at 8 plus the field size, and its type follows four bytes later.
        // For mp4a with 28 bytes of fields that is 40 to 43.
        EXPECT_EQ(std::string(written.begin() + 12 + c.fields.size(), written.begin() + 16 + c.fields.size()),
                  "esds");
    }
    std::unique_ptr<M4AAtom> mp4a(CreateAtom(nullptr, "mp4a"));
    mp4a->CreateDefaults();
    // A child created by default must be linked to its parent, not merely listed in it.
    EXPECT_EQ(mp4a->Child(0)->GetParent(), mp4a.get());
    // Reserved fields are read-only.
    const uint8_t one[1] = {1};
    ErrorInfo e = Raise([&] { AsBytes(mp4a->FindPropertyByName("reserved1"))->SetValue(one, 1); });
    EXPECT_TRUE(e.raised);
}

// ------------------------------------------------------ descriptor atoms

TEST(DescriptorAtoms, EsdsHoldsOneEsDescriptorWrittenBackAsRead) {
    Bytes file = InStsd({Atom("mp4a", Mp4aPayload(2, 44100), {Atom("esds", EsdsPayload(128000))})}, 1);
    ReadTree t(file);
    M4AAtom* esds = t.At(P("stsd.mp4a.esds"));
    // The three properties are version, flags and the descriptor list. This check and the one on
    // the type come first because the cast below is unchecked.
    ASSERT_EQ(esds->PropertyCount(), 3u);
    ASSERT_EQ(esds->Property(2)->GetType(), kDescriptor);
    M4ADescriptorProperty* list = static_cast<M4ADescriptorProperty*>(esds->Property(2));
    // The list has no name of its own, which is why a path can go straight from esds to a
    // descriptor field.
    EXPECT_EQ(list->GetName(), nullptr);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->Descriptor(0)->GetTag(), 3u);
    EXPECT_EQ(esds->TrailingSize(), 0u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

TEST(DescriptorAtoms, PathsReachTheDescriptorFieldsDirectlyAfterEsds) {
    Bytes file = InStsd({Atom("mp4a", Mp4aPayload(2, 44100), {Atom("esds", EsdsPayload(128000))})}, 1);
    ReadTree t(file);
    // The two bitrates differ, so mixing up the neighbouring fields would be noticed.
    EXPECT_EQ(t.Int(P("stsd.*.esds.decConfigDescr.avgBitrate")), 128000u);
    EXPECT_EQ(t.Int(P("stsd.*.esds.decConfigDescr.maxBitrate")), 130000u);
    EXPECT_EQ(t.Int(P("stsd.*.esds.decConfigDescr.objectTypeId")), 0x40u);
    M4ABytesProperty* info = AsBytes(t.Prop(P("stsd.*[0].esds.decConfigDescr.decSpecificInfo[0].info")));
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->GetValueSize(), 2u);
    EXPECT_EQ(info->GetValueReference()[0], 0x12);
    // There is only one decSpecificInfo, so index 1 must give null, even though the rest of the
    // path is valid.
    EXPECT_EQ(t.Prop(P("stsd.*.esds.decConfigDescr.decSpecificInfo[1].info")), nullptr);
    // A changed field is written back in place.
    t.Prop(P("stsd.*.esds.decConfigDescr.avgBitrate"))->SetValue(96000, 0);
    EXPECT_EQ(HexOf(WriteAtom(t.At(P("stsd.mp4a.esds")))),
              HexOf(Atom("esds", EsdsPayload(96000)).Serialize()));
}

TEST(DescriptorAtoms, DefaultsCreateTheirTopDescriptor) {
    struct Case {
        const char* type;
        uint8_t tag;
    };
    // Both atoms must come with exactly one descriptor already in the list, since its fields could
    // not be reached by path or set without it. Only the expected tag differs between them.
    for (const Case& c : {Case{"esds", 3}, Case{"iods", 0x10}}) {
        std::unique_ptr<M4AAtom> a(CreateAtom(nullptr, c.type));
        a->CreateDefaults();
        ASSERT_EQ(a->PropertyCount(), 3u) << c.type;
        M4ADescriptorProperty* list = static_cast<M4ADescriptorProperty*>(a->Property(2));
        ASSERT_EQ(list->GetCount(), 1u) << c.type;
        EXPECT_EQ(list->Descriptor(0)->GetTag(), c.tag) << c.type;
    }
}

TEST(DescriptorAtoms, IodsTakesOnlyObjectDescriptorTags) {
    // The byte after the descriptor is outside 0x10..0x11 and stays unread.
    Bytes iods = Cat({Full(), Hex("10 80 80 80 07 00 4f ff ff 29 ff ff"), Hex("03 00")});
    Bytes file = Atom("moov", {Atom("iods", iods)}).Serialize();
    ReadTree t(file);
    M4AAtom* a = t.At("moov.iods");
    M4ADescriptorProperty* list = static_cast<M4ADescriptorProperty*>(a->Property(2));
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->Descriptor(0)->GetTag(), 0x10u);
    // The two bytes 03 00 are kept as trailing data and written back, which the round trip below
    // confirms.
    EXPECT_EQ(a->TrailingSize(), 2u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

}  // namespace
}  // namespace test
}  // namespace velmor
