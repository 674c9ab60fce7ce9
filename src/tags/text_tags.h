// Text tags: the 38 items of moov.udta.meta.ilst whose payload is a text,
// reached by the codes 13 to 50, and the two building blocks that every tag
// operation uses: creating a missing item (with the meta, hdlr and ilst around
// it) and removing an item. Everything works on the tree in memory.
#ifndef VELMOR_TAGS_TEXT_TAGS_H
#define VELMOR_TAGS_TEXT_TAGS_H

#include <cstdint>

#include "file/file.h"

namespace velmor {

const uint32_t kFirstTextCode = 13;
const uint32_t kLastTextCode = 50;

// The four-byte item type of a text code ("\xA9nam" for 13 ... "apID" for
// 50), or null for a code outside 13 to 50.
const char* TextTagType(uint32_t code);

// The type indicator a new data atom of the item `type` (four bytes) gets:
// 1 (UTF-8) for the text items and \xA9gen, 21 (integer) for cpil, pcst,
// pgap, tmpo, tvsn, tves, stik, rtng, mmrt and rati, 0 for the others.
uint32_t NewItemIndicator(const char* type);

// Creates "moov.udta.meta.ilst.<type>.data" where any part of it is missing
// and stamps the data atom's type indicator (NewItemIndicator) and the meta
// handler ("mdir"). `type` is a four-byte type or "----[n]". False when there
// is no moov to build on.
bool CreateTagItem(M4AFile& file, const char* type);

// Detaches and destroys "moov.udta.meta.ilst.<type>" with everything under
// it; false when there is no such item. ilst, meta and udta stay.
bool RemoveTagItem(M4AFile& file, const char* type);

// On success `*text` is a new copy of the text (from Allocate, followed by
// one zero byte; the caller frees it) and `*length` its byte count. False for
// codes outside 13 to 50, absent items and empty payloads; the outputs are
// then untouched.
bool GetTextTag(M4AFile& file, uint32_t code, char** text, uint32_t* length);

// Stores the bytes of `text` up to its first zero byte as the item's one
// value: the payload of its first data atom, whose type indicator becomes 1
// (UTF-8), and any further data atoms (further values) are removed. An empty
// or null text removes the item. False for codes outside 13 to 50 and when
// the item cannot be created.
bool SetTextTag(M4AFile& file, uint32_t code, const char* text);

}  // namespace velmor

#endif
