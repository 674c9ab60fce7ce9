#include "tags/numeric_tags.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "tags/tag_support.h"
#include "tags/text_tags.h"

namespace velmor {

namespace {

// How a numeric item's payload is laid out.
enum class Layout {
    kPair,     // 00 00 number(2) total(2) 00 00; both 0 clears
    kFlag8,    // one byte: the lowest bit of the 8-bit flag
    kFlag16,   // one byte: the lowest bit of the 16-bit flag
    kLowByte,  // 00, the low 8 bits of the value
    kWord,     // the 16-bit value
    kLong,     // 00 00, the 16-bit value
    kKind,     // one byte: the media kind 0 to 255
    kRating,   // one byte, the low 8 bits of the value; reads 1 or 2 bytes
};

struct NumericItem {
    const char* type;
    Layout layout;
    // Accepted payload lengths on reading: exactly `length`, or at least it
    // when `orMore` is set.
    uint32_t length;
    bool orMore;
};

const NumericItem kItems[kLastNumericCode + 1] = {
    {"trkn", Layout::kPair, 8, false},
    {"disk", Layout::kPair, 6, true},
    {"cpil", Layout::kFlag8, 1, false},
    {"pcst", Layout::kFlag8, 1, false},
    {"mmrt", Layout::kLowByte, 2, false},
    {"rati", Layout::kLowByte, 2, false},
    // The advisory rating is one byte in the files of other tools (and what
    // they read): written as one byte, read from one or from two.
    {"rtng", Layout::kRating, 1, false},
    {"tmpo", Layout::kWord, 2, false},
    {"tvsn", Layout::kLong, 4, false},
    {"tves", Layout::kLong, 4, false},
    {"stik", Layout::kKind, 1, false},
    {"pgap", Layout::kFlag16, 1, false},
};

const char kGenreDataPath[] = "moov.udta.meta.ilst.gnre.data";
const char kGenreTextDataPath[] = "moov.udta.meta.ilst.\xA9" "gen.data";
const char kGenreTextType[] = "\xA9" "gen";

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
    if (!CreateTagItem(file, type)) return false;
    *data = file.FindAtom(dataPath);
    return true;
}

// Stores the payload; the integer items also get their indicator (21) on
// every set, while trkn, disk and gnre keep the one they have (0 when new).
bool StoreNumber(M4AAtom* data, const uint8_t* bytes, uint32_t length) {
    uint32_t index = 0;
    M4ABytesProperty* payload = tags::LocateBytes(data, "data.metadata", &index);
    if (!payload) return false;
    tags::StorePayload(payload, index, bytes, length);
    M4AAtom* item = data->GetParent();
    if (item && NewItemIndicator(item->GetType()) == tags::kIndicatorInteger)
        tags::SetIndicator(data, tags::kIndicatorInteger);
    return true;
}

bool SetMediaKind(M4AFile& file, uint16_t value) {
    const char dataPath[] = "moov.udta.meta.ilst.stik.data";
    M4AAtom* data = file.FindAtom(dataPath);
    if (value == kNoMediaKind) {
        if (data) return RemoveTagItem(file, "stik");
        return true;
    }
    // Media kinds are one byte; a larger value cannot be stored.
    if (value > 0xFF) return false;
    if (!data) {
        if (!LocateOrCreateData(file, "stik", dataPath, &data)) return false;
        if (!data) return true;
    }
    uint8_t byte = static_cast<uint8_t>(value);
    return StoreNumber(data, &byte, 1);
}

uint16_t Word(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

}  // namespace

bool GetNumericTag(M4AFile& file, uint32_t code, uint16_t* value1, uint16_t* value2) {
    if (code > kLastNumericCode) return false;
    const NumericItem& item = kItems[code];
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
    bool accepted = item.orMore ? size >= item.length : size == item.length;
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
    }
    return true;
}

bool SetNumericTag(M4AFile& file, uint32_t code, uint16_t value1, uint16_t value2) {
    if (code > kLastNumericCode) return false;
    if (code == kMediaKindCode) return SetMediaKind(file, value1);
    const NumericItem& item = kItems[code];
    char dataPath[tags::kPathSize];
    tags::FormatPath(dataPath, "moov.udta.meta.ilst.%s.data", item.type);

    bool clearing = IsClearing(item.layout, value1, value2);
    M4AAtom* data = file.FindAtom(dataPath);
    if (!data) {
        if (clearing) return true;
        if (!LocateOrCreateData(file, item.type, dataPath, &data)) return false;
        if (!data) return true;
    }
    if (clearing) return RemoveTagItem(file, item.type);

    uint8_t bytes[8];
    uint32_t length = Encode(item.layout, value1, value2, bytes);
    return StoreNumber(data, bytes, length);
}

bool GetGenre(M4AFile& file, char** text, uint32_t* value) {
    uint32_t index = 0;
    if (file.FindAtom("moov.udta.meta.ilst.gnre")) {
        M4ABytesProperty* payload =
            tags::FindBytes(file, "moov.udta.meta.ilst.gnre.data.metadata", &index);
        if (!payload || payload->GetValueSize(index) != 2) return false;
        const uint8_t* b = payload->GetValueReference(index);
        if (!b) return false;
        uint16_t number = Word(b);
        if (number > 0) {
            *text = nullptr;
            *value = number;
            return true;
        }
    }
    M4ABytesProperty* payload =
        tags::FindBytes(file, "moov.udta.meta.ilst.\xA9" "gen.data.metadata", &index);
    if (!payload) return false;
    uint32_t size = payload->GetValueSize(index);
    if (size == 0) return false;
    *text = tags::CopyWithTerminator(payload->GetValueReference(index), size);
    *value = size;
    return true;
}

bool SetGenre(M4AFile& file, const char* text, uint16_t number) {
    M4AAtom* data = file.FindAtom(kGenreDataPath);
    if (number != 0) {
        if (!data) {
            if (!LocateOrCreateData(file, "gnre", kGenreDataPath, &data)) return false;
            if (!data) return false;
        }
        uint8_t bytes[2] = {static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number & 0xFF)};
        if (!StoreNumber(data, bytes, 2)) return false;
        if (file.FindAtom(kGenreTextDataPath)) RemoveTagItem(file, kGenreTextType);
        return true;
    }

    if (data) RemoveTagItem(file, "gnre");
    M4AAtom* textData = file.FindAtom(kGenreTextDataPath);
    if (!text || !*text) {
        if (textData) RemoveTagItem(file, kGenreTextType);
        return true;
    }
    if (!textData) {
        if (!LocateOrCreateData(file, kGenreTextType, kGenreTextDataPath, &textData))
            return false;
        if (!textData) return true;
    }
    tags::StoreTextValue(textData, text);  // a data atom without the field is passed over
    return true;
}

bool GenreHolds(M4AFile& file, const char* text, uint16_t number) {
    char* stored = nullptr;
    uint32_t value = 0;
    if (!GetGenre(file, &stored, &value)) return false;
    bool holds;
    if (number != 0) {
        holds = !stored && value == number && !file.FindAtom(kGenreTextDataPath);
    } else {
        size_t n = text ? std::strlen(text) : 0;
        holds = stored && n != 0 && value == n && std::memcmp(stored, text, n) == 0 &&
                !file.FindAtom(kGenreDataPath);
    }
    Free(stored);
    return holds;
}

}  // namespace velmor
