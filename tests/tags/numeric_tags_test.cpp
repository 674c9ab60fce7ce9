// Numeric, flag and genre tags on the tree in memory: the payload each code
// writes, the lengths each accepts on reading, the clearing values, the media
// kind's range, and the two items of the genre.
#include <gtest/gtest.h>

#include <string>

#include "tags/numeric_tags.h"
#include "tags/tag_test_support.h"

namespace velmor {
namespace test {
namespace {

// The rest argument brings its own leading dot, so ItemPath("trkn", ".data") gives
// moov.udta.meta.ilst.trkn.data. Callers pass c_str() of the temporary straight into a call, which
// is valid because the string lives until that full expression ends.
std::string ItemPath(const char* type, const char* rest = "") {
    return std::string("moov.udta.meta.ilst.") + type + rest;
}

// One set on an untagged file, with what must be stored and what a read must return. read1 differs
// from value1 where the item keeps fewer bits than the 16-bit argument holds.
struct SetCase {
    uint32_t code;
    uint16_t value1;
    uint16_t value2;
    const char* type;
    const char* payload;  // written, in hex
    uint32_t indicator;   // of the new data atom: 21 for the integer items
    uint16_t read1;       // what a read yields afterwards
    uint16_t read2;
};

// Narrowing differs by item. A rating of 0x1234 keeps its low byte but is still written as two
// bytes, 00 34, while 300 (0x012C) for rtng becomes the single byte 2C, which reads as 44. A cpil
// or pgap value of 2 has bit 0 clear, so 00 is stored, yet the item is still created.
const SetCase kSetCases[] = {
    {0, 3, 12, "trkn", "00 00 00 03 00 0C 00 00", 0, 3, 12},
    {0, 0, 12, "trkn", "00 00 00 00 00 0C 00 00", 0, 0, 12},
    {0, 0xFFFF, 0xFFFE, "trkn", "00 00 FF FF FF FE 00 00", 0, 0xFFFF, 0xFFFE},
    {1, 3, 5, "disk", "00 00 00 03 00 05 00 00", 0, 3, 5},
    {1, 2, 0, "disk", "00 00 00 02 00 00 00 00", 0, 2, 0},
    {2, 1, 0, "cpil", "01", 21, 1, 0},
    {2, 2, 0, "cpil", "00", 21, 0, 0},        // the lowest bit of a set flag
    {2, 0x0101, 0, "cpil", "01", 21, 1, 0},   // 8 bits of the flag
    {3, 1, 0, "pcst", "01", 21, 1, 0},
    {3, 3, 0, "pcst", "01", 21, 1, 0},
    {4, 2, 0, "mmrt", "00 02", 21, 2, 0},
    {5, 0x1234, 0, "rati", "00 34", 21, 0x34, 0},
    {6, 300, 0, "rtng", "2C", 21, 44, 0},      // one byte, as other tools store it
    {7, 120, 0, "tmpo", "00 78", 21, 120, 0},
    {7, 0xABCD, 0, "tmpo", "AB CD", 21, 0xABCD, 0},
    {8, 5, 0, "tvsn", "00 00 00 05", 21, 5, 0},
    {9, 0x0102, 0, "tves", "00 00 01 02", 21, 0x0102, 0},
    {10, 0, 0, "stik", "00", 21, 0, 0},
    {10, 1, 0, "stik", "01", 21, 1, 0},
    {10, 21, 0, "stik", "15", 21, 21, 0},    // podcast
    {10, 23, 0, "stik", "17", 21, 23, 0},
    {10, 255, 0, "stik", "FF", 21, 255, 0},
    {11, 1, 0, "pgap", "01", 21, 1, 0},
    {11, 2, 0, "pgap", "00", 21, 0, 0},      // a nonzero flag does not clear
};

TEST(NumericTags, EachCodeWritesItsPayloadAndReadsItBack) {
    for (const SetCase& c : kSetCases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value1) + "/" +
                     std::to_string(c.value2));
        // A fresh untagged file for each case makes the set build the path down to the item, so
        // the indicator checked below is the one a new data atom receives and the ilst holds
        // nothing but this item.
        TagFile t(UntaggedFile());
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(SetNumericTag(t.file(), c.code, c.value1, c.value2));
        EXPECT_EQ(t.Payload(ItemPath(c.type, ".data.metadata").c_str()), Hex(c.payload));
        EXPECT_EQ(t.Flags(ItemPath(c.type, ".data").c_str()), c.indicator);
        EXPECT_EQ(t.Children("moov.udta.meta.ilst"), c.type);

        // Two different sentinels show which outputs a read writes. For codes above 1 the second
        // must still hold 0xDDDD afterwards.
        uint16_t v1 = 0xEEEE, v2 = 0xDDDD;
        ASSERT_TRUE(GetNumericTag(t.file(), c.code, &v1, &v2));
        EXPECT_EQ(v1, c.read1);
        EXPECT_EQ(v2, c.code <= 1 ? c.read2 : 0xDDDD) << "the total is only for trkn and disk";
    }
}

// The existing payload has ten bytes and indicator 7. The set must shrink it to the eight bytes it
// writes itself and leave 7 alone, although a newly made trkn would get indicator 0.
TEST(NumericTags, ASecondSetReplacesThePayloadAndKeepsTheIndicator) {
    TagFile t(FileWithItems({Item("trkn", Hex("00 00 00 01 00 02 00 00 00 00"), 7)}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetNumericTag(t.file(), 0, 4, 9));
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.trkn.data.metadata"),
              Hex("00 00 00 04 00 09 00 00"));
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.trkn.data"), 7u);
}

// A pair of values that means "remove this item" for its code.
struct ClearCase {
    uint32_t code;
    const char* type;
    uint16_t value1;
    uint16_t value2;
};

// For cpil, 0x100 clears because the low 8 bits are zero, whereas 2 in the table above stores 00,
// so the clearing test looks at more than the bit that is stored. The media kind clears with 99,
// since 0 is a kind of its own and is written as 00.
const ClearCase kClearCases[] = {
    {0, "trkn", 0, 0}, {1, "disk", 0, 0}, {2, "cpil", 0, 0}, {2, "cpil", 0x100, 0},
    {3, "pcst", 0, 0}, {4, "mmrt", 0, 0}, {5, "rati", 0, 0}, {6, "rtng", 0, 0},
    {7, "tmpo", 0, 0}, {8, "tvsn", 0, 0}, {9, "tves", 0, 0}, {10, "stik", 99, 0},
    {11, "pgap", 0, 0},
};

TEST(NumericTags, ClearingValuesRemoveTheItemAndCreateNothingWhenAbsent) {
    for (const ClearCase& c : kClearCases) {
        SCOPED_TRACE(c.type);
        TagFile absent(UntaggedFile());
        ASSERT_TRUE(absent.ok());
        // Clearing something absent counts as success. The moov must still list just mvhd and
        // trak, so no empty udta, meta or ilst may be left behind.
        EXPECT_TRUE(SetNumericTag(absent.file(), c.code, c.value1, c.value2));
        EXPECT_EQ(absent.Children("moov"), "mvhd trak");

        // The title beside the item shows that just the addressed item goes and the ilst stays.
        // The payload is one byte for all codes, a length that trkn or tmpo would not read, so
        // removal must not depend on a readable value.
        TagFile present(FileWithItems({Item("\xA9" "nam", Str("x"), 1), Item(c.type, Hex("00"))}));
        ASSERT_TRUE(present.ok());
        EXPECT_TRUE(SetNumericTag(present.file(), c.code, c.value1, c.value2));
        EXPECT_EQ(present.Children("moov.udta.meta.ilst"), "\xA9" "nam");
    }
}

TEST(NumericTags, OnlyBothNumbersZeroClearTrackAndDisc) {
    TagFile t(FileWithItems({Item("trkn", Hex("00 00 00 01 00 02 00 00"))}));
    ASSERT_TRUE(t.ok());
    // A number with no total is still a value: 5 of 0 is written out in full, and the item
    // disappears once both numbers are zero.
    ASSERT_TRUE(SetNumericTag(t.file(), 0, 5, 0));
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.trkn.data.metadata"),
              Hex("00 00 00 05 00 00 00 00"));
    ASSERT_TRUE(SetNumericTag(t.file(), 0, 0, 0));
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.trkn"), nullptr);
}

// Unlike rtng, which cuts 300 down to 44, the media kind refuses what does not fit in a byte. 256
// is the smallest such value; cut to a byte it would become 0, which is a valid kind.
TEST(NumericTags, MediaKindAboveOneByteIsRefusedAndChangesNothing) {
    TagFile absent(UntaggedFile());
    ASSERT_TRUE(absent.ok());
    for (uint16_t value : {256, 300, 0xFFFF}) {
        EXPECT_FALSE(SetNumericTag(absent.file(), 10, value));
        EXPECT_EQ(absent.Children("moov"), "mvhd trak");
    }

    // With an item present, a refusal must leave its old payload in place. The clearing value 99
    // still works afterwards.
    TagFile present(FileWithItems({Item("stik", Hex("01"))}));
    ASSERT_TRUE(present.ok());
    EXPECT_FALSE(SetNumericTag(present.file(), 10, 256));
    EXPECT_EQ(present.Payload("moov.udta.meta.ilst.stik.data.metadata"), Hex("01"));
    EXPECT_TRUE(SetNumericTag(present.file(), 10, 99));
    EXPECT_EQ(present.Find("moov.udta.meta.ilst.stik"), nullptr);
}

// Three forms of absence are covered: no udta, an empty ilst, and a stik item without a data atom.
// The read succeeds with 99, the same value that clears the item on a set, and a null second
// output is accepted.
TEST(NumericTags, AnAbsentMediaKindReadsAsNone) {
    for (const Bytes& file : {UntaggedFile(), FileWithItems({}), FileWithItems({Atom("stik")})}) {
        TagFile t(file);
        ASSERT_TRUE(t.ok());
        uint16_t value = 0;
        ASSERT_TRUE(GetNumericTag(t.file(), 10, &value, nullptr));
        EXPECT_EQ(value, 99);
    }
}

TEST(NumericTags, OtherAbsentItemsReadAsFalse) {
    // Two items are present but hold no value, trkn without a data atom and disk with an empty
    // payload; the other codes have no item. In both situations the read fails and leaves the
    // outputs as they were.
    TagFile t(FileWithItems({Atom("trkn"), Item("disk", Bytes())}));
    ASSERT_TRUE(t.ok());
    for (uint32_t code = 0; code <= 11; ++code) {
        // The media kind is left out because its absence reads as 99 with success.
        if (code == 10) continue;
        SCOPED_TRACE(code);
        uint16_t v1 = 0xAAAA, v2 = 0xBBBB;
        EXPECT_FALSE(GetNumericTag(t.file(), code, &v1, &v2));
        EXPECT_EQ(v1, 0xAAAA);
        EXPECT_EQ(v2, 0xBBBB);
    }
}

TEST(NumericTags, CodesOutsideTheRangeAreRefused) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    // 12 is the first code past the numeric range, and 13 is the title in the text tags. The
    // values passed to the set are nonzero, so a refusal cannot be mistaken for a clear that had
    // nothing to remove.
    for (uint32_t code : {12u, 13u, 50u, 255u}) {
        uint16_t v1 = 0, v2 = 0;
        EXPECT_FALSE(GetNumericTag(t.file(), code, &v1, &v2));
        EXPECT_FALSE(SetNumericTag(t.file(), code, 1, 1));
    }
    EXPECT_EQ(t.Children("moov"), "mvhd trak");
}

// Which payload lengths from 0 to 10 each item reads; others read as absent.
TEST(NumericTags, PayloadsOfOtherLengthsReadAsAbsent) {
    // The masks have one bit for each length: 1u << 8 accepts exactly 8 bytes, and ~0u << 6
    // accepts 6 and anything longer, so disk takes 6 to 10 in this loop.
    struct LengthRule {
        uint32_t code;
        const char* type;
        uint32_t accepted;  // bit n set: length n is read
    } rules[] = {
        {0, "trkn", 1u << 8},
        {1, "disk", ~0u << 6},
        {2, "cpil", 1u << 1},
        {3, "pcst", 1u << 1},
        {4, "mmrt", 1u << 2},
        {5, "rati", 1u << 2},
        {6, "rtng", (1u << 1) | (1u << 2)},  // one byte, or the two-byte form
        {7, "tmpo", 1u << 2},
        {8, "tvsn", 1u << 4},
        {9, "tves", 1u << 4},
        {10, "stik", 1u << 1},
        {11, "pgap", 1u << 1},
    };
    for (const LengthRule& rule : rules) {
        for (uint32_t length = 0; length <= 10; ++length) {
            SCOPED_TRACE(std::string(rule.type) + " length " + std::to_string(length));
            Bytes payload;
            // The bytes count up from 0x10, so a payload never holds a zero and an accepted length
            // never yields the sentinel 0x7777.
            for (uint32_t i = 0; i < length; ++i) payload.push_back(uint8_t(0x10 + i));
            TagFile t(FileWithItems({Item(rule.type, payload)}));
            ASSERT_TRUE(t.ok());
            uint16_t v1 = 0x7777, v2 = 0x7777;
            bool read = GetNumericTag(t.file(), rule.code, &v1, &v2);
            // For stik this draws a fine line: a data atom with an empty or overlong payload makes
            // the read fail, while a stik without any data atom reads as 99 with success.
            EXPECT_EQ(read, ((rule.accepted >> length) & 1) != 0);
            if (!read) {
                EXPECT_EQ(v1, 0x7777);
            }
        }
    }
}

// Filler such as AA BB must not reach the result. Track and disc take bytes 2-3 and 4-5, tvsn its
// last two bytes, and mmrt just its second byte, so AA 05 reads as 5. Flags come back as the whole
// byte: FE reads as 0xFE, although a set would store 00 or 01.
TEST(NumericTags, DecodesTheBytesEachLayoutNames) {
    struct Case {
        uint32_t code;
        const char* type;
        const char* payload;
        uint16_t value1;
        uint16_t value2;
    } cases[] = {
        {0, "trkn", "AA BB 00 07 00 09 CC DD", 7, 9},
        {1, "disk", "AA BB 01 02 03 04", 0x0102, 0x0304},
        {1, "disk", "00 00 00 01 00 02 00 00 FF", 1, 2},
        {2, "cpil", "FE", 0xFE, 0},
        {4, "mmrt", "AA 05", 5, 0},
        {7, "tmpo", "01 02", 0x0102, 0},
        {8, "tvsn", "AA BB 00 0A", 10, 0},
        {10, "stik", "0A", 10, 0},
        {11, "pgap", "02", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.payload);
        TagFile t(FileWithItems({Item(c.type, Hex(c.payload))}));
        ASSERT_TRUE(t.ok());
        uint16_t v1 = 0, v2 = 0;
        ASSERT_TRUE(GetNumericTag(t.file(), c.code, &v1, &v2));
        EXPECT_EQ(v1, c.value1);
        EXPECT_EQ(v2, c.value2);
    }
}

// TagFile opens with mode 'r', and the setters still succeed because they change the tree in
// memory. Neither call may leave an error in status.
TEST(NumericTags, SettersDoNotAskTheOpenMode) {
    TagFile t(FileWithItems({Item("tmpo", Hex("00 10"))}));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->mode, 'r');
    EXPECT_TRUE(SetNumericTag(t.file(), 7, 90));
    EXPECT_TRUE(SetNumericTag(t.file(), 0, 1, 2));
    EXPECT_EQ(t->status, kStatusNone);
}

// The setters build what is missing below moov but not moov itself, so they fail here and the root
// keeps its single ftyp. The file still counts as opened, because a tree without tracks is
// accepted.
TEST(NumericTags, AFileWithoutMoovTakesNoNumbers) {
    TagFile t(Serialize({Atom("ftyp", Cat({Str("M4A "), U32(0)}))}));
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(SetNumericTag(t.file(), 0, 1, 2));
    EXPECT_FALSE(SetNumericTag(t.file(), 10, 5));
    EXPECT_FALSE(SetGenre(t.file(), nullptr, 5));
    EXPECT_FALSE(SetGenre(t.file(), "Rock", 0));
    EXPECT_EQ(t.Children(""), "ftyp");
}

// ------------------------------------------------------------------ genre

struct Genre {
    bool ok = false;
    bool isText = false;
    std::string text;
    // Length of the text in bytes when isText is set, otherwise the number from gnre.
    uint32_t value = 0;
};

// Reads the genre and sorts the result by the returned pointer: null means a number, anything else
// a text copy that the caller must free. The text is copied into a std::string, so the Genre
// outlives the library's buffer.
Genre ReadGenre(TagFile& t) {
    Genre g;
    char sentinel = 0;
    char* text = &sentinel;  // a success must overwrite it
    uint32_t value = 0xABCD;
    g.ok = GetGenre(t.file(), &text, &value);
    // On failure this returns before FreeOnExit takes the pointer, which may still be the address
    // of the local sentinel.
    if (!g.ok) return g;
    FreeOnExit copy;
    copy.text = text;
    g.value = value;
    g.isText = text != nullptr;
    EXPECT_NE(text, &sentinel);
    if (g.isText && text != &sentinel) {
        // The value is the length without the terminator, so the byte just after the text must be
        // zero.
        EXPECT_EQ(text[value], 0);
        g.text.assign(text, value);
    }
    // The sentinel lives on the stack and must not reach Free, so the pointer is dropped before
    // copy is destroyed.
    if (text == &sentinel) copy.text = nullptr;
    return g;
}

// A nonzero number wins over a text passed with it, and the old text item goes. 17 is stored as 00
// 11 with indicator 0, not the 21 of the integer items; 0x0102 then shows that the high byte comes
// first.
TEST(Genre, ANumberGoesIntoGnreAndRemovesTheText) {
    TagFile t(FileWithItems({Item("\xA9" "gen", Str("Jazz"), 1)}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetGenre(t.file(), "ignored", 17));
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "gnre");
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.gnre.data.metadata"), Hex("00 11"));
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.gnre.data"), 0u);
    Genre g = ReadGenre(t);
    ASSERT_TRUE(g.ok);
    EXPECT_FALSE(g.isText);
    EXPECT_EQ(g.value, 17u);

    ASSERT_TRUE(SetGenre(t.file(), nullptr, 0x0102));
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.gnre.data.metadata"), Hex("01 02"));
}

TEST(Genre, NumberZeroWithATextRemovesGnreAndStoresTheText) {
    TagFile t(FileWithItems({Item("gnre", Hex("00 05")), Item("\xA9" "gen", Str("Old"), 1)}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetGenre(t.file(), "Children's Music", 0));
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "gen");
    Genre g = ReadGenre(t);
    ASSERT_TRUE(g.ok);
    EXPECT_TRUE(g.isText);
    EXPECT_EQ(g.text, "Children's Music");
    EXPECT_EQ(g.value, 16u);

    // On an untagged file the text item is created with indicator 1, the one for UTF-8 text.
    TagFile fresh(UntaggedFile());
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(SetGenre(fresh.file(), "Rock", 0));
    EXPECT_EQ(fresh.Flags("moov.udta.meta.ilst.\xA9" "gen.data"), 1u);
    EXPECT_EQ(fresh.Payload("moov.udta.meta.ilst.\xA9" "gen.data.metadata"), Str("Rock"));
}

// An empty string and a null pointer both count as no text. The ilst remains as an empty container
// when its last item goes, and an untagged file gains no containers.
TEST(Genre, NumberZeroAndNoTextRemoveBoth) {
    TagFile t(FileWithItems({Item("gnre", Hex("00 05")), Item("\xA9" "gen", Str("Old"), 1)}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetGenre(t.file(), "", 0));
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "");
    EXPECT_FALSE(ReadGenre(t).ok);

    TagFile untagged(UntaggedFile());
    ASSERT_TRUE(untagged.ok());
    EXPECT_TRUE(SetGenre(untagged.file(), nullptr, 0));
    EXPECT_EQ(untagged.Children("moov"), "mvhd trak");
}

// Once a gnre item exists, the text is reached through a two-byte zero alone. A wrong length or a
// missing data atom fails the whole read, even with a good text beside it. 00 16 gives the number
// 22.
TEST(Genre, ReadingFollowsGnreFirst) {
    struct Case {
        const char* name;
        std::vector<Atom> items;
        bool ok;
        bool isText;
        uint32_t value;
        const char* text;
    } cases[] = {
        {"number wins", {Item("gnre", Hex("00 16")), Item("\xA9" "gen", Str("Text"), 1)}, true,
         false, 22, ""},
        {"zero falls through", {Item("gnre", Hex("00 00")), Item("\xA9" "gen", Str("Text"), 1)},
         true, true, 4, "Text"},
        {"one byte fails", {Item("gnre", Hex("16")), Item("\xA9" "gen", Str("Text"), 1)}, false,
         false, 0, ""},
        {"three bytes fail", {Item("gnre", Hex("00 16 00")), Item("\xA9" "gen", Str("T"), 1)},
         false, false, 0, ""},
        {"gnre without data fails", {Atom("gnre"), Item("\xA9" "gen", Str("Text"), 1)}, false,
         false, 0, ""},
        {"text alone", {Item("\xA9" "gen", Str("Text"), 1)}, true, true, 4, "Text"},
        {"empty text", {Item("\xA9" "gen", Bytes(), 1)}, false, false, 0, ""},
        {"nothing", {}, false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagFile t(FileWithItems(c.items));
        ASSERT_TRUE(t.ok());
        Genre g = ReadGenre(t);
        EXPECT_EQ(g.ok, c.ok);
        // The remaining fields have meaning only after a successful read, and a mismatch in ok has
        // already been reported above.
        if (!g.ok || !c.ok) continue;
        EXPECT_EQ(g.isText, c.isText);
        EXPECT_EQ(g.value, c.value);
        EXPECT_EQ(g.text, c.text);
    }
}

TEST(Genre, CorpusFilesReadTheirGenre) {
    std::unique_ptr<TagFile> number = TagFile::FromCorpus("taglib/gnre.m4a");
    ASSERT_TRUE(number->ok());
    Genre g = ReadGenre(*number);
    ASSERT_TRUE(g.ok);
    EXPECT_FALSE(g.isText);
    EXPECT_EQ(g.value, 22u);

    std::unique_ptr<TagFile> text = TagFile::FromCorpus("mp4parse-rust/metadata.mp4");
    ASSERT_TRUE(text->ok());
    g = ReadGenre(*text);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.text, "Custom Genre");

    std::unique_ptr<TagFile> standard = TagFile::FromCorpus("mp4parse-rust/metadata_gnre.mp4");
    ASSERT_TRUE(standard->ok());
    g = ReadGenre(*standard);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.value, 3u);
}

TEST(NumericTags, CorpusFilesReadTheirNumbers) {
    struct Case {
        const char* file;
        uint32_t code;
        uint16_t value1;
        uint16_t value2;
    } cases[] = {
        {"mp4parse-rust/metadata.mp4", 0, 3, 6},   {"mp4parse-rust/metadata.mp4", 1, 5, 10},
        {"mp4parse-rust/metadata.mp4", 7, 128, 0}, {"mp4parse-rust/metadata.mp4", 2, 1, 0},
        {"mp4parse-rust/metadata.mp4", 8, 10, 0},  {"mp4parse-rust/metadata.mp4", 9, 15, 0},
        {"exiftool/QuickTime.m4a", 0, 1, 2},       {"exiftool/QuickTime.m4a", 1, 1, 3},
        {"exiftool/QuickTime.m4a", 7, 120, 0},     {"exiftool/QuickTime.m4a", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.code));
        std::unique_ptr<TagFile> t = TagFile::FromCorpus(c.file);
        ASSERT_TRUE(t->ok());
        // The sentinel 0xFFFF makes the cpil case that expects 0 meaningful, since the read has to
        // write that zero.
        uint16_t v1 = 0xFFFF, v2 = 0;
        ASSERT_TRUE(GetNumericTag(t->file(), c.code, &v1, &v2));
        EXPECT_EQ(v1, c.value1);
        // For the other codes the second output is not written, so value2 in their rows is just a
        // filler.
        if (c.code <= 1) {
            EXPECT_EQ(v2, c.value2);
        }
    }
}

// Covers a pair, a flag, a byte and a genre in one tree. Rewritten() serialises the changed atoms
// and parses the bytes again, so this catches sizes or indicators that look right only in memory.
TEST(NumericTags, SurviveWritingTheTreeAndReadingItBack) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetNumericTag(t.file(), 0, 2, 4));
    ASSERT_TRUE(SetNumericTag(t.file(), 2, 1));
    ASSERT_TRUE(SetNumericTag(t.file(), 10, 21));
    ASSERT_TRUE(SetGenre(t.file(), nullptr, 8));
    std::unique_ptr<TagFile> back = t.Rewritten();
    ASSERT_TRUE(back->ok());
    uint16_t v1 = 0, v2 = 0;
    ASSERT_TRUE(GetNumericTag(back->file(), 0, &v1, &v2));
    EXPECT_EQ(v1, 2);
    EXPECT_EQ(v2, 4);
    ASSERT_TRUE(GetNumericTag(back->file(), 2, &v1, &v2));
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(back->Flags("moov.udta.meta.ilst.cpil.data"), 21u);
    ASSERT_TRUE(GetNumericTag(back->file(), 10, &v1, &v2));
    EXPECT_EQ(v1, 21);
    Genre g = ReadGenre(*back);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.value, 8u);
}

}  // namespace
}  // namespace test
}  // namespace velmor
