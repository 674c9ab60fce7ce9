// Helpers shared by the tag operations: path formatting, payload lookup,
// and the text copies handed to callers.
#ifndef VELMOR_TAGS_TAG_SUPPORT_H
#define VELMOR_TAGS_TAG_SUPPORT_H

#include <cstdint>
#include <memory>
#include <type_traits>

#include "atoms/atom.h"
#include "file/file.h"
#include "properties/property.h"

namespace velmor {
namespace tags {

// Every path the tag operations form fits in this many bytes.
const uint32_t kPathSize = 256;

// Fills `buffer` with `format`, whose one "%s" is replaced by `type`.
// Raises the empty error when the result would not fit.
void FormatPath(char (&buffer)[kPathSize], const char* format, const char* type);
// Fills `buffer` with `format`, whose one "%u" is replaced by `n`.
void FormatPath(char (&buffer)[kPathSize], const char* format, uint32_t n);

// The bytes property that `path` names relative to `atom` (whose own type is
// the first component), or null; `index` receives its value position.
M4ABytesProperty* LocateBytes(M4AAtom* atom, const char* path, uint32_t* index);

// The bytes property that the absolute `path` names in the file's tree, or
// null; `index` receives its value position.
M4ABytesProperty* FindBytes(M4AFile& file, const char* path, uint32_t* index);

// Replaces the whole value of a bytes property, without asking the file's
// open mode (the tag setters that do consult it go through the file object).
void StorePayload(M4ABytesProperty* property, uint32_t index, const uint8_t* bytes,
                  uint32_t length);

// Stores a zero-terminated text, without its terminator, as the value of the
// data atom's "data.metadata" bytes. False when the atom has no such field;
// a text of 4 GiB or more raises the empty error.
bool StoreText(M4AAtom* data, const char* text);

// Type indicators of item payloads, as the other tools write and read them:
// UTF-8 text, the picture formats, and a big-endian signed integer.
const uint32_t kIndicatorUtf8 = 1;
const uint32_t kIndicatorGif = 12;
const uint32_t kIndicatorJpeg = 13;
const uint32_t kIndicatorPng = 14;
const uint32_t kIndicatorInteger = 21;
const uint32_t kIndicatorBmp = 27;

// The indicator of a picture from its first bytes (JPEG, PNG, BMP, GIF), or
// 0 for any other payload.
uint32_t PictureIndicator(const uint8_t* bytes, uint32_t length);

// Stores `indicator` as the type indicator (the flags) of a data atom.
void SetIndicator(M4AAtom* data, uint32_t indicator);

// Detaches and destroys every data child of `item` other than `keep`, so
// that the item holds one value (its other children stay).
void KeepOnlyData(M4AAtom* item, M4AAtom* keep);

// Makes the data atom the one value of its item: the text stored as by
// StoreText, the type indicator 1 (UTF-8), the item's other data atoms
// removed. False when the atom has no payload field (nothing is changed).
bool StoreTextValue(M4AAtom* data, const char* text);

// Marks "moov.udta.meta.hdlr", when there is one, as the handler of
// iTunes-style items: handlerType "mdir" and reserved2 "appl" followed by
// eight zero bytes. A handler "mdta" (QuickTime keyed metadata, whose items
// are found through it) is left as it is.
void StampHandler(M4AFile& file);

// Calls `visit(item)` for every child of the item list `list` of `file`, in
// order, until a visit that returns false (a visit may also return nothing).
// A child still waiting in the list's item table is made for the call alone
// and destroyed after it (it stays a row of the table), so that reading every
// item of a list of a million holds one item at a time: `visit` must not keep
// the pointer. A child already made is passed as it is. For a long list the
// file's bytes are kept first, as a save keeps them (the movie atom's size at
// most), so that each item is made from memory rather than by a seek and a
// read of the file; a short one is read item by item, without a read of the
// whole movie atom. False when a visit stopped the walk.
const uint32_t kKeepBytesForItems = 4096;

template <typename Visit>
bool VisitItems(M4AFile& file, const M4AAtom* list, Visit visit) {
    if (list->ChildCount() > kKeepBytesForItems) file.CaptureSourceBytes();
    for (uint32_t i = 0; i < list->ChildCount(); ++i) {
        M4AAtom* item = list->LoadedChild(i);
        std::unique_ptr<M4AAtom> copy;
        if (!item) {
            copy.reset(list->ReadChildCopy(i));
            item = copy.get();
        }
        if constexpr (std::is_void<decltype(visit(item))>::value) {
            visit(item);
        } else if (!visit(item)) {
            return false;
        }
    }
    return true;
}

// A new block from the library's heap (Allocate) holding the `size` bytes at
// `bytes` (zeros when `bytes` is null) and one zero byte after them.
char* CopyWithTerminator(const uint8_t* bytes, uint32_t size);

}  // namespace tags
}  // namespace velmor

#endif
