// The items the library knows, each by every fact that several layers hold of
// it: the export code that reaches it, the type indicator a new data atom of
// it gets, how the atom factory and the item list declare it, and the name the
// tool lists it by. The table was taken from the separate lists these facts
// stood in before they were derived from one catalogue, so that the codes
// hosts pass keep reaching the same items with the same layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "atoms/atom.h"
#include "atoms/meta_atoms.h"
#include "cli/tags.h"
#include "tags/numeric_tags.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

// How the factory makes the item: a plain item whose data child is
// mandatory / single, the copyright atom, or the freeform atom.
enum class Made { kItem, kCopyright, kFreeform };

struct Known {
    const char* type;
    int code;  // the export code, -1 for none
    uint32_t indicator;
    Made made;
    bool dataMandatory;
    bool dataOnlyOne;
    bool ilstOnlyOne;  // as the item list declares it
    const char* name;  // the tool's
};

const Known kKnown[] = {
    {"trkn", 0, 0, Made::kItem, true, true, true, "track"},
    {"disk", 1, 0, Made::kItem, true, true, true, "disc"},
    {"cpil", 2, 21, Made::kItem, true, true, true, "compilation"},
    {"pcst", 3, 21, Made::kItem, true, true, true, "podcast"},
    {"mmrt", 4, 21, Made::kItem, true, true, true, "mmrt"},
    {"rati", 5, 21, Made::kItem, true, true, true, "rati"},
    {"rtng", 6, 21, Made::kItem, true, true, true, "advisory"},
    {"tmpo", 7, 21, Made::kItem, true, true, true, "tempo"},
    {"tvsn", 8, 21, Made::kItem, true, true, true, "tv-season"},
    {"tves", 9, 21, Made::kItem, true, true, true, "tv-episode"},
    {"stik", 10, 21, Made::kItem, true, true, true, "media-kind"},
    {"pgap", 11, 21, Made::kItem, true, true, true, "gapless"},
    {"gnre", 12, 0, Made::kItem, false, true, true, "genre"},
    {"\xA9" "gen", 12, 1, Made::kItem, true, true, true, "genre"},
    {"\xA9" "nam", 13, 1, Made::kItem, true, true, true, "title"},
    {"\xA9" "ART", 14, 1, Made::kItem, true, true, true, "artist"},
    {"\xA9" "alb", 15, 1, Made::kItem, true, true, true, "album"},
    {"\xA9" "cmt", 16, 1, Made::kItem, true, true, true, "comment"},
    {"\xA9" "day", 17, 1, Made::kItem, true, true, true, "year"},
    {"\xA9" "wrt", 18, 1, Made::kItem, true, true, true, "composer"},
    {"\xA9" "too", 19, 1, Made::kItem, true, true, true, "encoder"},
    {"\xA9" "lyr", 20, 1, Made::kItem, true, true, true, "lyrics"},
    {"\xA9" "grp", 21, 1, Made::kItem, true, true, true, "grouping"},
    {"\xA9" "url", 22, 1, Made::kItem, true, true, true, "url"},
    {"\xA9" "ope", 23, 1, Made::kItem, true, true, true, "original-artist"},
    {"\xA9" "cpy", 24, 1, Made::kItem, true, true, true, "qt-copyright"},
    {"\xA9" "enc", 25, 1, Made::kItem, true, true, true, "encoded-by"},
    {"cprt", 26, 1, Made::kCopyright, true, false, true, "copyright"},
    {"lyrt", 27, 1, Made::kItem, true, true, true, "lyricist"},
    {"olyr", 28, 1, Made::kItem, true, true, true, "original-lyricist"},
    {"aART", 29, 1, Made::kItem, true, true, true, "album-artist"},
    {"cond", 30, 1, Made::kItem, true, true, true, "conductor"},
    {"rnam", 31, 1, Made::kItem, true, true, true, "remix-name"},
    {"furl", 32, 1, Made::kItem, true, true, true, "file-url"},
    {"aurl", 33, 1, Made::kItem, true, true, true, "artist-url"},
    {"surl", 34, 1, Made::kItem, true, true, true, "source-url"},
    {"rurl", 35, 1, Made::kItem, true, true, true, "radio-url"},
    {"burl", 36, 1, Made::kItem, true, true, true, "buy-url"},
    {"mood", 37, 1, Made::kItem, true, true, true, "mood"},
    {"isrc", 38, 1, Made::kItem, true, true, true, "isrc"},
    {"labl", 39, 1, Made::kItem, true, true, true, "label"},
    {"cat#", 40, 1, Made::kItem, true, true, true, "catalog-number"},
    {"desc", 41, 1, Made::kItem, true, true, true, "description"},
    {"catg", 42, 1, Made::kItem, true, true, true, "category"},
    {"keyw", 43, 1, Made::kItem, true, true, true, "keywords"},
    {"tvnn", 44, 1, Made::kItem, true, true, true, "tv-network"},
    {"tvsh", 45, 1, Made::kItem, true, true, true, "tv-show"},
    {"tven", 46, 1, Made::kItem, true, true, true, "tv-episode-id"},
    {"purd", 47, 1, Made::kItem, true, true, true, "purchase-date"},
    {"purl", 48, 1, Made::kItem, true, true, true, "podcast-url"},
    {"ldes", 49, 1, Made::kItem, true, true, true, "long-description"},
    {"apID", 50, 1, Made::kItem, true, true, true, "account"},
    {"covr", -1, 0, Made::kItem, true, false, false, "picture"},
    {"egid", -1, 0, Made::kItem, true, true, true, "episode-guid"},
    {"orch", -1, 0, Made::kItem, true, true, true, ""},
    {"----", -1, 0, Made::kFreeform, false, false, false, "freeform"},
};

std::string Printable(const char* type) { return velmor_cli::ItemTypeText(type); }

TEST(ItemCatalogue, EachCodeReachesItsItem) {
    for (const Known& k : kKnown) {
        SCOPED_TRACE(Printable(k.type));
        if (k.code >= int(kFirstTextCode) && k.code <= int(kLastTextCode)) {
            const char* type = TextTagType(static_cast<uint32_t>(k.code));
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(std::string(type, 4), std::string(k.type, 4));
        }
        if (k.code < 0 || k.code > int(kLastNumericCode)) continue;
        // A set of a fresh file creates exactly the item of the code.
        TagFile file(UntaggedFile());
        ASSERT_TRUE(file.ok());
        file.Writable();
        ASSERT_TRUE(SetNumericTag(file.file(), static_cast<uint32_t>(k.code), 1, 1));
        EXPECT_EQ(file.Children("moov.udta.meta.ilst"), std::string(k.type));
    }
    EXPECT_EQ(TextTagType(kFirstTextCode - 1), nullptr);
    EXPECT_EQ(TextTagType(kLastTextCode + 1), nullptr);
}

TEST(ItemCatalogue, NewDataAtomsGetTheItemsIndicator) {
    for (const Known& k : kKnown) {
        SCOPED_TRACE(Printable(k.type));
        EXPECT_EQ(NewItemIndicator(k.type), k.indicator);
    }
    // Any other type with the copyright sign is text; any other is 0.
    EXPECT_EQ(NewItemIndicator("\xA9" "mvn"), 1u);
    EXPECT_EQ(NewItemIndicator("sonm"), 0u);
    EXPECT_EQ(NewItemIndicator("----[2]"), 0u);
}

TEST(ItemCatalogue, TheFactoryAndTheItemListDeclareEachItem) {
    std::unique_ptr<M4AAtom> ilst(CreateAtom(nullptr, "ilst"));
    for (const Known& k : kKnown) {
        SCOPED_TRACE(Printable(k.type));
        const M4AExpectedChild* listed = ilst->LookupExpectedChild(k.type);
        ASSERT_NE(listed, nullptr);
        EXPECT_FALSE(listed->mandatory);
        EXPECT_EQ(listed->onlyOne, k.ilstOnlyOne);

        std::unique_ptr<M4AAtom> atom(CreateAtom(nullptr, k.type));
        EXPECT_EQ(std::string(atom->GetType(), 4), std::string(k.type, 4));
        switch (k.made) {
            case Made::kItem:
                EXPECT_NE(dynamic_cast<M4AItemAtom*>(atom.get()), nullptr);
                break;
            case Made::kCopyright:
                EXPECT_NE(dynamic_cast<M4ACprtAtom*>(atom.get()), nullptr);
                break;
            case Made::kFreeform:
                EXPECT_NE(dynamic_cast<M4AFreeformAtom*>(atom.get()), nullptr);
                continue;
        }
        const M4AExpectedChild* data = atom->LookupExpectedChild("data");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->mandatory, k.dataMandatory);
        EXPECT_EQ(data->onlyOne, k.dataOnlyOne);
    }
    // An item the library does not know is an unknown atom, and the item list
    // expects nothing else.
    std::unique_ptr<M4AAtom> other(CreateAtom(nullptr, "sonm"));
    EXPECT_EQ(dynamic_cast<M4AItemAtom*>(other.get()), nullptr);
    EXPECT_EQ(ilst->LookupExpectedChild("sonm"), nullptr);
}

TEST(ItemCatalogue, TheToolNamesEachItem) {
    for (const Known& k : kKnown) {
        SCOPED_TRACE(Printable(k.type));
        EXPECT_STREQ(velmor_cli::ItemName(k.type), k.name);
        // Every item with a code, pictures and freeform items are listed
        // through the exports.
        bool byCode = k.code >= 0 || std::string(k.type) == "covr" ||
                      std::string(k.type) == "----";
        EXPECT_EQ(velmor_cli::CoveredByCode(k.type), byCode);
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
