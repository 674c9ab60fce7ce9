#include "tags/tag_support.h"

#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor {
namespace tags {

void FormatPath(char (&buffer)[kPathSize], const char* format, const char* type) {
    int n = std::snprintf(buffer, kPathSize, format, type);
    // snprintf returns the length it wanted to write, without the terminator. 255 still fits in
    // the 256 bytes, while 256 means the last character was cut, and a cut path could name another
    // atom.
    if (n < 0 || static_cast<uint32_t>(n) >= kPathSize) ThrowEmpty();
}

void FormatPath(char (&buffer)[kPathSize], const char* format, uint32_t n) {
    int written = std::snprintf(buffer, kPathSize, format, static_cast<unsigned>(n));
    if (written < 0 || static_cast<uint32_t>(written) >= kPathSize) ThrowEmpty();
}

M4ABytesProperty* LocateBytes(M4AAtom* atom, const char* path, uint32_t* index) {
    *index = 0;
    if (!atom) return nullptr;
    M4AProperty* property = nullptr;
    uint32_t at = 0;
    if (!atom->LocateProperty(path, &property, &at)) return nullptr;
    M4ABytesProperty* bytes = AsBytes(property);
    // When AsBytes gives null, the index keeps the 0 set at the top, so a failed lookup leaves no
    // stale position.
    if (bytes) *index = at;
    return bytes;
}

M4ABytesProperty* FindBytes(M4AFile& file, const char* path, uint32_t* index) {
    M4ABytesProperty* property = nullptr;
    uint32_t at = 0;
    // Success with a null property counts as not found too, so callers need to test only the
    // returned pointer.
    if (!file.FindBytesProperty(path, &property, &at) || !property) {
        *index = 0;
        return nullptr;
    }
    *index = at;
    return property;
}

void StorePayload(M4ABytesProperty* property, uint32_t index, const uint8_t* bytes,
                  uint32_t length) {
    // An empty text still has a valid pointer; it is replaced by null, so that every empty value
    // reaches SetValue in the same form.
    property->SetValue(length ? bytes : nullptr, length, index);
}

bool StoreText(M4AAtom* data, const char* text) {
    uint32_t index = 0;
    M4ABytesProperty* payload = LocateBytes(data, "data.metadata", &index);
    if (!payload) return false;
    uint64_t n = std::strlen(text);
    // StorePayload takes a 32-bit length: a text of 2^32 bytes would wrap to 0 and be stored as
    // empty.
    if (n > 0xFFFFFFFFu) ThrowEmpty();
    StorePayload(payload, index, reinterpret_cast<const uint8_t*>(text),
                 static_cast<uint32_t>(n));
    return true;
}

bool StoreTextValue(M4AAtom* data, const char* text) {
    // The payload goes first, because its failure must end the call before the indicator changes
    // or a sibling is deleted.
    if (!StoreText(data, text)) return false;
    SetIndicator(data, kIndicatorUtf8);
    KeepOnlyData(data->GetParent(), data);
    return true;
}

namespace {

bool StartsWith(const uint8_t* bytes, uint32_t length, const char* magic, uint32_t n) {
    // The length test comes first, so memcmp does not read past the end of a short payload.
    return length >= n && std::memcmp(bytes, magic, n) == 0;
}

}  // namespace

uint32_t PictureIndicator(const uint8_t* bytes, uint32_t length) {
    if (!bytes) return 0;
    // FF D8 FF E0 gives 13 here, whereas FF D8 alone is too short for the comparison and falls
    // through to 0.
    if (StartsWith(bytes, length, "\xFF\xD8\xFF", 3)) return kIndicatorJpeg;
    if (StartsWith(bytes, length, "\x89PNG\r\n\x1A\n", 8)) return kIndicatorPng;
    if (StartsWith(bytes, length, "GIF87a", 6) || StartsWith(bytes, length, "GIF89a", 6))
        return kIndicatorGif;
    if (StartsWith(bytes, length, "BM", 2)) return kIndicatorBmp;
    return 0;
}

void SetIndicator(M4AAtom* data, uint32_t indicator) {
    // Only a data atom read by its layout has the field (one kept as a
    // generic atom has its payload alone).
    if (data && data->IsType("data") && !data->IsUnknownType() && data->PropertyCount() > 1)
        data->SetFlags(indicator);
}

void KeepOnlyData(M4AAtom* item, M4AAtom* keep) {
    if (!item) return;
    // One pass over the children: detaching them one by one would move the
    // rest of the list for each.
    M4AArray<uint8_t> drop;
    drop.Resize(item->ChildCount());
    bool any = false;
    for (uint32_t i = 0; i < item->ChildCount(); ++i) {
        M4AAtom* child = item->Child(i);
        drop.elements[i] = child != keep && child->IsType("data");
        any = any || drop.elements[i];
    }
    if (any) item->DestroyChildren(drop);
}

namespace {
const uint8_t kHandlerReserved[12] = {0x61, 0x70, 0x70, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0};
}  // namespace

void StampHandler(M4AFile& file) {
    M4AAtom* handler = file.FindAtom("moov.udta.meta.hdlr");
    if (!handler) return;
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    if (handler->LocateProperty("hdlr.handlerType", &property, &index)) {
        if (M4AStringProperty* type = AsString(property)) {
            // A meta of QuickTime keyed metadata keeps its handler "mdta":
            // readers find the keys of its items through it, and items of
            // the iTunes kind beside them are read all the same.
            const char* current = type->GetTypedValue(index);
            // Returning here skips reserved2 as well, so an mdta handler keeps both fields. A null
            // current value does not count as mdta and is overwritten.
            if (current && std::strcmp(current, "mdta") == 0) return;
            type->SetTypedValue("mdir", index);
        }
    }
    property = nullptr;
    index = 0;
    if (handler->LocateProperty("hdlr.reserved2", &property, &index)) {
        if (M4ABytesProperty* reserved = AsBytes(property)) {
            // The field refuses sets from outside; lift that for this one set.
            bool wasReadOnly = reserved->IsReadOnly();
            reserved->SetReadOnly(false);
            try {
                // SetValue may throw; without the catch the field would stay writable after a
                // failed set.
                reserved->SetValue(kHandlerReserved, sizeof kHandlerReserved, index);
            } catch (...) {
                reserved->SetReadOnly(wasReadOnly);
                throw;
            }
            reserved->SetReadOnly(wasReadOnly);
        }
    }
}

char* CopyWithTerminator(const uint8_t* bytes, uint32_t size) {
    // One more byte than the payload; a payload that fills the whole 32-bit
    // range cannot be copied with its terminator.
    if (size == UINT32_MAX) ThrowEmpty();
    // Three bytes take a block of four, with the zero at copy[3]. Size 0 gives a one-byte block
    // that holds only the terminator.
    char* copy = static_cast<char*>(Allocate(static_cast<size_t>(size) + 1));
    if (size > 0) {
        if (bytes)
            std::memcpy(copy, bytes, size);
        else
            std::memset(copy, 0, size);
    }
    copy[size] = 0;
    return copy;
}

}  // namespace tags
}  // namespace velmor
