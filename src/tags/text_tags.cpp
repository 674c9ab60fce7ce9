#include "tags/text_tags.h"

#include <cstring>

#include "atoms/item_catalogue.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "tags/keyed_tags.h"
#include "tags/tag_support.h"

namespace velmor {

namespace {

// The copyright item, which has a notice form besides the item form.
const uint32_t kCopyrightCode = 26;

}  // namespace

// Null doubles as the range check for callers. The pointer belongs to the catalogue and must not
// be freed.
const char* TextTagType(uint32_t code) {
    if (code < kFirstTextCode || code > kLastTextCode) return nullptr;
    const ItemInfo* item = FindItemOfCode(static_cast<int>(code));
    return item ? item->type : nullptr;
}

uint32_t NewItemIndicator(const char* type) {
    // Any item with the copyright sign holds a text, known or not.
    if (static_cast<uint8_t>(type[0]) == 0xA9) return tags::kIndicatorUtf8;
    const ItemInfo* item = FindItem(type);
    return item ? item->indicator : 0;
}

bool CreateTagItem(M4AFile& file, const char* type) {
    char relative[tags::kPathSize];
    char absolute[tags::kPathSize];
    tags::FormatPath(relative, "udta.meta.ilst.%s.data", type);
    tags::FormatPath(absolute, "moov.udta.meta.ilst.%s.data", type);

    // Has to precede the path creation, which would otherwise put the item into a keyed meta that
    // comes first.
    tags::SeparateKeyedMeta(file);
    file.AddAtomPathUnder("moov", relative);
    M4AAtom* data = file.FindAtom(absolute);
    if (!data) return false;

    tags::SetIndicator(data, NewItemIndicator(type));

    // Runs after the creation, since in a file without metadata there is no handler to mark before
    // it.
    tags::StampHandler(file);
    return true;
}

// Removes the whole item with all its data atoms, not just the first value. False means that there
// was nothing to remove.
bool RemoveTagItem(M4AFile& file, const char* type) {
    char path[tags::kPathSize];
    tags::FormatPath(path, "moov.udta.meta.ilst.%s", type);
    M4AAtom* item = file.FindAtom(path);
    if (!item) return false;
    M4AAtom* parent = item->GetParent();
    // Detached before the delete, so that the parent does not keep a pointer to a destroyed atom.
    if (parent) parent->DetachChild(item);
    delete item;
    return true;
}

bool GetTextTag(M4AFile& file, uint32_t code, char** text, uint32_t* length) {
    const char* type = TextTagType(code);
    if (!type) return false;

    if (code == kCopyrightCode) {
        // A cprt item in the notice form keeps its text in a string field.
        char noticePath[tags::kPathSize];
        tags::FormatPath(noticePath, "moov.udta.meta.ilst.%s.notice", type);
        const char* notice = file.GetStringProperty(noticePath);
        if (notice) {
            uint64_t n = std::strlen(notice);
            // An empty notice ends the search; the keyed item and the data atom are not tried.
            if (n == 0) return false;
            // The count and the terminator after it must both fit in 32 bits.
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
        // An empty or unreadable keyed value is passed over in favour of the iTunes item.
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

    char itemPath[tags::kPathSize];
    char dataPath[tags::kPathSize];
    tags::FormatPath(itemPath, "moov.udta.meta.ilst.%s", type);
    tags::FormatPath(dataPath, "moov.udta.meta.ilst.%s.data", type);
    bool copyright = code == kCopyrightCode;

    // A file of keyed metadata with the item's standard key keeps the value
    // there alone: an item of the iTunes kind beside it would be a second,
    // differing value.
    M4AAtom* keyedList = nullptr;
    if (M4AAtom* keyed = tags::FindKeyedItem(file, code, &keyedList)) {
        if (!text || !*text) {
            // Only the item is taken out. The keys atom is not edited here, because the other
            // items refer to its entries by position.
            keyedList->DetachChild(keyed);
            delete keyed;
        } else {
            uint64_t n = std::strlen(text);
            if (n > 0xFFFFFFFFu) ThrowEmpty();
            if (!tags::StoreKeyedText(keyed, reinterpret_cast<const uint8_t*>(text),
                                      static_cast<uint32_t>(n)))
                return false;
        }
        M4AAtom* twin = file.FindAtom(copyright ? itemPath : dataPath);
        if (twin) RemoveTagItem(file, type);
        return true;
    }

    M4AAtom* found = file.FindAtom(copyright ? itemPath : dataPath);

    if (!text || !*text) {
        if (found) return RemoveTagItem(file, type);
        return true;
    }

    M4AAtom* data = found;
    if (copyright) {
        M4AProperty* notice = nullptr;
        uint32_t index = 0;
        char notices[tags::kPathSize];
        char noticePath[tags::kPathSize];
        tags::FormatPath(notices, "%s.notice", type);
        tags::FormatPath(noticePath, "moov.udta.meta.ilst.%s.notice", type);
        // An item already in the notice form stays in it: the text goes into that field and no
        // data atom is added.
        if (found && found->LocateProperty(notices, &notice, &index)) {
            file.SetStringProperty(noticePath, text);
            return true;
        }
        data = file.FindAtom(dataPath);
    }

    if (!data) {
        if (!CreateTagItem(file, type)) return false;
        data = file.FindAtom(dataPath);
        if (!data) return false;
    }

    // Also sets the UTF-8 indicator and drops further data atoms, so an item that held several
    // values ends with this one.
    return tags::StoreTextValue(data, text);
}

}  // namespace velmor
