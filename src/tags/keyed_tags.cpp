#include "tags/keyed_tags.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "tags/tag_support.h"

namespace velmor {
namespace tags {

namespace {

// The standard QuickTime key of each text code that has one; a key is
// matched with the "com.apple.quicktime." prefix and without it (ffmpeg
// writes its own names bare).
struct StandardKey {
    uint32_t code;
    const char* name;
};

const StandardKey kStandardKeys[] = {
    {13, "title"},       {14, "artist"},     {15, "album"},      {16, "comment"},
    {17, "year"},        {17, "creationdate"}, {17, "date"},     {18, "composer"},
    {19, "software"},    {19, "encoder"},    {26, "copyright"},  {29, "album_artist"},
    {41, "description"}, {43, "keywords"},
};

const char kQuickTimePrefix[] = "com.apple.quicktime.";

uint32_t Be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The one bytes field of an atom whose fields were not parsed, or null.
M4ABytesProperty* RawField(M4AAtom* atom) {
    if (!atom || !atom->IsUnknownType() || atom->IsKeptRaw() || atom->PropertyCount() != 1)
        return nullptr;
    return AsBytes(atom->Property(0));
}

M4AAtom* ChildOfType(M4AAtom* parent, const char* type) {
    for (uint32_t i = 0; parent && i < parent->ChildCount(); ++i)
        if (parent->Child(i)->IsType(type)) return parent->Child(i);
    return nullptr;
}

// The text code of each key of the meta's keys atom, in key order (0 for a
// key that is no text code's standard key), as far as its bytes hold whole
// entries and its count reaches.
std::vector<uint32_t> KeyCodes(M4AAtom* meta) {
    std::vector<uint32_t> codes;
    M4ABytesProperty* keys = RawField(ChildOfType(meta, "keys"));
    const uint8_t* p = keys ? keys->GetValueReference(0) : nullptr;
    uint64_t n = keys ? keys->GetValueSize(0) : 0;
    if (!p || n < 8) return codes;
    uint32_t count = Be32(p + 4);
    uint64_t pos = 8;
    while (codes.size() < count && n - pos >= 8) {
        uint32_t size = Be32(p + pos);
        if (size < 8 || size > n - pos) break;
        codes.push_back(KeyedTextCode(reinterpret_cast<const char*>(p + pos + 8), size - 8));
        pos += size;
    }
    return codes;
}

// The keyed metas of the file, in the order their items are searched.
template <typename Visit>
bool ForEachKeyedMeta(M4AFile& file, Visit&& visit) {
    M4AAtom* moov = file.FindAtom("moov");
    if (!moov) return false;
    M4AAtom* udta = ChildOfType(moov, "udta");
    for (uint32_t i = 0; udta && i < udta->ChildCount(); ++i) {
        M4AAtom* meta = udta->Child(i);
        if (meta->IsType("meta") && IsKeyedMeta(meta) && visit(meta)) return true;
    }
    for (uint32_t i = 0; i < moov->ChildCount(); ++i) {
        M4AAtom* meta = moov->Child(i);
        if (meta->IsType("meta") && IsKeyedMeta(meta) && visit(meta)) return true;
    }
    return false;
}

// Whether the payload of a meta kept as bytes (one directly in moov, as
// phones write it) holds a keys atom among its children, with or without
// the version and flags in front of them.
bool HoldsKeys(M4ABytesProperty* payload) {
    const uint8_t* p = payload ? payload->GetValueReference(0) : nullptr;
    uint64_t n = payload ? payload->GetValueSize(0) : 0;
    if (!p || n < 8) return false;
    uint64_t pos = std::memcmp(p + 4, "hdlr", 4) == 0 ? 0 : 4;
    while (n - pos >= 8) {
        uint32_t size = Be32(p + pos);
        if (std::memcmp(p + pos + 4, "keys", 4) == 0) return true;
        if (size < 8 || size > n - pos) return false;
        pos += size;
    }
    return false;
}

}  // namespace

bool IsKeyedMeta(M4AAtom* meta) {
    if (!meta) return false;
    if (ChildOfType(meta, "keys") || HoldsKeys(RawField(meta))) return true;
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    M4AAtom* hdlr = ChildOfType(meta, "hdlr");
    if (!hdlr || !hdlr->LocateProperty("hdlr.handlerType", &property, &index)) return false;
    M4AStringProperty* type = AsString(property);
    const char* value = type ? type->GetTypedValue(index) : nullptr;
    return value && std::strcmp(value, "mdta") == 0;
}

uint32_t KeyedTextCode(const char* name, size_t length) {
    size_t prefix = sizeof kQuickTimePrefix - 1;
    if (length > prefix && std::memcmp(name, kQuickTimePrefix, prefix) == 0) {
        name += prefix;
        length -= prefix;
    }
    for (const StandardKey& key : kStandardKeys)
        if (std::strlen(key.name) == length && std::memcmp(key.name, name, length) == 0)
            return key.code;
    return 0;
}

void SeparateKeyedMeta(M4AFile& file) {
    // Readers take the keys of keyed metadata for every item list that
    // follows it: a new udta goes in front of a keyed meta directly in moov.
    M4AAtom* moov = file.FindAtom("moov");
    if (moov && !ChildOfType(moov, "udta")) {
        for (uint32_t i = 0; i < moov->ChildCount(); ++i)
            if (moov->Child(i)->IsType("meta") && IsKeyedMeta(moov->Child(i))) {
                file.InsertAtom(moov, "udta", i);
                break;
            }
    }
    M4AAtom* meta = file.FindAtom("moov.udta.meta");
    if (!meta || !IsKeyedMeta(meta)) return;
    M4AAtom* udta = meta->GetParent();
    file.InsertAtom(udta, "meta", udta->IndexOfChild(meta));
    M4AAtom* fresh = file.FindAtom("moov.udta.meta");
    if (!fresh || fresh == meta) ThrowEmpty();
    // A meta made in memory holds its mandatory hdlr and ilst; the handler
    // is stamped "mdir" like that of every meta of iTunes items.
    if (!ChildOfType(fresh, "hdlr")) file.AppendAtom(fresh, "hdlr");
    if (!ChildOfType(fresh, "ilst")) file.AppendAtom(fresh, "ilst");
    StampHandler(file);
}

M4AAtom* FindKeyedItem(M4AFile& file, uint32_t code, M4AAtom** ilst) {
    M4AAtom* found = nullptr;
    ForEachKeyedMeta(file, [&](M4AAtom* meta) {
        M4AAtom* list = ChildOfType(meta, "ilst");
        if (!list) return false;
        // The keys are read once, so that the search stays linear.
        std::vector<uint32_t> codes = KeyCodes(meta);
        for (uint32_t i = 0; i < list->ChildCount(); ++i) {
            char type[4];
            list->CopyChildType(i, type);
            uint32_t index = Be32(reinterpret_cast<const uint8_t*>(type));
            if (index == 0 || index > codes.size() || codes[index - 1] != code) continue;
            found = list->Child(i);
            if (ilst) *ilst = list;
            return true;
        }
        return false;
    });
    return found;
}

bool KeyedValue(M4AAtom* item, const uint8_t** bytes, uint32_t* length) {
    if (M4ABytesProperty* raw = RawField(item)) {
        const uint8_t* p = raw->GetValueReference(0);
        uint64_t n = raw->GetValueSize(0);
        uint64_t pos = 0;
        while (p && n - pos >= 8) {
            uint32_t size = Be32(p + pos);
            if (size < 8 || size > n - pos) return false;
            if (std::memcmp(p + pos + 4, "data", 4) == 0) {
                if (size < 16) return false;
                *bytes = p + pos + 16;
                *length = size - 16;
                return true;
            }
            pos += size;
        }
        return false;
    }
    M4AAtom* data = ChildOfType(item, "data");
    uint32_t index = 0;
    M4ABytesProperty* payload = LocateBytes(data, "data.metadata", &index);
    if (!payload) return false;
    *bytes = payload->GetValueReference(index);
    *length = payload->GetValueSize(index);
    return true;
}

bool StoreKeyedText(M4AAtom* item, const uint8_t* text, uint32_t length) {
    if (M4ABytesProperty* raw = RawField(item)) {
        uint32_t locale = 0;
        const uint8_t* p = raw->GetValueReference(0);
        uint64_t n = raw->GetValueSize(0);
        if (p && n >= 16 && std::memcmp(p + 4, "data", 4) == 0) locale = Be32(p + 12);
        if (length > 0xFFFFFFFFu - 16) ThrowEmpty();
        // size, "data", type indicator, locale: four big-endian words.
        const uint32_t header[4] = {length + 16, 0x64617461u, kIndicatorUtf8, locale};
        std::string atom;
        for (uint32_t word : header)
            for (int shift = 24; shift >= 0; shift -= 8) atom.push_back(char(word >> shift));
        atom.append(reinterpret_cast<const char*>(text), length);
        StorePayload(raw, 0, reinterpret_cast<const uint8_t*>(atom.data()),
                     static_cast<uint32_t>(atom.size()));
        return true;
    }
    M4AAtom* data = ChildOfType(item, "data");
    uint32_t index = 0;
    M4ABytesProperty* payload = LocateBytes(data, "data.metadata", &index);
    if (!payload) return false;
    StorePayload(payload, index, text, length);
    SetIndicator(data, kIndicatorUtf8);
    KeepOnlyData(item, data);
    return true;
}

}  // namespace tags
}  // namespace velmor
