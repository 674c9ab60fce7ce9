#include "tags/text_tags.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "tags/keyed_tags.h"
#include "tags/tag_support.h"

namespace velmor {

namespace {

// Item types of the codes 13 to 50, in code order.
const char* const kTextTypes[kLastTextCode - kFirstTextCode + 1] = {
    "\xA9" "nam", "\xA9" "ART", "\xA9" "alb", "\xA9" "cmt", "\xA9" "day",
    "\xA9" "wrt", "\xA9" "too", "\xA9" "lyr", "\xA9" "grp", "\xA9" "url",
    "\xA9" "ope", "\xA9" "cpy", "\xA9" "enc", "cprt", "lyrt", "olyr",
    "aART", "cond", "rnam", "furl", "aurl", "surl", "rurl", "burl",
    "mood", "isrc", "labl", "cat#", "desc", "catg", "keyw", "tvnn",
    "tvsh", "tven", "purd", "purl", "ldes", "apID",
};

// Items whose payload is a big-endian integer (flags, ratings, tempo,
// season, episode, media kind).
const char* const kIntegerTypes[] = {
    "cpil", "pcst", "pgap", "tmpo", "tvsn", "tves", "stik", "rtng", "mmrt", "rati",
};

const uint32_t kCopyrightCode = 26;
const char kNoticePath[] = "moov.udta.meta.ilst.cprt.notice";

}  // namespace

const char* TextTagType(uint32_t code) {
    if (code < kFirstTextCode || code > kLastTextCode) return nullptr;
    return kTextTypes[code - kFirstTextCode];
}

uint32_t NewItemIndicator(const char* type) {
    if (static_cast<uint8_t>(type[0]) == 0xA9) return tags::kIndicatorUtf8;
    for (const char* text : kTextTypes)
        if (std::memcmp(type, text, 4) == 0) return tags::kIndicatorUtf8;
    for (const char* number : kIntegerTypes)
        if (std::memcmp(type, number, 4) == 0) return tags::kIndicatorInteger;
    return 0;
}

bool CreateTagItem(M4AFile& file, const char* type) {
    char relative[tags::kPathSize];
    char absolute[tags::kPathSize];
    tags::FormatPath(relative, "udta.meta.ilst.%s.data", type);
    tags::FormatPath(absolute, "moov.udta.meta.ilst.%s.data", type);

    tags::SeparateKeyedMeta(file);
    file.AddAtomPathUnder("moov", relative);
    M4AAtom* data = file.FindAtom(absolute);
    if (!data) return false;

    tags::SetIndicator(data, NewItemIndicator(type));

    tags::StampHandler(file);
    return true;
}

bool RemoveTagItem(M4AFile& file, const char* type) {
    char path[tags::kPathSize];
    tags::FormatPath(path, "moov.udta.meta.ilst.%s", type);
    M4AAtom* item = file.FindAtom(path);
    if (!item) return false;
    M4AAtom* parent = item->GetParent();
    if (parent) parent->DetachChild(item);
    delete item;
    return true;
}

bool GetTextTag(M4AFile& file, uint32_t code, char** text, uint32_t* length) {
    const char* type = TextTagType(code);
    if (!type) return false;

    if (code == kCopyrightCode) {
        // A cprt item in the notice form keeps its text in a string field.
        const char* notice = file.GetStringProperty(kNoticePath);
        if (notice) {
            uint64_t n = std::strlen(notice);
            if (n == 0) return false;
            if (n >= 0xFFFFFFFFu) ThrowEmpty();
            *text = tags::CopyWithTerminator(reinterpret_cast<const uint8_t*>(notice),
                                             static_cast<uint32_t>(n));
            *length = static_cast<uint32_t>(n);
            return true;
        }
    }

    // Keyed metadata that carries the item's standard key holds its value.
    if (M4AAtom* keyed = tags::FindKeyedItem(file, code, nullptr)) {
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (tags::KeyedValue(keyed, &bytes, &size) && size > 0) {
            *text = tags::CopyWithTerminator(bytes, size);
            *length = size;
            return true;
        }
    }

    char path[tags::kPathSize];
    tags::FormatPath(path, "moov.udta.meta.ilst.%s.data.metadata", type);
    uint32_t index = 0;
    M4ABytesProperty* payload = tags::FindBytes(file, path, &index);
    if (!payload) return false;
    uint32_t size = payload->GetValueSize(index);
    if (size == 0) return false;
    *text = tags::CopyWithTerminator(payload->GetValueReference(index), size);
    *length = size;
    return true;
}

bool SetTextTag(M4AFile& file, uint32_t code, const char* text) {
    const char* type = TextTagType(code);
    if (!type) return false;

    char dataPath[tags::kPathSize];
    tags::FormatPath(dataPath, "moov.udta.meta.ilst.%s.data", type);
    bool copyright = code == kCopyrightCode;

    // A file of keyed metadata with the item's standard key keeps the value
    // there alone: an item of the iTunes kind beside it would be a second,
    // differing value.
    M4AAtom* keyedList = nullptr;
    if (M4AAtom* keyed = tags::FindKeyedItem(file, code, &keyedList)) {
        if (!text || !*text) {
            keyedList->DetachChild(keyed);
            delete keyed;
        } else {
            uint64_t n = std::strlen(text);
            if (n > 0xFFFFFFFFu) ThrowEmpty();
            if (!tags::StoreKeyedText(keyed, reinterpret_cast<const uint8_t*>(text),
                                      static_cast<uint32_t>(n)))
                return false;
        }
        M4AAtom* twin = file.FindAtom(copyright ? "moov.udta.meta.ilst.cprt" : dataPath);
        if (twin) RemoveTagItem(file, type);
        return true;
    }

    M4AAtom* found = file.FindAtom(copyright ? "moov.udta.meta.ilst.cprt" : dataPath);

    if (!text || !*text) {
        if (found) return RemoveTagItem(file, type);
        return true;
    }

    M4AAtom* data = found;
    if (copyright) {
        M4AProperty* notice = nullptr;
        uint32_t index = 0;
        if (found && found->LocateProperty("cprt.notice", &notice, &index)) {
            file.SetStringProperty(kNoticePath, text);
            return true;
        }
        data = file.FindAtom(dataPath);
    }

    if (!data) {
        if (!CreateTagItem(file, type)) return false;
        data = file.FindAtom(dataPath);
        if (!data) return false;
    }

    return tags::StoreTextValue(data, text);
}

}  // namespace velmor
