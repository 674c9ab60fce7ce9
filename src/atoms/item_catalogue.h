// The catalogue of tag items: one row per item type of moov.udta.meta.ilst
// that the library or the tool knows, with the export code that reaches it,
// how its payload is laid out, the type indicator a new data atom of it gets,
// how the atom factory makes it, and the name the tool lists it by. The atom
// factory, the item list, the text and numeric tags and the tool all read it.
#ifndef VELMOR_ATOMS_ITEM_CATALOGUE_H
#define VELMOR_ATOMS_ITEM_CATALOGUE_H

#include <cstdint>

namespace velmor {

// How an item's payload is laid out.
enum class ItemLayout : uint8_t {
    kText,      // UTF-8 text
    kPair,      // 00 00 number(2) total(2) 00 00; both 0 clears
    kFlag8,     // one byte: the lowest bit of the 8-bit flag
    kFlag16,    // one byte: the lowest bit of the 16-bit flag
    kLowByte,   // 00, the low 8 bits of the value
    kWord,      // the 16-bit value
    kLong,      // 00 00, the 16-bit value
    kKind,      // one byte: the media kind 0 to 255
    kRating,    // one byte, the low 8 bits of the value; reads 1 or 2 bytes
    kGenre,     // the ID3 genre number + 1, two bytes
    kPicture,   // one picture per data atom
    kFreeform,  // mean, name and data children
    kBytes,     // a payload the library does not decode
};

// How the atom factory makes the item's atom.
enum class ItemAtom : uint8_t {
    kNone,       // not made as an item: read as an atom the library does not know
    kItem,       // one data child, which it must have
    kDataOptional,  // one data child at most
    kManyData,   // any number of data children, at least one
    kCopyright,  // the copyright atom, item or notice form
    kFreeform,   // the freeform atom
};

const int kNoItemCode = -1;

struct ItemInfo {
    const char* type;  // four bytes, the copyright sign as the byte 0xA9
    int code;          // the export code that reaches it, or kNoItemCode
    ItemLayout layout;
    // Accepted payload lengths on reading a numeric item: exactly `width`, or
    // at least it when `orMore` is set. 0 for the others.
    uint8_t width;
    bool orMore;
    uint8_t indicator;  // of a new data atom: 1 UTF-8, 21 integer, 0 none
    ItemAtom atom;
    const char* name;   // the tool's name, "" when it has none
    bool option;        // set has an option of this name (items without a code)
};

#define VELMOR_A9 "\xA9"
// The types of the picture and freeform items, which other parts of the
// library name in paths ("moov.udta.meta.ilst." VELMOR_COVER_TYPE): one
// statement of each, as literals so that paths can be joined to them.
#define VELMOR_COVER_TYPE "covr"
#define VELMOR_FREEFORM_TYPE "----"
inline constexpr const char kCoverType[] = VELMOR_COVER_TYPE;
inline constexpr const char kFreeformType[] = VELMOR_FREEFORM_TYPE;

inline constexpr ItemInfo kItemCatalogue[] = {
    // Numbers and flags, codes 0 to 11, and the genre, code 12.
    {"trkn", 0, ItemLayout::kPair, 8, false, 0, ItemAtom::kItem, "track", false},
    {"disk", 1, ItemLayout::kPair, 6, true, 0, ItemAtom::kItem, "disc", false},
    {"cpil", 2, ItemLayout::kFlag8, 1, false, 21, ItemAtom::kItem, "compilation", false},
    {"pcst", 3, ItemLayout::kFlag8, 1, false, 21, ItemAtom::kItem, "podcast", false},
    {"mmrt", 4, ItemLayout::kLowByte, 2, false, 21, ItemAtom::kItem, "mmrt", false},
    {"rati", 5, ItemLayout::kLowByte, 2, false, 21, ItemAtom::kItem, "rati", false},
    // The advisory rating is one byte in the files of other tools (and what
    // they read): written as one byte, read from one or from two.
    {"rtng", 6, ItemLayout::kRating, 1, false, 21, ItemAtom::kItem, "advisory", false},
    {"tmpo", 7, ItemLayout::kWord, 2, false, 21, ItemAtom::kItem, "tempo", false},
    {"tvsn", 8, ItemLayout::kLong, 4, false, 21, ItemAtom::kItem, "tv-season", false},
    {"tves", 9, ItemLayout::kLong, 4, false, 21, ItemAtom::kItem, "tv-episode", false},
    {"stik", 10, ItemLayout::kKind, 1, false, 21, ItemAtom::kItem, "media-kind", false},
    {"pgap", 11, ItemLayout::kFlag16, 1, false, 21, ItemAtom::kItem, "gapless", false},
    {"gnre", 12, ItemLayout::kGenre, 2, false, 0, ItemAtom::kDataOptional, "genre", false},
    {VELMOR_A9 "gen", 12, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "genre", false},
    // Texts, codes 13 to 50, in code order.
    {VELMOR_A9 "nam", 13, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "title", false},
    {VELMOR_A9 "ART", 14, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "artist", false},
    {VELMOR_A9 "alb", 15, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "album", false},
    {VELMOR_A9 "cmt", 16, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "comment", false},
    {VELMOR_A9 "day", 17, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "year", false},
    {VELMOR_A9 "wrt", 18, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "composer", false},
    {VELMOR_A9 "too", 19, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "encoder", false},
    {VELMOR_A9 "lyr", 20, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "lyrics", false},
    {VELMOR_A9 "grp", 21, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "grouping", false},
    {VELMOR_A9 "url", 22, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "url", false},
    {VELMOR_A9 "ope", 23, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "original-artist", false},
    {VELMOR_A9 "cpy", 24, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "qt-copyright", false},
    {VELMOR_A9 "enc", 25, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "encoded-by", false},
    {"cprt", 26, ItemLayout::kText, 0, false, 1, ItemAtom::kCopyright, "copyright", false},
    {"lyrt", 27, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "lyricist", false},
    {"olyr", 28, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "original-lyricist", false},
    {"aART", 29, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "album-artist", false},
    {"cond", 30, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "conductor", false},
    {"rnam", 31, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "remix-name", false},
    {"furl", 32, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "file-url", false},
    {"aurl", 33, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "artist-url", false},
    {"surl", 34, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "source-url", false},
    {"rurl", 35, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "radio-url", false},
    {"burl", 36, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "buy-url", false},
    {"mood", 37, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "mood", false},
    {"isrc", 38, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "isrc", false},
    {"labl", 39, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "label", false},
    {"cat#", 40, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "catalog-number", false},
    {"desc", 41, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "description", false},
    {"catg", 42, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "category", false},
    {"keyw", 43, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "keywords", false},
    {"tvnn", 44, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "tv-network", false},
    {"tvsh", 45, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "tv-show", false},
    {"tven", 46, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "tv-episode-id", false},
    {"purd", 47, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "purchase-date", false},
    {"purl", 48, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "podcast-url", false},
    {"ldes", 49, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "long-description", false},
    {"apID", 50, ItemLayout::kText, 0, false, 1, ItemAtom::kItem, "account", false},
    // Pictures and freeform items, which the exports reach by position.
    {kCoverType, kNoItemCode, ItemLayout::kPicture, 0, false, 0, ItemAtom::kManyData, "picture", false},
    {kFreeformType, kNoItemCode, ItemLayout::kFreeform, 0, false, 0, ItemAtom::kFreeform, "freeform", false},
    {"orch", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kItem, "", false},
    // Items only the tool names, in the order its help lists them.
    {"sonm", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-title", true},
    {"soar", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-artist", true},
    {"soaa", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-album-artist", true},
    {"soal", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-album", true},
    {"soco", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-composer", true},
    {"sosn", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "sort-show", true},
    {"plID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "playlist-id", false},
    {"cnID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "content-id", false},
    {"atID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "artist-id", false},
    {"geID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "genre-id", false},
    {"sfID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "storefront-id", false},
    {"cmID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "composer-id", false},
    {"akID", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "account-kind", false},
    {"hdvd", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "hd-video", false},
    {"shwm", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "show-movement", false},
    {VELMOR_A9 "mvn", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "movement-name", false},
    {VELMOR_A9 "mvi", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "movement-number", false},
    {VELMOR_A9 "mvc", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "movement-count", false},
    {VELMOR_A9 "wrk", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "work", false},
    {"rate", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "rating", false},
    // A known item the factory makes, listed here for its place in the help.
    {"egid", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kItem, "episode-guid", false},
    {"ownr", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "owner", false},
    {"xid ", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "xid", false},
    {"sdes", kNoItemCode, ItemLayout::kBytes, 0, false, 0, ItemAtom::kNone, "series-description", false},
};
#undef VELMOR_A9

inline constexpr uint32_t kItemCatalogueSize =
    sizeof(kItemCatalogue) / sizeof(kItemCatalogue[0]);

// Whether the four bytes of `a` and `b` are the same item type.
constexpr bool SameItemType(const char* a, const char* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// The row of the item type `type` (four bytes), or null.
const ItemInfo* FindItem(const char* type);

// The first row of an export code (for 12 the gnre item), or null.
const ItemInfo* FindItemOfCode(int code);

// The largest value a numeric layout stores: 1 for a flag, 255 for one byte,
// 65535 for the others.
constexpr unsigned ItemMaximum(ItemLayout layout) {
    return layout == ItemLayout::kFlag8 || layout == ItemLayout::kFlag16 ? 1u
           : layout == ItemLayout::kLowByte || layout == ItemLayout::kKind ||
                   layout == ItemLayout::kRating
               ? 255u
               : 65535u;
}

}  // namespace velmor

#endif
