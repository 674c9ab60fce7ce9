// Text tags on the tree in memory: every code's item and type indicator, the
// atoms created around a first tag, the two forms of cprt, and files whose
// tags are damaged or not where they belong.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

// Builds small files in memory, sets, reads and clears text tags by numeric code, then checks the
// tree by path or by comparing an atom's written bytes with ones the test builder makes. Each test
// opens its own TagFile, so no state passes between tests, but the steps inside a test build on
// each other. Reads go through Get, which turns a failed read into a marker string that can be
// compared like a text. TextCase rows tie a code to its item's type and to the indicator a set
// must leave on its data atom.
struct TextCase {
    uint32_t code;
    const char* type;
    uint32_t indicator;  // type indicator of its data atom after a set
};

// The literals are split after \xA9 because a hex escape takes in every hex digit that follows:
// unsplit, the A of "ART" or the a of "alb" would become part of the escape. Joined, each type is
// four bytes. The codes run from 13 to 50 without a gap.
const TextCase kTextCases[] = {
    {13, "\xA9" "nam", 1}, {14, "\xA9" "ART", 1}, {15, "\xA9" "alb", 1},
    {16, "\xA9" "cmt", 1}, {17, "\xA9" "day", 1}, {18, "\xA9" "wrt", 1},
    {19, "\xA9" "too", 1}, {20, "\xA9" "lyr", 1}, {21, "\xA9" "grp", 1},
    {22, "\xA9" "url", 1}, {23, "\xA9" "ope", 1}, {24, "\xA9" "cpy", 1},
    {25, "\xA9" "enc", 1}, {26, "cprt", 1},        {27, "lyrt", 1},
    {28, "olyr", 1},       {29, "aART", 1},        {30, "cond", 1},
    {31, "rnam", 1},       {32, "furl", 1},        {33, "aurl", 1},
    {34, "surl", 1},       {35, "rurl", 1},        {36, "burl", 1},
    {37, "mood", 1},       {38, "isrc", 1},        {39, "labl", 1},
    {40, "cat#", 1},       {41, "desc", 1},        {42, "catg", 1},
    {43, "keyw", 1},       {44, "tvnn", 1},        {45, "tvsh", 1},
    {46, "tven", 1},       {47, "purd", 1},        {48, "purl", 1},
    {49, "ldes", 1},       {50, "apID", 1},
};

// Appends `rest` as it stands, so it must bring its own leading dot: "cprt" with ".data" gives
// "moov.udta.meta.ilst.cprt.data".
std::string ItemPath(const char* type, const char* rest = "") {
    return std::string("moov.udta.meta.ilst.") + type + rest;
}

std::string TextOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads a text tag into a string; "<false>" when the read fails.
std::string Get(TagFile& t, uint32_t code, uint32_t* lengthOut = nullptr) {
    // Frees the returned copy on every way out, including the early returns.
    FreeOnExit copy;
    // Starts at a length no text here has, so a read that succeeds without storing a length is not
    // taken for an empty text.
    uint32_t length = 0xDEAD;
    if (!GetTextTag(t.file(), code, &copy.text, &length)) return "<false>";
    if (lengthOut) *lengthOut = length;
    // The terminator must sit just past the reported length. The string is then built from that
    // length, so zero bytes inside a text are kept.
    if (copy.text[length] != 0) return "<no terminator>";
    return std::string(copy.text, length);
}

TEST(TextTags, EveryCodeSetsReadsReplacesAndClearsItsItem) {
    // Codes 13 to 50 inclusive make 50 - 13 + 1 = 38 rows; a row dropped from the table fails here
    // instead of going untested.
    ASSERT_EQ(sizeof kTextCases / sizeof kTextCases[0], 38u);
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    t.Writable();
    // All codes share one file. The first pass starts without udta, the later ones find the empty
    // ilst the pass before left behind, so both ways of creating an item are run.
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.code);
        std::string payload = ItemPath(c.type, ".data.metadata");
        std::string data = ItemPath(c.type, ".data");
        EXPECT_EQ(Get(t, c.code), "<false>");

        ASSERT_TRUE(SetTextTag(t.file(), c.code, "Text of a tag"));
        EXPECT_EQ(TextOf(t.Payload(payload.c_str())), "Text of a tag");
        EXPECT_EQ(t.Flags(data.c_str()), c.indicator);
        uint32_t length = 0;
        EXPECT_EQ(Get(t, c.code, &length), "Text of a tag");
        // The length counts the 13 bytes of the text without its terminator.
        EXPECT_EQ(length, 13u);

        // A shorter text replaces the whole payload, and the payload is
        // marked as UTF-8 text again whatever it was marked as before.
        t.Find(data.c_str())->SetFlags(7);
        ASSERT_TRUE(SetTextTag(t.file(), c.code, "Z"));
        EXPECT_EQ(Get(t, c.code, &length), "Z");
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(t.Flags(data.c_str()), 1u);

        // An empty text removes the item and leaves ilst; clearing again
        // creates nothing.
        ASSERT_TRUE(SetTextTag(t.file(), c.code, ""));
        EXPECT_EQ(t.Find(ItemPath(c.type).c_str()), nullptr);
        EXPECT_NE(t.Find("moov.udta.meta.ilst"), nullptr);
        // A null text clears just like an empty one, and succeeds even though the item is already
        // gone.
        ASSERT_TRUE(SetTextTag(t.file(), c.code, nullptr));
        EXPECT_EQ(t.Find(ItemPath(c.type).c_str()), nullptr);
        EXPECT_EQ(Get(t, c.code), "<false>");
    }
    // An empty string means ilst is there without children; a missing ilst would give "<absent>".
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "");
}

TEST(TextTags, CodesOutsideTheTextRangeSelectNothing) {
    TagFile t(FileWithItems({Item("\xA9" "nam", Str("Title"), 1)}));
    ASSERT_TRUE(t.ok());
    t.Writable();
    // 12 and 51 are the direct neighbours of the valid range 13 to 50. The large values would show
    // a code being cut to fewer bits or used as an index unchecked.
    for (uint32_t code : {0u, 1u, 11u, 12u, 51u, 255u, 256u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(TextTagType(code), nullptr);
        EXPECT_EQ(Get(t, code), "<false>");
        EXPECT_FALSE(SetTextTag(t.file(), code, "x"));
        // Clearing with a valid code succeeds even when there is nothing to remove, so false here
        // comes from the code alone.
        EXPECT_FALSE(SetTextTag(t.file(), code, ""));
    }
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "nam");
}

TEST(TextTags, FirstTagCreatesUdtaMetaHandlerAndIlstAtTheEndOfMoov) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    // The file stays in the mode it was opened with: creating the atoms and setting a data payload
    // does not need mode 'w'.
    ASSERT_TRUE(SetTextTag(t.file(), 13, "abcd"));
    EXPECT_EQ(t.Children("moov"), "mvhd trak udta");
    EXPECT_EQ(t.Children("moov.udta"), "meta");
    EXPECT_EQ(t.Children("moov.udta.meta"), "hdlr ilst");

    Bytes meta = t.WriteAtom("moov.udta.meta");
    Bytes expected = Of(Meta({Item("\xA9" "nam", Str("abcd"), 1)}));
    EXPECT_EQ(meta, expected) << HexString(meta);
    // The sizes add up from the inside: data is 8 header + 4 version and flags + 4 zero + 4 text =
    // 20, the item 20 + 8 = 28, ilst 28 + 8 = 36. hdlr is 8 + 4 + 4 + 4 + 12 + 1 = 33, and meta 8
    // + 4 + 33 + 36 = 81.
    EXPECT_EQ(meta.size(), 81u);
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.hdlr").size(), 33u);
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst").size(), 36u);
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.\xA9" "nam").size(), 28u);
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.\xA9" "nam.data").size(), 20u);
}

TEST(TextTags, NewItemsFollowTheExistingOnes) {
    TagFile t(FileWithUdta({Atom("\xA9" "inf", Str("x")),
                            Meta({Item("trkn", Hex("00 00 00 01 00 02 00 00"))})}));
    ASSERT_TRUE(t.ok());
    // Code 29 is set before 15 to show that items are appended in the order they are set, not
    // sorted by code or type.
    ASSERT_TRUE(SetTextTag(t.file(), 29, "Band"));
    ASSERT_TRUE(SetTextTag(t.file(), 15, "Album"));
    EXPECT_EQ(t.Children("moov.udta"), "\xA9" "inf meta");
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "trkn aART \xA9" "alb");
}

TEST(TextTags, SettingStampsAnExistingHandler) {
    // Same layout and size as the library's handler, but with type "abcd" and zeros where "appl"
    // belongs, so only the stamped fields can make the two differ.
    Atom otherHandler("hdlr", Cat({FullHeader(0, 0), U32(0), Str("abcd"), Zeros(12), U8(0)}));
    TagFile t(FileWithUdta({Atom("meta", FullHeader(0, 0), {otherHandler, Atom("ilst")})}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetTextTag(t.file(), 14, "Artist"));
    // Setting any text tag rewrites both handlerType and reserved2, so the handler ends up byte
    // for byte equal to a new one.
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.hdlr"), Of(MetaHandler()));
    // The reserved field refuses changes from outside as before.
    M4AProperty* reserved = nullptr;
    uint32_t index = 0;
    // The set has just changed reserved2, yet the property must still be marked read-only
    // afterwards.
    ASSERT_TRUE(t->FindProperty("moov.udta.meta.hdlr.reserved2", &reserved, &index));
    EXPECT_TRUE(reserved->IsReadOnly());
}

TEST(TextTags, AnItemWithoutDataGetsOneWhenSet) {
    // Both items exist but have no children, so a read fails as it does for a missing item.
    TagFile t(FileWithItems({Atom("\xA9" "nam"), Atom("aART")}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 13), "<false>");
    ASSERT_TRUE(SetTextTag(t.file(), 13, "T"));
    ASSERT_TRUE(SetTextTag(t.file(), 29, "A"));
    // The empty items are filled in place; no second item of the same type is appended.
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "nam aART");
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.\xA9" "nam.data"), 1u);
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.aART.data"), 1u);
    EXPECT_EQ(Get(t, 13), "T");
    EXPECT_EQ(Get(t, 29), "A");
}

TEST(TextTags, ReadsPayloadsAsStoredWhateverTheirIndicator) {
    Bytes withZero = Cat({Str("ab"), U8(0), Str("cd")});
    // The indicators are 21 and the largest 24-bit value, neither of which marks UTF-8 text.
    // Reading does not look at them, while a set would store 1.
    TagFile t(FileWithItems({Item("\xA9" "nam", withZero, 21), Item("aART", Bytes(), 1),
                             Item("desc", Str("D"), 0xFFFFFF)}));
    ASSERT_TRUE(t.ok());
    uint32_t length = 0;
    // The expected string needs its explicit length of 5; built from the literal alone it would
    // end at the zero byte after "ab".
    EXPECT_EQ(Get(t, 13, &length), std::string("ab\0cd", 5));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Get(t, 29), "<false>");  // an empty payload reads as absent
    EXPECT_EQ(Get(t, 41), "D");
}

TEST(TextTags, CopyrightInTheNoticeFormUsesItsNoticeField) {
    // In this form cprt has no data child: the text follows a 16-bit field directly inside the
    // atom and ends with a zero byte.
    Atom notice("cprt", Cat({FullHeader(0, 0), U16(0x15C7), CStr("(c) 2001")}));
    TagFile t(FileWithItems({notice}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 26), "(c) 2001");

    // Through a handle opened for reading the notice cannot be set.
    EXPECT_TRUE(RaisesLibraryError([&] { SetTextTag(t.file(), 26, "other"); }));
    // The error also leaves its status on the file object, and the refused set has not touched the
    // old text.
    EXPECT_EQ(t->status, kStatusReadOnlyMode);
    EXPECT_EQ(Get(t, 26), "(c) 2001");

    // Unlike a data payload, the notice is set through a path that checks the open mode, so the
    // same call succeeds only after this switch.
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), 26, "(c) 2024 Someone"));
    EXPECT_EQ(Get(t, 26), "(c) 2024 Someone");
    // Only the text changes: the 16-bit field keeps 0x15C7, and no data child is added to turn the
    // atom into the item form.
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.cprt"),
              Of(Atom("cprt", Cat({FullHeader(0, 0), U16(0x15C7), CStr("(c) 2024 Someone")}))));

    // Clearing removes the whole atom in this form too, rather than leaving a notice with an empty
    // text.
    ASSERT_TRUE(SetTextTag(t.file(), 26, ""));
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.cprt"), nullptr);
}

TEST(TextTags, AnEmptyNoticeReadsAsAbsent) {
    // The text is just its terminator, with four more zero bytes after it; those must not be read
    // as part of the notice.
    TagFile t(FileWithItems({Atom("cprt", Cat({FullHeader(0, 0), U16(0), U8(0), Zeros(4)}))}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 26), "<false>");
}

TEST(TextTags, CopyrightInTheItemFormUsesItsData) {
    TagFile t(FileWithItems({Item("cprt", Str("Copy"))}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 26), "Copy");
    // The data payload is set without asking the open mode.
    ASSERT_TRUE(SetTextTag(t.file(), 26, "New"));
    EXPECT_EQ(Get(t, 26), "New");
    // The item started with indicator 0, so the 1 expected here comes from the set.
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.cprt"), Of(Item("cprt", Str("New"), 1)));
}

TEST(TextTags, ANoticeInUdtaIsNotTheCopyrightTag) {
    // This cprt has the notice form but sits beside meta, not inside ilst, so the lookup for code
    // 26 must pass it by.
    Atom notice("cprt", Cat({FullHeader(0, 0), U16(0), CStr("udta notice")}));
    TagFile t(FileWithUdta({notice, Meta({})}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 26), "<false>");
    ASSERT_TRUE(SetTextTag(t.file(), 26, "item"));
    EXPECT_EQ(t.Children("moov.udta"), "cprt meta");
    // With no cprt in ilst, the set creates one in the item form; the notice in udta does not
    // influence which form is chosen.
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.cprt.data"), 1u);
    EXPECT_EQ(Get(t, 26), "item");
    EXPECT_EQ(t.WriteAtom("moov.udta.cprt"), Of(notice));
}

TEST(TextTags, AFileWithoutMoovTakesNoTags) {
    Bytes bytes = Serialize({Atom("ftyp", Cat({Str("M4A "), U32(0)})), Atom("mdat", Zeros(16))});
    TagFile t(bytes);
    ASSERT_TRUE(t.ok());
    // The missing atoms are created from udta downwards, never moov itself, so without moov there
    // is nowhere to put an item.
    EXPECT_FALSE(CreateTagItem(t.file(), "\xA9" "nam"));
    EXPECT_FALSE(SetTextTag(t.file(), 13, "x"));
    // Clearing asks only that the item be absent afterwards, which already holds here.
    EXPECT_TRUE(SetTextTag(t.file(), 13, ""));
    // The failed sets left no partly built atoms at the top level.
    EXPECT_EQ(t.Children(""), "ftyp mdat");
}

TEST(TextTags, TagsOutsideMoovUdtaMetaIlstAreNotSeenAndStayUntouched) {
    // A QuickTime-style meta directly under moov, and a second udta whose
    // meta the path never reaches.
    Atom strayMeta("meta", FullHeader(0, 0),
                   {MetaHandler(), Atom("ilst", {Item("\xA9" "nam", Str("stray"), 1)})});
    Bytes ftyp = Of(Atom("ftyp", Cat({Str("M4A "), U32(0)})));
    // A path without an index takes the first atom of a type, so moov.udta means the udta holding
    // only \xA9inf, and "second" is out of its reach.
    Atom moov("moov", {Atom("mvhd", Cat({FullHeader(0, 0), Zeros(96)})), strayMeta,
                       Atom("udta", {Atom("\xA9" "inf", Str("i"))}),
                       Atom("udta", {Meta({Item("\xA9" "nam", Str("second"), 1)})})});
    TagFile t(Cat({ftyp, Of(moov)}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(Get(t, 13), "<false>");
    ASSERT_TRUE(SetTextTag(t.file(), 13, "mine"));
    EXPECT_EQ(Get(t, 13), "mine");
    EXPECT_EQ(t.Children("moov"), "mvhd meta udta udta");
    // The set adds a new meta to the first udta instead of using the one in the second.
    EXPECT_EQ(t.Children("moov.udta"), "\xA9" "inf meta");
    EXPECT_EQ(t.WriteAtom("moov.meta"), Of(strayMeta));
}

TEST(TextTags, RemoveTagItemRemovesTheWholeItemAndOnlyIt) {
    TagFile t(FileWithItems({Item("\xA9" "nam", Str("a"), 1), Item("\xA9" "ART", Str("b"), 1)}));
    ASSERT_TRUE(t.ok());
    // The result tells whether an item was there to remove, unlike clearing through SetTextTag,
    // which succeeds either way.
    EXPECT_FALSE(RemoveTagItem(t.file(), "aART"));
    EXPECT_TRUE(RemoveTagItem(t.file(), "\xA9" "nam"));
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "ART");
    EXPECT_FALSE(RemoveTagItem(t.file(), "\xA9" "nam"));
}

TEST(TextTags, SurviveWritingTheTreeAndReadingItBack) {
    TagFile t(FileWithItems({Item("\xA9" "too", Str("encoder"), 1)}));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(SetTextTag(t.file(), 13, "Title"));
    ASSERT_TRUE(SetTextTag(t.file(), 29, "Album Artist"));
    // Removing the item read from the file leaves just the two new ones, in the order they were
    // set.
    ASSERT_TRUE(SetTextTag(t.file(), 19, ""));
    // From here on the checks use the reopened file, so they depend on what was written and not on
    // the tree in memory.
    std::unique_ptr<TagFile> back = t.Rewritten();
    ASSERT_TRUE(back->ok());
    EXPECT_EQ(Get(*back, 13), "Title");
    EXPECT_EQ(Get(*back, 29), "Album Artist");
    EXPECT_EQ(Get(*back, 19), "<false>");
    EXPECT_EQ(back->Children("moov.udta.meta.ilst"), "\xA9" "nam aART");
    EXPECT_EQ(back->Flags("moov.udta.meta.ilst.\xA9" "nam.data"), 1u);
}

TEST(TextTags, CorpusFilesReadAsTheirPeersReport) {
    struct Case {
        const char* file;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"taglib/has-tags.m4a", 14, "Test Artist"},
        {"mutagen/has-tags.m4a", 14, "Test Artist"},
        {"mp4parse-rust/metadata.mp4", 13, "Title"},
        {"mp4parse-rust/metadata.mp4", 16, "Comments"},
        {"mp4parse-rust/metadata.mp4", 29, "Album Artist"},
        {"mp4parse-rust/metadata.mp4", 45, "Show Name"},
        {"mp4parse-rust/metadata.mp4", 49, "Long Description"},
        {"exiftool/QuickTime.m4a", 20, "these are lyrics"},
        {"taglib/ilst-is-last.m4a", 14, "Pearl Jam"},
        {"taglib/non-full-meta.m4a", 14, "Test Artist!!!!"},
    };
    // Each row opens its file anew, even when several rows name the same one, so a failing row
    // cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.code));
        std::unique_ptr<TagFile> t = TagFile::FromCorpus(c.file);
        ASSERT_TRUE(t->ok());
        EXPECT_EQ(Get(*t, c.code), c.text);
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
