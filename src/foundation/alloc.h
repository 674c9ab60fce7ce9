// Allocation helpers: every failed allocation raises the empty M4AError.
#ifndef VELMOR_FOUNDATION_ALLOC_H
#define VELMOR_FOUNDATION_ALLOC_H

#include <cstddef>

#include "foundation/platform.h"

namespace velmor {

// A block of `size` bytes; size 0 may give null.
void* Allocate(size_t size);
// Resizes a block; (null, 0) gives null, size 0 frees and gives null; a
// failure leaves the old block as it was and raises.
void* Reallocate(void* block, size_t size);
void* AllocateZeroed(size_t size);
PathChar* DuplicateWideString(const PathChar* text);
// Returns a block to the heap; null is ignored.
void Free(void* block);

}  // namespace velmor

#endif
