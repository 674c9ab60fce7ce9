// Reading the tags of an open file through the library's exports, in the
// forms that the commands show and compare.
#ifndef VELMOR_CLI_TAGS_H
#define VELMOR_CLI_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/tree.h"
#include "velmor/file.h"

namespace velmor_cli {

// A text item; false when it is absent.
bool GetText(const velmor::File& file, uint8_t code, std::string* out);

// A number, flag or N/TOTAL pair. Absent numbers read as 0 (99 for the media
// kind), which is also what removes them: false when the number reads as
// that value, so that it is not shown.
bool GetNumber(const velmor::File& file, uint8_t code, unsigned* value, unsigned* total);

struct Genre {
    bool present = false;
    bool isNumber = false;
    unsigned number = 0;
    std::string text;
};

Genre GetGenre(const velmor::File& file);

struct Picture {
    uint32_t size = 0;
    const char* type = "unknown";  // sniffed from the bytes: JPEG, PNG, GIF, BMP
    Bytes data;                     // only when asked for
};

std::vector<Picture> GetPictures(const velmor::File& file, bool withData);

// Sets the picture at `index` (from 0; at or past the count appends it);
// empty bytes remove it. False when the library refuses.
bool SetPicture(velmor::File& file, unsigned index, const Bytes& bytes);

// The image type of picture bytes: "JPEG", "PNG", "GIF", "BMP" or "unknown".
const char* ImageType(const Bytes& bytes);

// The file name extension for a picture's type: jpg, png, gif, bmp or bin.
const char* ImageExtension(const char* type);

// The library finds a freeform item by the first stored name that begins
// with the requested name. Built once over the names in search order, it
// tells the index of the name a request reaches, or -1 when none, in
// logarithmic time (the names sorted, and the least index of each range of
// them kept in a tree), so that asking for every item takes n log n steps.
class FreeformTargets {
public:
    explicit FreeformTargets(const std::vector<std::string>& names);
    int Target(const std::string& request) const;

private:
    const std::vector<std::string>& names_;
    std::vector<uint32_t> sorted_;  // indices of names_, by name
    std::vector<uint32_t> least_;   // the tree: least index of each range of sorted_
};

struct Freeform {
    std::string mean;
    std::string name;
    std::vector<ItemValue> values;
    // Whether the library's lookup by this name (GetCustom) reaches this
    // item: not when an earlier item's name begins with it, nor when it is
    // a second item of the same name.
    bool reachable = false;
    std::string hiddenBy;  // the name of the item that the lookup reaches instead
    std::string hiddenByMean;  // and its mean
    std::string value;     // what the lookup by this name gives, when reachable
};

// Every freeform item of the file in file order (`items`, its freeform
// items as read), with what the library's lookup by its name reaches.
std::vector<Freeform> GetFreeform(const velmor::File& file, const std::vector<Item>& items);

// Whether a code of the exports stands for items of this type (the 51 codes,
// pictures and freeform items), which info lists through the exports.
bool CoveredByCode(std::string_view type);

// The stored form of an item type written with the UTF-8 copyright sign
// (as the tables and the command line write it): the sign becomes 0xA9.
std::string StoredType(const char* utf8);

// A stored item type as text: the byte 0xA9 as the UTF-8 copyright sign,
// other bytes outside printable ASCII as \xNN.
std::string ItemTypeText(std::string_view type);

// The name info lists an item by: the tool's name for it (that of its code
// for the items the exports reach), or "" for an item the tool knows no
// name for.
const char* ItemName(std::string_view type);

// A value decoded by its type indicator.
struct DecodedValue {
    enum Kind { kText, kInteger, kPicture, kBytes } kind = kBytes;
    std::string text;      // kText: the bytes
    long long number = 0;  // kInteger
    const char* format = "";  // kPicture: JPEG, PNG, BMP or GIF
    std::string hex;       // kPicture, kBytes: the leading bytes in hex
    size_t size = 0;       // bytes of the value
};

DecodedValue Decode(const velmor::ValueView& v);

// Whether the tool knows items of this type (as stored) as text: the text
// codes' items, every item of the copyright-sign kind (the movement number
// and count aside), the sort orders and the other text items of the named
// list.
bool IsTextItem(std::string_view type);

// A value of an item of `type`: as Decode, except that a text item's value
// whose bytes are UTF-8 is text whatever its type indicator (older writers,
// AtomicParsley and TagLib among them, store some with 0).
DecodedValue Decode(const velmor::ValueView& v, std::string_view type);
DecodedValue Decode(const ItemValue& v, const std::string& type);

// The name of an ID3 genre number (0 to 191), or null.
const char* GenreName(unsigned id3Number);
// The name of a media kind or advisory value, or null.
const char* MediaKindName(unsigned value);
const char* AdvisoryName(unsigned value);

}  // namespace velmor_cli

#endif
