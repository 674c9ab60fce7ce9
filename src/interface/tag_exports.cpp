// The work behind the seven tag exports: the predefined tags by type code,
// pictures and freeform items by name, the picture count and the removal of
// all tags. Each runs inside the frame its export gives it.
#include <cstring>

#include "file/file.h"
#include "foundation/alloc.h"
#include "interface/frame.h"
#include "tags/custom_tags.h"
#include "tags/numeric_tags.h"
#include "tags/text_tags.h"

namespace velmor {

namespace {

// Does no null check of its own: HandleFrame and RecordFrame have already turned a null handle
// away before the work starts.
M4AFile& FileOf(void* handle) { return *static_cast<M4AFile*>(handle); }

// Whether SetPredefinedMeta would give the item of the record's code what it
// holds now: then the set changes nothing at all, so that a host that writes
// back the very values it read keeps the items' other values, their stored
// form and the file's bytes. Text (codes 13 to 50): byte-identical to the
// item's first value. Numbers (0 to 11): the item is read with the values
// the set would store.
bool SetHoldsAlready(M4AFile& file, const predefined_meta_t* meta, const char* text) {
    uint32_t code = meta->type;
    if (code <= kLastNumericCode) {
        uint16_t value = 0;
        uint16_t total = 0;
        if (!GetNumericTag(file, code, &value, &total)) return false;
        if (code <= 1) return value == meta->value && total == meta->total;
        if (code <= 3) return value == (meta->value & 0xFF);
        return value == meta->value;
    }
    if (code == kGenreCode) return GenreHolds(file, text, meta->value);
    char* stored = nullptr;
    uint32_t length = 0;
    if (!GetTextTag(file, code, &stored, &length)) return false;
    bool same = length == std::strlen(text) && std::memcmp(stored, text, length) == 0;
    Free(stored);
    return same;
}

// Names whose first five bytes are "cover" select pictures.
bool IsCoverName(const char* name) { return std::strncmp(name, "cover", 5) == 0; }

}  // namespace

// A numeric or genre tag that is absent still gives true, with value left at 0 and the other
// fields as the host set them; an absent text tag gives false.
bool GetPredefinedMetaWork(predefined_meta_t* meta) {
    M4AFile& file = FileOf(meta->handle);
    uint32_t code = meta->type;
    meta->value = 0;

    if (code <= kLastNumericCode) {
        uint16_t value = 0;
        uint16_t total = 0;
        if (GetNumericTag(file, code, &value, &total)) {
            meta->value = value;
            // For codes 0 and 1 the total belongs to the tag, as it does in SetPredefinedMetaWork,
            // which passes it on for just these two.
            switch (code) {
                case 0:
                case 1:
                    meta->total = total;
                    break;
                case 4:
                case 5:
                case 6:
                case 8:
                case 9:
                case 11:
                    meta->total = 0;
                    break;
                default:  // 2, 3, 7 and 10 leave the total alone
                    break;
            }
        }
        return true;
    }

    if (code == kGenreCode) {
        char* text = nullptr;
        uint32_t value = 0;
        if (GetGenre(file, &text, &value)) {
            // The text and the number from GetGenre are stored only when it succeeds, and the
            // number goes into length, since value was already set to 0 above.
            meta->text = text;
            meta->length = value;
        }
        return true;
    }

    char* text = nullptr;
    uint32_t length = 0;
    if (!GetTextTag(file, code, &text, &length)) return false;
    meta->text = text;
    meta->length = length;
    return true;
}

bool SetPredefinedMetaWork(predefined_meta_t* meta) {
    M4AFile& file = FileOf(meta->handle);
    uint32_t code = meta->type;
    const char* text = meta->text ? meta->text : "";
    if (SetHoldsAlready(file, meta, text)) return true;

    if (code <= 1) return SetNumericTag(file, code, meta->value, meta->total);
    if (code <= 3) return SetNumericTag(file, code, meta->value & 0xFF);
    if (code <= kLastNumericCode) return SetNumericTag(file, code, meta->value);
    if (code == kGenreCode) return SetGenre(file, text, meta->value);
    return SetTextTag(file, code, text);
}

// The index matters only for pictures, where it is cut to 8 bits (256 becomes 0); a freeform item
// is found by name alone.
bool SetCustomWork(void* handle, const char* name, uint32_t index, uint32_t length,
                   const void* bytes) {
    if (!name) return false;
    M4AFile& file = FileOf(handle);
    const uint8_t* payload = static_cast<const uint8_t*>(bytes);
    if (IsCoverName(name))
        return SetCoverArt(file, static_cast<uint8_t>(index & 0xFF), length, payload);
    return SetFreeformItem(file, name, length, payload);
}

bool GetCustomWork(void* handle, custom_meta_t* meta) {
    if (!meta || !meta->itemName) return false;
    M4AFile& file = FileOf(handle);
    // Cleared before the lookup, so that one that throws leaves the host null pointers rather than
    // those of an earlier call.
    meta->payload = nullptr;
    meta->lengthRef = nullptr;
    const uint8_t* payload = nullptr;
    const uint32_t* lengthRef = nullptr;
    bool found = IsCoverName(meta->itemName)
                     ? GetCoverArt(file, meta->index, &payload, &lengthRef)
                     : GetFreeformItem(file, meta->itemName, &payload, &lengthRef);
    meta->payload = payload;
    meta->lengthRef = lengthRef;
    return found;
}

bool CustomHasDataWork(void* handle, const char* name) {
    if (!name) return false;
    return HasCustomData(FileOf(handle), name);
}

// The count is set to 0 before counting, so a throw on the way leaves 0 with the false result.
bool GetCoverArtCountWork(void* handle, uint16_t* count) {
    if (!count) return false;
    *count = 0;
    *count = CountCoverArt(FileOf(handle));
    return true;
}

bool DeleteMetaWork(void* handle) { return RemoveMeta(FileOf(handle)); }

}  // namespace velmor
