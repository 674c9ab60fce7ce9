// Items of QuickTime keyed metadata: their four-byte types are key indexes
// (00 00 00 01, 00 00 00 02 ...), which hold zero bytes. Such a type is four
// bytes like any other and keeps all of them when the tree around it is
// written field by field after a tag change.
#include <gtest/gtest.h>

#include <string>

#include "atoms/atom.h"
#include "foundation/alloc.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

const std::string kKey1("\0\0\0\1", 4);
const std::string kKey2("\0\0\0\2", 4);
const std::string kKey3("\0\0\x01\0", 4);  // a zero byte after a nonzero one

// A keys atom naming three keys, and an ilst whose items use their indexes.
Bytes KeyedFile() {
    Atom keys("keys", Cat({FullHeader(0, 0), U32(3), U32(16), Str("mdta"), Str("custom_key"),
                           U32(13), Str("mdta"), Str("other"), U32(13), Str("mdta"),
                           Str("third")}));
    Atom ilst("ilst", {Item(kKey1, Str("v"), 1), Item(kKey2, Str("second"), 1),
                       Item(kKey3, Str("third value"), 1)});
    return FileWithUdta({Atom("meta", FullHeader(0, 0), {MetaHandler(), keys, ilst})});
}

TEST(KeyedItems, TypesKeepAllFourBytesWhenTheTreeIsWrittenFieldByField) {
    TagFile t(KeyedFile());
    ASSERT_TRUE(t.ok());
    const std::string expected = kKey1 + " " + kKey2 + " " + kKey3;
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), expected);

    // A tag change makes ilst and its ancestors changed; the test file has
    // no source bytes, so every atom is written from its fields. The title
    // (no key of the file is its standard key) goes into a meta of its own
    // in front of the keyed one, never among the keyed items.
    Bytes keyedBefore = t.WriteAtom("moov.udta.meta");
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), 13, "New title"));
    std::unique_ptr<TagFile> back = t.Rewritten();
    ASSERT_TRUE(back->ok());
    EXPECT_EQ(back->Children("moov.udta"), "meta meta");
    EXPECT_EQ(back->Children("moov.udta.meta"), "hdlr ilst");
    EXPECT_EQ(back->Children("moov.udta.meta.ilst"), "\xA9" "nam");
    EXPECT_EQ(back->Children("moov.udta.meta[1]"), "hdlr keys ilst");
    EXPECT_EQ(back->Children("moov.udta.meta[1].ilst"), expected);
    // The keyed meta is written back with every item and payload.
    EXPECT_EQ(back->WriteAtom("moov.udta.meta[1]"), keyedBefore);
    Atom want("ilst", {Item("\xA9" "nam", Str("New title"), 1)});
    EXPECT_EQ(back->WriteAtom("moov.udta.meta.ilst"), Of(want));
}

TEST(KeyedItems, TypeComparisonsAndLookupsUseAllFourBytes) {
    TagFile t(KeyedFile());
    ASSERT_TRUE(t.ok());
    M4AAtom* ilst = t.Find("moov.udta.meta.ilst");
    ASSERT_NE(ilst, nullptr);
    ASSERT_EQ(ilst->ChildCount(), 3u);
    M4AAtom* first = ilst->Child(0);
    M4AAtom* second = ilst->Child(1);
    M4AAtom* third = ilst->Child(2);
    EXPECT_TRUE(first->IsType(kKey1.data()));
    EXPECT_FALSE(first->IsType(kKey2.data()));
    EXPECT_TRUE(second->IsType(kKey2.data()));
    EXPECT_TRUE(third->IsType(kKey3.data()));
    EXPECT_FALSE(third->IsType(std::string(4, '\0').data()));
    // No spelled-out component names them, "*" names each in turn.
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.*"), first);
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.*[1]"), second);
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.*[2]"), third);

    // A new atom made with such a type keeps it.
    M4AAtom made(kKey3.data(), true);
    EXPECT_EQ(std::string(made.GetType(), 4), kKey3);
    made.SetType(kKey2.data());
    EXPECT_EQ(std::string(made.GetType(), 4), kKey2);
}

TEST(KeyedItems, ATagSetKeepsTheKeyedMetadataHandler) {
    // ffmpeg writes keyed metadata under a handler "mdta"; readers find the
    // keys through it, so a tag set beside the keyed items leaves it.
    Atom mdta("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdta"), Zeros(12), U8(0)}));
    Atom keys("keys", Cat({FullHeader(0, 0), U32(1), U32(18), Str("mdta"), Str("custom_key")}));
    TagFile t(FileWithUdta(
        {Atom("meta", FullHeader(0, 0), {mdta, keys, Atom("ilst", {Item(kKey1, Str("v"), 1)})})}));
    ASSERT_TRUE(t.ok());
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), 13, "New title"));
    EXPECT_EQ(t.WriteAtom("moov.udta.meta[1].hdlr"), Of(mdta));
    EXPECT_EQ(t.Children("moov.udta.meta[1].ilst"), kKey1);
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "nam");
    const char* handler = t->GetStringProperty("moov.udta.meta.hdlr.handlerType");
    EXPECT_STREQ(handler ? handler : "", "mdir");
}

// A text item whose standard QuickTime key the file carries (with the
// com.apple.quicktime prefix or bare, as ffmpeg writes it) lives in that
// keyed item: read from it, set in it, removed from it; no second value
// appears beside it, and the other keyed items keep their bytes.
TEST(KeyedItems, ATextItemWithItsStandardKeyIsSetInTheKeyedItem) {
    struct Case {
        const char* key;
        uint32_t code;
    } cases[] = {
        {"com.apple.quicktime.title", 13}, {"title", 13}, {"com.apple.quicktime.artist", 14},
        {"album", 15}, {"com.apple.quicktime.year", 17}, {"composer", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string key(c.key);
        Atom keys("keys", Cat({FullHeader(0, 0), U32(2), U32(uint32_t(8 + key.size())),
                               Str("mdta"), Str(key), U32(18), Str("mdta"), Str("custom_key")}));
        Atom other = Item(kKey2, Str("kept"), 1);
        TagFile t(FileWithUdta({Atom("meta", FullHeader(0, 0),
                                     {MetaHandler(), keys,
                                      Atom("ilst", {Item(kKey1, Str("Old"), 1), other})})}));
        ASSERT_TRUE(t.ok());
        char* text = nullptr;
        uint32_t length = 0;
        ASSERT_TRUE(GetTextTag(t.file(), c.code, &text, &length));
        EXPECT_EQ(std::string(text, length), "Old");
        Free(text);

        t.Writable();
        ASSERT_TRUE(SetTextTag(t.file(), c.code, "New value"));
        EXPECT_EQ(t.Children("moov.udta"), "meta");
        EXPECT_EQ(t.Children("moov.udta.meta.ilst"), kKey1 + " " + kKey2);
        EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.*[1]"), Of(other));
        Atom want = Item(kKey1, Str("New value"), 1);
        EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.*"), Of(want));
        ASSERT_TRUE(GetTextTag(t.file(), c.code, &text, &length));
        EXPECT_EQ(std::string(text, length), "New value");
        Free(text);

        ASSERT_TRUE(SetTextTag(t.file(), c.code, ""));
        EXPECT_EQ(t.Children("moov.udta.meta.ilst"), kKey2);
        EXPECT_FALSE(GetTextTag(t.file(), c.code, &text, &length));
    }
}

// Keyed metadata directly in moov, as phones write it: readers apply its keys
// to every item list after it, so a new udta for the iTunes items goes in
// front of it, and the keyed meta keeps its bytes.
TEST(KeyedItems, ANewUdtaGoesInFrontOfKeyedMetadataInTheMovieAtom) {
    AudioFileOptions options;
    options.moovFirst = false;  // moov last: it grows at the end of the file
    Bytes file = AudioFile(options);
    Atom keys("keys", Cat({FullHeader(0, 0), U32(1), U32(33), Str("mdta"),
                           Str("com.apple.quicktime.title")}));
    Atom mdta("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdta"), Zeros(12), U8(0)}));
    Bytes meta = Of(Atom("meta", FullHeader(0, 0),
                         {mdta, keys, Atom("ilst", {Item(kKey1, Str("Phone title"), 1)})}));
    // The movie atom is the last top-level atom: the meta is appended to it.
    size_t at = 0, moov = file.size();
    while (at + 8 <= file.size()) {
        size_t size = (size_t(file[at]) << 24) | (size_t(file[at + 1]) << 16) |
                      (size_t(file[at + 2]) << 8) | file[at + 3];
        if (std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8) == "moov")
            moov = at;
        if (size < 8) break;
        at += size;
    }
    ASSERT_LT(moov, file.size());
    file.insert(file.end(), meta.begin(), meta.end());
    uint32_t grown = uint32_t(file.size() - moov);
    for (int i = 0; i < 4; ++i) file[moov + size_t(i)] = uint8_t(grown >> (24 - 8 * i));

    TagFile t(file);
    ASSERT_TRUE(t.ok());
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), 27, "Lyricist"));
    std::string children = t.Children("moov");
    EXPECT_EQ(children.substr(children.size() - 9), "udta meta") << children;
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "lyrt");
    EXPECT_EQ(t.WriteAtom("moov.meta"), meta);
}

}  // namespace
}  // namespace test
}  // namespace velmor
