// The type indicators the setters store, as the other tools read them: text
// is marked UTF-8 on every set, pictures by the format of their new bytes,
// the integer items 21; items nobody set keep theirs byte for byte. And a
// text set replaces every value of its item with the one value set.
#include <gtest/gtest.h>

#include <string>

#include "tags/custom_tags.h"
#include "tags/numeric_tags.h"
#include "tags/tag_support.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

const char kIlst[] = "moov.udta.meta.ilst";

std::string Path(const std::string& type, const std::string& rest = ".data") {
    return std::string(kIlst) + "." + type + rest;
}

// Tiny pictures of each kind: the signature the format starts with and a few
// bytes after it.
const Bytes kJpeg = Hex("FF D8 FF E0 00 10 4A 46 49 46 00 01 FF D9");
const Bytes kPng = Hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52");
const Bytes kBmp = Cat({Str("BM"), Hex("3A 00 00 00 00 00 00 00 36 00 00 00")});
const Bytes kGif87 = Cat({Str("GIF87a"), Hex("01 00 01 00 00 00 00 3B")});
const Bytes kGif89 = Cat({Str("GIF89a"), Hex("01 00 01 00 00 00 00 3B")});
const Bytes kOther = Str("not a picture");

struct PictureCase {
    const char* name;
    Bytes bytes;
    uint32_t indicator;  // 0: of no known kind
};

const PictureCase kPictures[] = {
    {"jpeg", kJpeg, 13},
    {"png", kPng, 14},
    {"bmp", kBmp, 27},
    {"gif87a", kGif87, 12},
    {"gif89a", kGif89, 12},
    {"other", kOther, 0},
    {"png signature cut short", Hex("89 50 4E 47 0D 0A 1A"), 0},
    {"jpeg signature cut short", Hex("FF D8"), 0},
    {"gif of another version", Str("GIF90a...."), 0},
    {"one byte", Str("B"), 0},
};

TEST(PictureIndicators, NewPicturesAreMarkedByTheKindOfTheirBytes) {
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tags::PictureIndicator(c.bytes.data(), uint32_t(c.bytes.size())), c.indicator);
        // The first picture (a new covr), and one appended to it.
        TagFile t(UntaggedFile());
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(SetCoverArt(t.file(), 0, uint32_t(c.bytes.size()), c.bytes.data()));
        EXPECT_EQ(t.Flags(Path("covr").c_str()), c.indicator);
        ASSERT_TRUE(SetCoverArt(t.file(), 1, uint32_t(c.bytes.size()), c.bytes.data()));
        EXPECT_EQ(t.Flags(Path("covr", ".data[1]").c_str()), c.indicator);
        // And they survive being written and read back.
        std::unique_ptr<TagFile> back = t.Rewritten();
        ASSERT_TRUE(back->ok());
        EXPECT_EQ(back->Flags(Path("covr", ".data[1]").c_str()), c.indicator);
    }
}

TEST(PictureIndicators, AReplacedPictureTakesTheKindOfItsNewBytes) {
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(c.name);
        // Stored as a JPEG (and the second marked wrongly as 0): a new picture
        // of a known kind brings its own indicator, one of no known kind
        // leaves the indicator that was there.
        TagFile t(FileWithItems({Atom("covr", {Data(kJpeg, 13), Data(kPng, 0)})}));
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(SetCoverArt(t.file(), 0, uint32_t(c.bytes.size()), c.bytes.data()));
        ASSERT_TRUE(SetCoverArt(t.file(), 1, uint32_t(c.bytes.size()), c.bytes.data()));
        EXPECT_EQ(t.Flags(Path("covr").c_str()), c.indicator ? c.indicator : 13u);
        EXPECT_EQ(t.Flags(Path("covr", ".data[1]").c_str()), c.indicator);
        EXPECT_EQ(t.Payload(Path("covr", ".data[1].metadata").c_str()), c.bytes);
    }
}

TEST(TextIndicators, EveryTextSetMarksThePayloadUtf8) {
    // Stored as binary data (0), as UTF-16 (2) and as anything else: each set
    // marks it UTF-8, for the items of every text code and for the genre.
    for (uint32_t stored : {0u, 2u, 21u, 0xFFFFFFu}) {
        SCOPED_TRACE(stored);
        std::vector<Atom> items;
        for (uint32_t code = kFirstTextCode; code <= kLastTextCode; ++code)
            items.push_back(Item(TextTagType(code), Str("old"), stored));
        items.push_back(Item("\xA9" "gen", Str("old"), stored));
        TagFile t(FileWithItems(items));
        ASSERT_TRUE(t.ok());
        t.Writable();
        for (uint32_t code = kFirstTextCode; code <= kLastTextCode; ++code) {
            ASSERT_TRUE(SetTextTag(t.file(), code, "new"));
            EXPECT_EQ(t.Flags(Path(TextTagType(code)).c_str()), 1u) << code;
        }
        ASSERT_TRUE(SetGenre(t.file(), "Genre", 0));
        EXPECT_EQ(t.Flags(Path("\xA9" "gen").c_str()), 1u);
    }
}

struct NumberCase {
    uint32_t code;
    const char* type;
    uint16_t value;
    uint32_t indicator;  // after setting over a stored indicator of 7
};

const NumberCase kNumbers[] = {
    {0, "trkn", 3, 7},   {1, "disk", 1, 7},   {2, "cpil", 1, 21}, {3, "pcst", 1, 21},
    {4, "mmrt", 2, 21},  {5, "rati", 3, 21},  {6, "rtng", 4, 21}, {7, "tmpo", 120, 21},
    {8, "tvsn", 5, 21},  {9, "tves", 6, 21},  {10, "stik", 9, 21}, {11, "pgap", 1, 21},
};

TEST(NumberIndicators, IntegerItemsAreMarkedOnEverySetAndTheOthersKeepTheirs) {
    for (const NumberCase& c : kNumbers) {
        SCOPED_TRACE(c.type);
        TagFile t(FileWithItems({Item(c.type, Hex("00 00 00 00 00 00 00 00"), 7)}));
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(SetNumericTag(t.file(), c.code, c.value, 1));
        EXPECT_EQ(t.Flags(Path(c.type).c_str()), c.indicator);
    }
    TagFile g(FileWithItems({Item("gnre", Hex("00 01"), 7)}));
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(SetGenre(g.file(), nullptr, 18));
    EXPECT_EQ(g.Flags(Path("gnre").c_str()), 7u);
}

TEST(NumberIndicators, NewTrackDiscAndGenreNumbersAreMarkedZero) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetNumericTag(t.file(), 0, 1, 2));
    ASSERT_TRUE(SetNumericTag(t.file(), 1, 1, 2));
    ASSERT_TRUE(SetGenre(t.file(), nullptr, 18));
    for (const char* type : {"trkn", "disk", "gnre"}) EXPECT_EQ(t.Flags(Path(type).c_str()), 0u) << type;
}

TEST(Indicators, ItemsNobodySetKeepTheirBytes) {
    // Odd indicators and versions on items that are not touched; a title set
    // beside them leaves their bytes as they were read.
    std::vector<Atom> untouched = {
        Item("aART", Str("Band"), 0),
        Atom("covr", {Atom("data", Cat({FullHeader(1, 0), Zeros(4), kPng}))}),
        Item("pcst", Hex("01"), 0),
        Item("\xA9" "gen", Str("Jazz"), 2),
        Freeform("com.apple.iTunes", "ITEM", Str("x")),
    };
    TagFile t(FileWithItems(untouched));
    ASSERT_TRUE(t.ok());
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), 13, "Title"));
    std::unique_ptr<TagFile> back = t.Rewritten();
    ASSERT_TRUE(back->ok());
    std::vector<Atom> expected = untouched;
    expected.push_back(Item("\xA9" "nam", Str("Title"), 1));
    EXPECT_EQ(back->WriteAtom(kIlst), Of(Atom("ilst", expected)));
}

TEST(Indicators, FreeformItemsAreMarkedUtf8WhenCreated) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    t.Writable();
    ASSERT_TRUE(SetFreeformItem(t.file(), "MINE", 5, reinterpret_cast<const uint8_t*>("value")));
    EXPECT_EQ(t.Flags(Path("----").c_str()), 1u);
    ASSERT_TRUE(SetFreeformItem(t.file(), "MINE", 3, reinterpret_cast<const uint8_t*>("new")));
    EXPECT_EQ(t.Flags(Path("----").c_str()), 1u);
}

// ------------------------------------------------------------ one value

TEST(TextValues, ASetReplacesEveryValueOfTheItem) {
    for (uint32_t code : {13u, 14u, 16u, 26u, 29u, 41u, 50u}) {
        const char* type = TextTagType(code);
        SCOPED_TRACE(code);
        // Two values (and a third of another indicator), with a name atom
        // between them that is not a value.
        Atom nameAtom("name", Cat({FullHeader(0, 0), Str("label")}));
        TagFile t(FileWithItems({Atom(type, {Data(Str("First"), 1), nameAtom,
                                             Data(Str("Second"), 1), Data(Str("Third"), 2)})}));
        ASSERT_TRUE(t.ok());
        FreeOnExit copy;
        uint32_t length = 0;
        ASSERT_TRUE(GetTextTag(t.file(), code, &copy.text, &length));
        EXPECT_EQ(std::string(copy.text, length), "First");

        ASSERT_TRUE(SetTextTag(t.file(), code, "Solo"));
        std::string item = std::string(kIlst) + "." + type;
        EXPECT_EQ(t.Children(item.c_str()), "data name");
        std::unique_ptr<TagFile> back = t.Rewritten();
        ASSERT_TRUE(back->ok());
        EXPECT_EQ(back->WriteAtom(item.c_str()), Of(Atom(type, {Data(Str("Solo"), 1), nameAtom})));
    }
}

TEST(TextValues, AGenreTextReplacesEveryValueOfTheGenreItem) {
    TagFile t(FileWithItems({Atom("\xA9" "gen", {Data(Str("Rock"), 1), Data(Str("Pop"), 1)})}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetGenre(t.file(), "Jazz", 0));
    EXPECT_EQ(t.WriteAtom(Path("\xA9" "gen", "").c_str()), Of(Item("\xA9" "gen", Str("Jazz"), 1)));
}

}  // namespace
}  // namespace test
}  // namespace velmor
