// The process heap and the clock, for Windows (the process heap of
// HeapAlloc) and for POSIX systems (malloc).
#include "foundation/platform.h"

#include <cstdlib>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#endif

namespace velmor {
namespace platform {

size_t PathLength(const PathChar* path) {
    if (!path) return 0;
    size_t n = 0;
    while (path[n]) ++n;
    return n;
}

#if defined(_WIN32)

void TimeOfDay(uint64_t* seconds, uint32_t* microseconds) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100-nanosecond units since 1601-01-01; 11644473600 seconds to 1970.
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const uint64_t k1601To1970 = 116444736000000000ull;
    uint64_t since1970 = ticks > k1601To1970 ? ticks - k1601To1970 : 0;
    if (seconds) *seconds = since1970 / 10000000u;
    if (microseconds) *microseconds = static_cast<uint32_t>((since1970 % 10000000u) / 10u);
}

void* HeapAllocate(size_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}
void* HeapAllocateZeroed(size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
}

void* HeapReallocate(void* block, size_t size) {
    if (!block) return HeapAllocate(size);
    return HeapReAlloc(GetProcessHeap(), 0, block, size ? size : 1);
}

void HeapRelease(void* block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}
void Prefault(void*, size_t) {}

#else

void TimeOfDay(uint64_t* seconds, uint32_t* microseconds) {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    if (seconds) *seconds = now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
    if (microseconds) *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

void* HeapAllocate(size_t size) { return std::malloc(size ? size : 1); }

void* HeapAllocateZeroed(size_t size) { return std::calloc(size ? size : 1, 1); }

void Prefault(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Only whole pages inside the block; below 16 KiB a few faults cost less
    // than the call.
    if (!block || size < 16 * 1024) return;
    const uintptr_t page = 4096;
    uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (to <= from) return;
    // Memory the allocator hands out again is mostly in place already: where
    // the first and the last page are, the walk over every page would find
    // nothing to do and only cost its time.
    unsigned char first = 0, last = 0;
    if (mincore(reinterpret_cast<void*>(from), page, &first) == 0 &&
        mincore(reinterpret_cast<void*>(to - page), page, &last) == 0 && (first & 1) &&
        (last & 1))
        return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

void* HeapReallocate(void* block, size_t size) {
    return std::realloc(block, size ? size : 1);
}

void HeapRelease(void* block) { std::free(block); }

#endif

}  // namespace platform
}  // namespace velmor
