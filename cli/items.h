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


// Items beyond the codes, by the names under which info lists them; `option`
// marks the ones that set has a named option for (the other text items are
// set with --item TYPE=TEXT).
struct NamedItem {
    const char* type;  // four bytes, the copyright sign as the byte 0xA9
    const char* name;
    bool option;
};

inline constexpr NamedItem kNamedItems[] = {
    {"sonm", "sort-title", true},          {"soar", "sort-artist", true},
    {"soaa", "sort-album-artist", true},   {"soal", "sort-album", true},
    {"soco", "sort-composer", true},       {"sosn", "sort-show", true},
    {"plID", "playlist-id", false},        {"cnID", "content-id", false},
    {"atID", "artist-id", false},          {"geID", "genre-id", false},
    {"sfID", "storefront-id", false},      {"cmID", "composer-id", false},
    {"akID", "account-kind", false},       {"hdvd", "hd-video", false},
    {"shwm", "show-movement", false},      {"\xA9mvn", "movement-name", false},
    {"\xA9mvi", "movement-number", false}, {"\xA9mvc", "movement-count", false},
    {"\xA9wrk", "work", false},            {"rate", "rating", false},
    {"egid", "episode-guid", false},       {"ownr", "owner", false},
    {"xid ", "xid", false},                {"sdes", "series-description", false},
};

// The genres of the gnre item: ID3v1's list with the Winamp extensions, by
// ID3 number (the item holds the number + 1).
inline constexpr const char* kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock",
    "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack",
    "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
    "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
    "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
    "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul",
    "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House", "Dance Hall",
    "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop",
    "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal",
    "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque",
    "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic",
    "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient",
    "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock",
    "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze",
    "Space Rock", "Trop Rock", "World Music", "Neoclassical", "Audiobook", "Audio Theatre",
    "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep", "Garage Rock",
    "Psybient",
};
inline constexpr unsigned kGenreCount = sizeof(kGenres) / sizeof(kGenres[0]);

struct NamedValue {
    unsigned value;
    const char* name;
};

// The media kinds of stik; the first name of a value is the one shown.
inline constexpr NamedValue kMediaKinds[] = {
    {0, "old-movie"},  {1, "music"},    {2, "audiobook"}, {5, "whacked-bookmark"},
    {6, "music-video"}, {9, "movie"},   {10, "tv-show"},  {11, "booklet"},
    {14, "ringtone"},  {21, "podcast"}, {23, "itunes-u"},
};

// The advisory ratings of rtng; 4 is an older form of explicit.
inline constexpr NamedValue kAdvisories[] = {
    {0, "none"}, {1, "explicit"}, {2, "clean"}, {4, "explicit"},
};

// The numbers that take yes or no.
inline constexpr bool IsFlagCode(uint8_t code) { return code == 2 || code == 3 || code == 11; }
inline constexpr uint8_t kAdvisory = 6;

}  // namespace velmor_cli

#endif
