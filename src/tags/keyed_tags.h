// QuickTime keyed metadata: a meta atom whose handler is "mdta" and whose
// item list holds items typed by their 1-based index into a "keys" atom
// beside it, as ffmpeg (use_metadata_tags), cameras and phones write it. Its
// items are never mixed with the four-character items: those live in a meta
// of handler "mdir" placed before the keyed one in the same udta, where
// ffmpeg, exiftool and mutagen all read them. A text item that has a
// standard QuickTime key the file already carries is kept in that keyed
// item instead.
#ifndef VELMOR_TAGS_KEYED_TAGS_H
#define VELMOR_TAGS_KEYED_TAGS_H

#include <cstddef>
#include <cstdint>

#include "file/file.h"

namespace velmor {
namespace tags {

// Whether `meta` (a meta atom) holds keyed metadata: its handler is "mdta",
// or it has a keys child (also among the bytes of a meta kept unparsed).
bool IsKeyedMeta(M4AAtom* meta);

// The text code (13 to 50) whose standard QuickTime key `name` is, e.g. 13
// for "com.apple.quicktime.title" and for ffmpeg's "title"; 0 for any other.
uint32_t KeyedTextCode(const char* name, size_t length);

// Before an item of the iTunes kind is created under moov.udta.meta: when
// that first meta holds keyed metadata, a new meta (handler "mdir", empty
// item list) is inserted in front of it, so that moov.udta.meta names the
// new one and the keyed meta stays as it is. A file without udta whose moov
// holds a keyed meta gets its new udta in front of that meta. Nothing
// happens otherwise.
void SeparateKeyedMeta(M4AFile& file);

// The keyed item of the file that stands for the text code: the first item
// of a keyed meta (in moov.udta or moov) whose key is the code's standard
// key; null when there is none. `ilst` receives its item list.
M4AAtom* FindKeyedItem(M4AFile& file, uint32_t code, M4AAtom** ilst);

// The first value of a keyed item: its first data atom's payload, in place
// (valid until the item changes). False when the item holds no readable
// data atom.
bool KeyedValue(M4AAtom* item, const uint8_t** bytes, uint32_t* length);

// Makes `text` (UTF-8, `length` bytes) the one value of the keyed item:
// one data atom of type indicator 1, the locale of the old first data atom
// kept. False when the item's payload cannot be replaced.
bool StoreKeyedText(M4AAtom* item, const uint8_t* text, uint32_t length);

}  // namespace tags
}  // namespace velmor

#endif
