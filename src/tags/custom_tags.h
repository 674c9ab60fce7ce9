// Tags without a fixed code: pictures (the data children of the covr item,
// addressed by position), freeform items (the "----" items of ilst, addressed
// by name), and the removal of all tags at once.
#ifndef VELMOR_TAGS_CUSTOM_TAGS_H
#define VELMOR_TAGS_CUSTOM_TAGS_H

#include <cstdint>

#include "file/file.h"

namespace velmor {

// The mean that freeform items created here carry.
extern const char kFreeformMean[];

// The number of pictures: the data children of the first covr item (other
// children, such as a name atom some taggers add, are not pictures). 0 when
// there is no covr; at most 65535.
uint16_t CountCoverArt(M4AFile& file);

// Picture `index`: `*bytes` and `*lengthRef` refer to the stored payload and
// its stored length (not copies), valid until the picture is changed or
// removed. Both are cleared first; false when there is no such picture.
bool GetCoverArt(M4AFile& file, uint16_t index, const uint8_t** bytes,
                 const uint32_t** lengthRef);

// length 0 removes picture `index` (an index beyond the pictures raises the
// array error; without any picture nothing happens and the result is true).
// Otherwise an index below the count replaces that picture, any other index
// appends one at the end, and a covr created here receives the picture in its
// first data child. The picture's type indicator is decided from the new
// bytes: 13 JPEG, 14 PNG, 27 BMP, 12 GIF; bytes of another kind give a new
// picture 0 and leave a replaced one's indicator. False when the item cannot
// be created, or when `bytes` is null with a nonzero length (nothing is
// changed then).
bool SetCoverArt(M4AFile& file, uint8_t index, uint32_t length, const uint8_t* bytes);

// The payload of the first freeform item whose stored name is non-empty and
// begins with the bytes of `name` (case-sensitive). Outputs as for
// GetCoverArt.
bool GetFreeformItem(M4AFile& file, const char* name, const uint8_t** bytes,
                     const uint32_t** lengthRef);

// A nonzero length replaces the payload of the first matching item (through
// the file object's SetBytesProperty, so a file opened for reading refuses
// with status 16) or creates a new item with mean "com.apple.iTunes", the
// name and the payload. length 0 removes the first matching item; with none,
// nothing is created and the result is true.
bool SetFreeformItem(M4AFile& file, const char* name, uint32_t length,
                     const uint8_t* bytes);

// For a name that begins with "cover": whether the first picture is
// non-empty; "comment": whether the \xA9cmt text is; any other name: whether
// a matching freeform item has a non-empty payload (the search ends at the
// first matching item that has no payload at all).
bool HasCustomData(M4AFile& file, const char* name);

// Removes "moov.udta.meta" with everything under it; false when there is
// none. The udta stays, with its other children. An item list that holds
// atoms that are not tags (no data, mean or name inside) keeps them, in the
// meta: then only the tags are removed, and false says there were none.
bool RemoveMeta(M4AFile& file);

}  // namespace velmor

#endif
