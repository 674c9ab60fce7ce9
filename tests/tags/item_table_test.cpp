// The item list's table: items read from a file stay rows (type, place,
// size) until a path, an index or a walk asks for one; rows and the atoms made
// from them keep their order through insertions and removals, are written
// back from their source bytes, and read the same after the file was written
// over.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tags/custom_tags.h"
#include "tags/tag_support.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

const char kList[] = "moov.udta.meta.ilst";
const uint32_t kTitleCode = 13;

// Items of five types, each with a text of its own.
std::vector<Atom> FiveItems() {
    return {Item("\xA9" "nam", Str("title"), 1), Item("\xA9" "ART", Str("artist"), 1),
            Item("\xA9" "cmt", Str("comment"), 1), Item("\xA9" "alb", Str("album"), 1),
            Item("\xA9" "day", Str("2026"), 1)};
}

std::string Text(TagFile& t, const std::string& type) {
    bool found = true;
    Bytes b = t.Payload(("moov.udta.meta.ilst." + type + ".data.metadata").c_str(), &found);
    return found ? std::string(b.begin(), b.end()) : "<absent>";
}

uint32_t LoadedCount(M4AAtom* list) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < list->ChildCount(); ++i) n += list->LoadedChild(i) ? 1 : 0;
    return n;
}

// Offset of the first occurrence of `needle` in `hay`, or npos.
size_t Find(const Bytes& hay, const Bytes& needle) {
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) return i;
    return std::string::npos;
}

TEST(ItemTable, ItemsWaitUntilAPathAsksForOne) {
    TagFile t(FileWithItems(FiveItems()));
    ASSERT_TRUE(t.ok());
    M4AAtom* list = t.Find(kList);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ChildCount(), 5u);
    EXPECT_EQ(LoadedCount(list), 0u);
    EXPECT_TRUE(list->IsChildType(2, "\xA9" "cmt"));
    EXPECT_FALSE(list->IsChildUnknownType(2));
    char type[4];
    list->CopyChildType(3, type);
    EXPECT_EQ(std::string(type, 4), "\xA9" "alb");

    EXPECT_EQ(Text(t, "\xA9" "cmt"), "comment");
    EXPECT_EQ(LoadedCount(list), 1u);
    EXPECT_NE(list->LoadedChild(2), nullptr);
    // Made from the file is no change.
    EXPECT_FALSE(t.Find("moov")->IsSubtreeChanged());
    EXPECT_EQ(Text(t, "\xA9" "day"), "2026");
    EXPECT_EQ(Text(t, "\xA9" "nam"), "title");
    EXPECT_EQ(LoadedCount(list), 3u);
    // The atom made first is the one found again.
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.\xA9" "cmt"), list->LoadedChild(2));
}

TEST(ItemTable, UnusualChildrenStayAtomsAndAllIsWrittenBack) {
    Atom wide = Item("\xA9" "wrt", Str("wide"), 1);
    wide.largeSize = true;
    Atom tiny("\xA9" "grp", Str("abc"));  // a payload too small to wait
    Atom odd("\xA9" "too", {Data(Str("tool"), 1), Atom("abcd", Str("odd"))});
    Atom uuid("uuid", Cat({Bytes(16, 0x11), Str("x")}));
    struct Case {
        const char* name;
        Atom item;
    } cases[] = {{"64-bit header", wide},
                 {"payload under 12 bytes", tiny},
                 {"generic child", odd},
                 {"uuid", uuid}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Atom> items = FiveItems();
        items.insert(items.begin() + 2, c.item);
        Bytes bytes = FileWithItems(items);
        TagFile t(bytes);
        ASSERT_TRUE(t.ok());
        M4AAtom* list = t.Find(kList);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->ChildCount(), 6u);
        EXPECT_NE(list->LoadedChild(2), nullptr);
        EXPECT_EQ(LoadedCount(list), 1u);
        // Kept as a save keeps them: the rows are written from these bytes.
        t->CaptureSourceBytes();
        M4AAtom* moov = t.Find("moov");
        Bytes source(bytes.begin() + moov->SourceStart(), bytes.begin() + moov->SourceEnd());
        EXPECT_EQ(HexString(t.WriteAtom("moov")), HexString(source));
        EXPECT_EQ(LoadedCount(list), 1u);
        EXPECT_EQ(Text(t, "\xA9" "day"), "2026");
    }
}

TEST(ItemTable, RowsFollowRemovalsAndInsertions) {
    TagFile t(FileWithItems(FiveItems()));
    ASSERT_TRUE(t.ok());
    t.Writable();
    M4AAtom* list = t.Find(kList);
    ASSERT_NE(list, nullptr);
    // A removal in the middle, a new item in front, a removal of the last.
    ASSERT_TRUE(RemoveTagItem(t.file(), "\xA9" "ART"));
    M4AAtom* added = CreateAtom(nullptr, "\xA9" "gen");
    added->CreateDefaults();
    list->InsertChildAt(added, 0);
    ASSERT_TRUE(RemoveTagItem(t.file(), "\xA9" "day"));
    ASSERT_EQ(list->ChildCount(), 4u);
    EXPECT_TRUE(list->IsChildType(0, "\xA9" "gen"));
    EXPECT_EQ(list->LoadedChild(0), added);
    EXPECT_EQ(Text(t, "\xA9" "alb"), "album");
    EXPECT_EQ(Text(t, "\xA9" "cmt"), "comment");
    EXPECT_EQ(Text(t, "\xA9" "ART"), "<absent>");
    EXPECT_EQ(Text(t, "\xA9" "day"), "<absent>");
    EXPECT_EQ(t.Children(kList), "\xA9" "gen \xA9" "nam \xA9" "cmt \xA9" "alb");

    std::unique_ptr<TagFile> again = t.Rewritten();
    ASSERT_TRUE(again->ok());
    EXPECT_EQ(again->Children(kList), "\xA9" "gen \xA9" "nam \xA9" "cmt \xA9" "alb");
    EXPECT_EQ(Text(*again, "\xA9" "nam"), "title");
    EXPECT_EQ(Text(*again, "\xA9" "alb"), "album");
}

TEST(ItemTable, RemovingEveryTagKeepsTheOtherAtomsInTheirRows) {
    // Two atoms that are no tags (generic, their payloads no item's children)
    // between tags: removing the tags in one pass leaves exactly them.
    std::vector<Atom> items = FiveItems();
    items.insert(items.begin() + 1, Atom("zzz1", Str("first odd payload")));
    items.insert(items.begin() + 4, Atom("zzz2", Str("second odd payload")));
    TagFile t(FileWithItems(items));
    ASSERT_TRUE(t.ok());
    t.Writable();
    // A generic atom's type is matched with its letter case, waiting or not.
    EXPECT_EQ(t.Find("moov.udta.meta.ilst.ZZZ2"), nullptr);
    EXPECT_EQ(t.Find(kList)->LoadedChild(4), nullptr);
    EXPECT_TRUE(RemoveMeta(t.file()));
    EXPECT_EQ(t.Children(kList), "zzz1 zzz2");
    EXPECT_EQ(HexString(t.Payload("moov.udta.meta.ilst.zzz1.data")), HexString(Str("first odd payload")));
    EXPECT_EQ(HexString(t.Payload("moov.udta.meta.ilst.zzz2.data")),
              HexString(Str("second odd payload")));
}

TEST(ItemTable, OnceTheBytesAreKeptItemsAreMadeFromThemAlone) {
    Bytes bytes = FileWithItems(FiveItems());
    TagFile t(bytes);
    ASSERT_TRUE(t.ok());
    M4AAtom* list = t.Find(kList);
    ASSERT_NE(list, nullptr);
    // What a save does before it writes over the file: the tree's bytes are
    // kept. Without its stream the file can no longer be read at all.
    t->CaptureSourceBytes();
    M4AStream* stream = t->stream;
    t->stream = nullptr;
    // Made from them, its data atom keeps its fields waiting, there.
    M4AAtom* made = t.Find("moov.udta.meta.ilst.\xA9" "cmt.data");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->ArePropertiesPending());
    std::string comment = Text(t, "\xA9" "cmt");
    std::string album = Text(t, "\xA9" "alb");
    t->stream = stream;
    EXPECT_EQ(comment, "comment");
    EXPECT_EQ(album, "album");
    M4AAtom* item = list->LoadedChild(2);
    ASSERT_NE(item, nullptr);
    // Its positions are those of the file, not of the bytes it was made from.
    size_t at = Find(bytes, Str("comment"));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(item->SourceStart() + 8 + 16, at);
    EXPECT_EQ(item->startPosition, item->SourceStart());
    EXPECT_EQ(item->GetFile(), list->GetFile());
    EXPECT_EQ(item->LocateChildAtom("data")->GetFile(), list->GetFile());
}

TEST(ItemTable, AnItemMadeFromKeptBytesMeasuresASizeOfZeroAsTheFileDid) {
    // A data child whose size field is 0 would run to the end of the file,
    // past its item: no atom fits there and the item keeps the bytes raw,
    // whether made from the file or from the kept bytes alone.
    Atom gnre("gnre", Cat({U32(0), Str("data"), Zeros(10)}));
    std::vector<Atom> items = FiveItems();
    items.insert(items.begin() + 2, gnre);
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept bytes" : "file");
        TagFile t(FileWithItems(items));
        ASSERT_TRUE(t.ok());
        if (kept) t->CaptureSourceBytes();
        M4AStream* stream = t->stream;
        if (kept) t->stream = nullptr;
        M4AAtom* item = t.Find("moov.udta.meta.ilst.gnre");
        t->stream = stream;
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->ChildCount(), 0u);
        EXPECT_EQ(item->TrailingSize(), 18u);
    }
}

TEST(ItemTable, WithoutKeptBytesAnotherStreamMakesNoItem) {
    TagFile t(FileWithItems(FiveItems()));
    ASSERT_TRUE(t.ok());
    M4AStream* stream = t->stream;
    t->stream = nullptr;
    EXPECT_TRUE(RaisesLibraryError([&] { t.Find("moov.udta.meta.ilst.\xA9" "cmt"); }));
    t->stream = stream;
    EXPECT_EQ(Text(t, "\xA9" "cmt"), "comment");
}

TEST(ItemTable, ItemsWrittenElsewhereAreMadeWhereTheyNowLie) {
    TagFile t(FileWithItems(FiveItems()));
    ASSERT_TRUE(t.ok());
    t->CaptureSourceBytes();
    M4AAtom* list = t.Find(kList);
    ASSERT_NE(list, nullptr);
    Bytes written = t.WriteAtom(kList);  // the list alone, at offset 0
    ASSERT_EQ(LoadedCount(list), 0u);
    M4AAtom* item = t.Find("moov.udta.meta.ilst.\xA9" "alb");
    ASSERT_NE(item, nullptr);
    ASSERT_LE(item->startPosition + 8, written.size());
    EXPECT_EQ(std::string(written.begin() + item->startPosition + 4,
                          written.begin() + item->startPosition + 8),
              "\xA9" "alb");
    EXPECT_NE(item->SourceStart(), item->startPosition);
}

TEST(ItemTable, VisitingEveryItemKeepsNoneMade) {
    TagFile t(FileWithItems(FiveItems()));
    ASSERT_TRUE(t.ok());
    M4AAtom* list = t.Find(kList);
    ASSERT_NE(list, nullptr);
    M4AAtom* made = t.Find("moov.udta.meta.ilst.\xA9" "cmt");
    std::vector<std::pair<std::string, std::string>> seen;
    bool passedAsIs = false;
    tags::VisitItems(t.file(), list, [&](M4AAtom* item) {
        uint32_t index = 0;
        M4ABytesProperty* value = tags::LocateBytes(
            item, (std::string(item->GetType(), 4) + ".data.metadata").c_str(), &index);
        const uint8_t* b = value ? value->GetValueReference(index) : nullptr;
        uint32_t n = value ? value->GetValueSize(index) : 0;
        seen.push_back({std::string(item->GetType(), 4),
                        b ? std::string(reinterpret_cast<const char*>(b), n) : "<none>"});
        EXPECT_EQ(item->GetParent(), list);
        passedAsIs = passedAsIs || item == made;
    });
    std::vector<std::pair<std::string, std::string>> expected = {
        {"\xA9" "nam", "title"}, {"\xA9" "ART", "artist"}, {"\xA9" "cmt", "comment"},
        {"\xA9" "alb", "album"}, {"\xA9" "day", "2026"}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(passedAsIs);
    EXPECT_EQ(LoadedCount(list), 1u);
}

TEST(ItemTable, ANewTitleLeavesEveryOtherItemsBytes) {
    std::vector<Atom> items;
    for (int i = 0; i < 300; ++i)
        items.push_back(Item("\xA9" "cmt", Str("c" + std::to_string(i)), 1));
    items.insert(items.begin() + 150, Item("\xA9" "nam", Str("old"), 1));
    TagFile t(FileWithItems(items));
    ASSERT_TRUE(t.ok());
    t.Writable();
    ASSERT_TRUE(SetTextTag(t.file(), kTitleCode, "a new title"));
    EXPECT_EQ(LoadedCount(t.Find(kList)), 1u);
    t->CaptureSourceBytes();  // as a save does: the rows are written from them
    Bytes written = t.WriteAtom(kList);
    EXPECT_EQ(LoadedCount(t.Find(kList)), 1u);
    items[150] = Item("\xA9" "nam", Str("a new title"), 1);
    EXPECT_EQ(HexString(written), HexString(Atom("ilst", items).Serialize()));
    // An item written from its row and made afterwards lies where it was
    // written (behind the longer title).
    M4AAtom* late = t.Find(kList)->Child(200);
    ASSERT_LE(late->startPosition + 25, written.size());
    EXPECT_EQ(HexString(Bytes(written.begin() + late->startPosition,
                              written.begin() + late->endPosition)),
              HexString(items[200].Serialize()));
}

}  // namespace
}  // namespace test
}  // namespace velmor
