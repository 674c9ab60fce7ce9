/*
 * Reads and writes the numeric items and the genre as big-endian payloads of data atoms under
 * moov.udta.meta.ilst. The catalogue row of a code gives the item's type and layout, and the
 * layout decides how 16-bit values are packed on a set and unpacked on a get. A set first finds
 * the data atom, then removes the item for a clearing value, or creates what is missing and stores
 * the payload. The genre is spread over two items, so its setter writes one and removes the other,
 * while its getter tries the number first.
 */
#include "tags/numeric_tags.h"

#include <cstring>

#include "atoms/item_catalogue.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "tags/tag_support.h"
#include "tags/text_tags.h"

namespace velmor {

namespace {

typedef ItemLayout Layout;

// The numeric item of a code 0 to 11, or the genre number item of 12.
const ItemInfo& NumericItem(uint32_t code) { return *FindItemOfCode(static_cast<int>(code)); }

// The paths of the genre's two items, the rows of code 12: gnre (the number)
// and \xA9gen (the text).
struct GenrePaths {
    const char* type;
    char item[tags::kPathSize];
    char data[tags::kPathSize];
    char payload[tags::kPathSize];

    // Code 12 alone does not tell the two rows apart, so the layout does: kGenre picks the number
    // item and kText the text item. `type` is borrowed from the catalogue row and is not freed
    // here.
    explicit GenrePaths(ItemLayout layout) : type(nullptr) {
        for (const ItemInfo& row : kItemCatalogue)
            if (row.code == static_cast<int>(kGenreCode) && row.layout == layout) type = row.type;
        tags::FormatPath(item, "moov.udta.meta.ilst.%s", type);
        tags::FormatPath(data, "moov.udta.meta.ilst.%s.data", type);
        tags::FormatPath(payload, "moov.udta.meta.ilst.%s.data.metadata", type);
    }
};

// A pair clears only when both halves are 0, so track 0 of 12 is still stored. The kFlag8 test
// ignores the high byte, as Encode does: 0x0100 clears.
bool IsClearing(Layout layout, uint16_t value1, uint16_t value2) {
    switch (layout) {
        case Layout::kPair:
            return value1 == 0 && value2 == 0;
        case Layout::kFlag8:
            return (value1 & 0xFF) == 0;
        case Layout::kKind:
            return value1 == kNoMediaKind;
        default:
            return value1 == 0;
    }
}

// The payload a set writes; returns its length.
uint32_t Encode(Layout layout, uint16_t value1, uint16_t value2, uint8_t (&out)[8]) {
    uint8_t high = static_cast<uint8_t>(value1 >> 8);
    uint8_t low = static_cast<uint8_t>(value1 & 0xFF);
    switch (layout) {
        // The two numbers sit at offsets 2 and 4, where GetNumericTag reads them back: 3 of 12
        // becomes 00 03 at offset 2 and 00 0C at offset 4, with zeros around them.
        case Layout::kPair:
            out[0] = 0;
            out[1] = 0;
            out[2] = high;
            out[3] = low;
            out[4] = static_cast<uint8_t>(value2 >> 8);
            out[5] = static_cast<uint8_t>(value2 & 0xFF);
            out[6] = 0;
            out[7] = 0;
            return 8;
        case Layout::kFlag8:
        case Layout::kFlag16:
            out[0] = low & 1;
            return 1;
        case Layout::kLowByte:
            out[0] = 0;
            out[1] = low;
            return 2;
        case Layout::kWord:
            out[0] = high;
            out[1] = low;
            return 2;
        // The 16-bit value fills the low half of a four-byte number: 300 is written as 00 00 01
        // 2C.
        case Layout::kLong:
            out[0] = 0;
            out[1] = 0;
            out[2] = high;
            out[3] = low;
            return 4;
        case Layout::kKind:
        case Layout::kRating:
            out[0] = low;
            return 1;
        default:  // not a numeric layout
            break;
    }
    return 0;
}

// Finds the data atom at `dataPath`, creating the item `type` when it is
// missing. False when the creation failed; otherwise true, with `*data` the
// atom (null if it is still absent).
bool LocateOrCreateData(M4AFile& file, const char* type, const char* dataPath,
                        M4AAtom** data) {
    *data = file.FindAtom(dataPath);
    if (*data) return true;
    // CreateTagItem reports success but not the atom it made, hence the second lookup by the same
    // path.
    if (!CreateTagItem(file, type)) return false;
    *data = file.FindAtom(dataPath);
    return true;
}

// Stores the payload; the integer items also get their indicator (21) on
// every set, while trkn, disk and gnre keep the one they have (0 when new).
bool StoreNumber(M4AAtom* data, const uint8_t* bytes, uint32_t length) {
    uint32_t index = 0;
    M4ABytesProperty* payload = tags::LocateBytes(data, "data.metadata", &index);
    // Leaves before the payload or the indicator has been touched.
    if (!payload) return false;
    tags::StorePayload(payload, index, bytes, length);
    // The indicator depends on the item's type, which the data atom does not carry itself, so it
    // is taken from the parent. A data atom without a parent keeps its indicator.
    M4AAtom* item = data->GetParent();
    if (item && NewItemIndicator(item->GetType()) == tags::kIndicatorInteger)
        tags::SetIndicator(data, tags::kIndicatorInteger);
    return true;
}

// Kept apart from the other codes because 99 clears here and 0 is an ordinary value that gets
// stored.
bool SetMediaKind(M4AFile& file, uint16_t value) {
    const char* type = NumericItem(kMediaKindCode).type;
    char dataPath[tags::kPathSize];
    tags::FormatPath(dataPath, "moov.udta.meta.ilst.%s.data", type);
    M4AAtom* data = file.FindAtom(dataPath);
    if (value == kNoMediaKind) {
        if (data) return RemoveTagItem(file, type);
        return true;
    }
    // Media kinds are one byte; a larger value cannot be stored.
    if (value > 0xFF) return false;
    // The range check comes before this creation, so a refused value such as 300 leaves no new
    // item behind.
    if (!data) {
        if (!LocateOrCreateData(file, type, dataPath, &data)) return false;
        if (!data) return true;
    }
    uint8_t byte = static_cast<uint8_t>(value);
    return StoreNumber(data, &byte, 1);
}

// Joins two big-endian bytes: 01 2C gives 300. The caller must have checked that both bytes exist.
uint16_t Word(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

}  // namespace

// The outputs are written only on the paths that return true, so a caller's defaults survive a
// failure.
bool GetNumericTag(M4AFile& file, uint32_t code, uint16_t* value1, uint16_t* value2) {
    if (code > kLastNumericCode) return false;
    const ItemInfo& item = NumericItem(code);
    char path[tags::kPathSize];
    tags::FormatPath(path, "moov.udta.meta.ilst.%s.data.metadata", item.type);
    uint32_t index = 0;
    M4ABytesProperty* payload = tags::FindBytes(file, path, &index);
    if (!payload) {
        if (item.layout == Layout::kKind) {
            *value1 = kNoMediaKind;
            return true;
        }
        return false;
    }
    uint32_t size = payload->GetValueSize(index);
    const uint8_t* b = payload->GetValueReference(index);
    // The width is a minimum for items marked orMore and an exact length for the others. The fixed
    // offsets read below rely on this check; a pair, for one, reads up to byte 5.
    bool accepted = item.orMore ? size >= item.width : size == item.width;
    // A rating is accepted in one or two bytes whatever the catalogue width says. Encode writes
    // the one-byte form; in the two-byte form the value is the second byte.
    if (item.layout == Layout::kRating) accepted = (size == 1 || size == 2);
    if (!accepted || !b) return false;

    switch (item.layout) {
        case Layout::kPair:
            *value1 = Word(b + 2);
            *value2 = Word(b + 4);
            break;
        case Layout::kFlag8:
        case Layout::kFlag16:
        case Layout::kKind:
            *value1 = b[0];
            break;
        case Layout::kLowByte:
            *value1 = b[1];
            break;
        case Layout::kRating:
            *value1 = size == 1 ? b[0] : b[1];
            break;
        case Layout::kWord:
            *value1 = Word(b);
            break;
        case Layout::kLong:
            *value1 = Word(b + 2);
            break;
        default:  // not a numeric layout
            return false;
    }
    return true;
}

bool SetNumericTag(M4AFile& file, uint32_t code, uint16_t value1, uint16_t value2) {
    if (code > kLastNumericCode) return false;
    // Must come before the shared path below, whose checks know nothing of the one-byte limit on
    // media kinds.
    if (code == kMediaKindCode) return SetMediaKind(file, value1);
    const ItemInfo& item = NumericItem(code);
    char dataPath[tags::kPathSize];
    tags::FormatPath(dataPath, "moov.udta.meta.ilst.%s.data", item.type);

    bool clearing = IsClearing(item.layout, value1, value2);
    M4AAtom* data = file.FindAtom(dataPath);
    if (!data) {
        // Tested before the creation, so that clearing an absent item does not build the path only
        // to remove it again.
        if (clearing) return true;
        if (!LocateOrCreateData(file, item.type, dataPath, &data)) return false;
        if (!data) return true;
    }
    if (clearing) return RemoveTagItem(file, item.type);

    // Eight bytes hold the longest payload Encode produces, the pair.
    uint8_t bytes[8];
    uint32_t length = Encode(item.layout, value1, value2, bytes);
    return StoreNumber(data, bytes, length);
}

// A usable number wins over a text. The caller tells the two results apart by whether `*text` is
// null, since `*value` is a genre number in one case and a byte count in the other.
bool GetGenre(M4AFile& file, char** text, uint32_t* value) {
    const GenrePaths numbered(ItemLayout::kGenre);
    const GenrePaths named(ItemLayout::kText);
    uint32_t index = 0;
    // The item is looked for, not its data atom: a number item without a readable payload ends in
    // false instead of falling back to the text.
    if (file.FindAtom(numbered.item)) {
        M4ABytesProperty* payload = tags::FindBytes(file, numbered.payload, &index);
        if (!payload || payload->GetValueSize(index) != 2) return false;
        const uint8_t* b = payload->GetValueReference(index);
        if (!b) return false;
        uint16_t number = Word(b);
        // A stored number of 0 counts as no number, and the search goes on to the text.
        if (number > 0) {
            *text = nullptr;
            *value = number;
            return true;
        }
    }
    M4ABytesProperty* payload = tags::FindBytes(file, named.payload, &index);
    if (!payload) return false;
    uint32_t size = payload->GetValueSize(index);
    if (size == 0) return false;
    *text = tags::CopyWithTerminator(payload->GetValueReference(index), size);
    *value = size;
    return true;
}

bool SetGenre(M4AFile& file, const char* text, uint16_t number) {
    const GenrePaths numbered(ItemLayout::kGenre);
    const GenrePaths named(ItemLayout::kText);
    M4AAtom* data = file.FindAtom(numbered.data);
    if (number != 0) {
        if (!data) {
            if (!LocateOrCreateData(file, numbered.type, numbered.data, &data)) return false;
            if (!data) return false;
        }
        uint8_t bytes[2] = {static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number & 0xFF)};
        // The number is stored before the text is removed, so a failure up to here leaves the old
        // text in place.
        if (!StoreNumber(data, bytes, 2)) return false;
        if (file.FindAtom(named.data)) RemoveTagItem(file, named.type);
        return true;
    }

    // The number has to go first, because GetGenre would prefer it to any text stored below.
    if (data) RemoveTagItem(file, numbered.type);
    M4AAtom* textData = file.FindAtom(named.data);
    if (!text || !*text) {
        if (textData) RemoveTagItem(file, named.type);
        return true;
    }
    if (!textData) {
        if (!LocateOrCreateData(file, named.type, named.data, &textData)) return false;
        if (!textData) return true;
    }
    tags::StoreTextValue(textData, text);  // a data atom without the field is passed over
    return true;
}

bool GenreHolds(M4AFile& file, const char* text, uint16_t number) {
    const GenrePaths numbered(ItemLayout::kGenre);
    const GenrePaths named(ItemLayout::kText);
    char* stored = nullptr;
    uint32_t value = 0;
    // A failed GetGenre has allocated nothing, so this return has no copy to free.
    if (!GetGenre(file, &stored, &value)) return false;
    bool holds;
    if (number != 0) {
        holds = !stored && value == number && !file.FindAtom(named.data);
    } else {
        size_t n = text ? std::strlen(text) : 0;
        // The lengths are compared before the bytes, which keeps memcmp inside both buffers. A
        // stored text of 5 bytes with a zero at index 2 does not match "ab", whose length is 2. An
        // empty text never matches, since setting it means removal.
        holds = stored && n != 0 && value == n && std::memcmp(stored, text, n) == 0 &&
                !file.FindAtom(numbered.data);
    }
    Free(stored);
    return holds;
}

}  // namespace velmor
