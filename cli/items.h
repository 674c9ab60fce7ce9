// The tag items the tool names, with the library's code of each: the option
// names of `velmor set`, which are also the names under which `velmor info`
// lists the items. A text or number item added to these tables is listed by
// info, set by set and named in set's help.
#ifndef VELMOR_CLI_ITEMS_H
#define VELMOR_CLI_ITEMS_H

#include <cstdint>

namespace velmor_cli {

struct TextCode {
    uint8_t code;
    const char* name;
    const char* item;  // the item's type, for the help text
};

// One readable name per text code 13 to 50.
inline constexpr TextCode kTextCodes[] = {
    {13, "title", "\xC2\xA9nam"},
    {14, "artist", "\xC2\xA9" "ART"},
    {15, "album", "\xC2\xA9" "alb"},
    {16, "comment", "\xC2\xA9" "cmt"},
    {17, "year", "\xC2\xA9" "day"},
    {18, "composer", "\xC2\xA9wrt"},
    {19, "encoder", "\xC2\xA9too"},
    {20, "lyrics", "\xC2\xA9lyr"},
    {21, "grouping", "\xC2\xA9grp"},
    {22, "url", "\xC2\xA9url"},
    {23, "original-artist", "\xC2\xA9ope"},
    {24, "qt-copyright", "\xC2\xA9" "cpy"},
    {25, "encoded-by", "\xC2\xA9" "enc"},
    {26, "copyright", "cprt"},
    {27, "lyricist", "lyrt"},
    {28, "original-lyricist", "olyr"},
    {29, "album-artist", "aART"},
    {30, "conductor", "cond"},
    {31, "remix-name", "rnam"},
    {32, "file-url", "furl"},
    {33, "artist-url", "aurl"},
    {34, "source-url", "surl"},
    {35, "radio-url", "rurl"},
    {36, "buy-url", "burl"},
    {37, "mood", "mood"},
    {38, "isrc", "isrc"},
    {39, "label", "labl"},
    {40, "catalog-number", "cat#"},
    {41, "description", "desc"},
    {42, "category", "catg"},
    {43, "keywords", "keyw"},
    {44, "tv-network", "tvnn"},
    {45, "tv-show", "tvsh"},
    {46, "tv-episode-id", "tven"},
    {47, "purchase-date", "purd"},
    {48, "podcast-url", "purl"},
    {49, "long-description", "ldes"},
    {50, "account", "apID"},
};

struct NumberCode {
    uint8_t code;
    const char* name;
    const char* item;
    unsigned maximum;
};

// Codes 2 to 11: flags and numbers. 0 removes the item, except for the media
// kind, where 0 is a value and only an empty value removes. Media kinds are
// one byte (99, the library's "none", removes as well).
inline constexpr NumberCode kNumberCodes[] = {
    {2, "compilation", "cpil", 1},     {3, "podcast", "pcst", 1},
    {4, "mmrt", "mmrt", 255},          {5, "rati", "rati", 255},
    {6, "advisory", "rtng", 255},      {7, "tempo", "tmpo", 65535},
    {8, "tv-season", "tvsn", 65535},   {9, "tv-episode", "tves", 65535},
    {10, "media-kind", "stik", 255},    {11, "gapless", "pgap", 1},
};

// The items with a form of their own: N/TOTAL pairs and the genre.
inline constexpr uint8_t kTrack = 0;
inline constexpr uint8_t kDisc = 1;
inline constexpr uint8_t kGenre = 12;

inline constexpr uint8_t kMediaKind = 10;
inline constexpr unsigned kNoMediaKind = 99;  // what the library reads for an absent stik

}  // namespace velmor_cli

#endif
