#include "foundation/alloc.h"

#include <cstring>

#include "foundation/error.h"

namespace velmor {

void* Allocate(size_t size) {
    if (size == 0) return nullptr;
    void* block = platform::HeapAllocate(size);
    if (!block) ThrowEmpty();
    return block;
}

void* Reallocate(void* block, size_t size) {
    if (!block && size == 0) return nullptr;
    // Handled before the heap call, so that a null from it below can only mean failure.
    if (size == 0) {
        platform::HeapRelease(block);
        return nullptr;
    }
    void* moved = platform::HeapReallocate(block, size);
    if (!moved) ThrowEmpty();
    return moved;
}

void* AllocateZeroed(size_t size) {
    // The heap hands out zeroed memory itself, and skips the clearing where
    // the memory comes fresh from the system (large blocks).
    if (size == 0) return nullptr;
    void* block = platform::HeapAllocateZeroed(size);
    if (!block) ThrowEmpty();
    return block;
}

PathChar* DuplicateWideString(const PathChar* text) {
    size_t n = platform::PathLength(text);
    PathChar* copy = static_cast<PathChar*>(Allocate(2 * n + 2));
    std::memcpy(copy, text, 2 * n + 2);
    return copy;
}

void Free(void* block) {
    if (block) platform::HeapRelease(block);
}

}  // namespace velmor
