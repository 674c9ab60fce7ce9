// The tag items the tool names, with the library's code of each: the option
// names of `velmor set`, which are also the names under which `velmor info`
// lists the items. A text or number item added to the library's item
// catalogue is listed by info, set by set and named in set's help.
#ifndef VELMOR_CLI_ITEMS_H
#define VELMOR_CLI_ITEMS_H

#include <cstdint>

#include "velmor/items.h"

namespace velmor_cli {

// The tool's names for the items come from the library's item catalogue;
// each list below is a view of its rows, in catalogue order.
template <typename Row, bool (*Keep)(const velmor::CatalogueItem&),
          Row (*Make)(const velmor::CatalogueItem&)>
class CatalogueRows {
public:
    class iterator {
    public:
        explicit iterator(const velmor::CatalogueItem* at) : at_(Skip(at)) {}
        Row operator*() const { return Make(*at_); }
        iterator& operator++() {
            at_ = Skip(at_ + 1);
            return *this;
        }
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

    private:
        static const velmor::CatalogueItem* Skip(const velmor::CatalogueItem* at) {
            while (at != Last() && !Keep(*at)) ++at;
            return at;
        }
        const velmor::CatalogueItem* at_;
    };
    iterator begin() const { return iterator(velmor::ItemCatalogue().data()); }
    iterator end() const { return iterator(Last()); }

private:
    static const velmor::CatalogueItem* Last() {
        return velmor::ItemCatalogue().data() + velmor::ItemCatalogue().size();
    }
};

struct TextCode {
    uint8_t code;
    const char* name;
    const char* item;  // the item's type, the copyright sign as the byte 0xA9
};

inline bool IsTextCodeRow(const velmor::CatalogueItem& i) { return i.code >= 13 && i.code <= 50; }
inline TextCode MakeTextCode(const velmor::CatalogueItem& i) {
    return {static_cast<uint8_t>(i.code), i.name, i.type};
}

// One readable name per text code 13 to 50, in code order.
inline constexpr CatalogueRows<TextCode, IsTextCodeRow, MakeTextCode> kTextCodes{};

struct NumberCode {
    uint8_t code;
    const char* name;
    const char* item;
    unsigned maximum;
};

inline bool IsNumberCodeRow(const velmor::CatalogueItem& i) { return i.code >= 2 && i.code <= 11; }
inline NumberCode MakeNumberCode(const velmor::CatalogueItem& i) {
    return {static_cast<uint8_t>(i.code), i.name, i.type, i.maximum};
}

// Codes 2 to 11: flags and numbers. 0 removes the item, except for the media
// kind, where 0 is a value and only an empty value removes. Media kinds are
// one byte (99, the library's "none", removes as well).
inline constexpr CatalogueRows<NumberCode, IsNumberCodeRow, MakeNumberCode> kNumberCodes{};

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

// Pictures and freeform items, which the exports reach by position, have
// forms of their own and are not among them.
inline bool IsNamedItemRow(const velmor::CatalogueItem& i) {
    return i.code < 0 && i.name[0] != 0 && i.form != velmor::ItemForm::Picture &&
           i.form != velmor::ItemForm::Freeform;
}
inline NamedItem MakeNamedItem(const velmor::CatalogueItem& i) { return {i.type, i.name, i.option}; }

inline constexpr CatalogueRows<NamedItem, IsNamedItemRow, MakeNamedItem> kNamedItems{};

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
