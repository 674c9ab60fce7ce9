// The platform layer: the only code below io/ that asks the operating
// system for something: the clock and the process heap. Files are io's
// (io/file.h).
#ifndef VELMOR_FOUNDATION_PLATFORM_H
#define VELMOR_FOUNDATION_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace velmor {

// UTF-16 code unit used for every file path, on every platform.
typedef char16_t PathChar;

namespace platform {

// The current time: seconds since 1970-01-01 00:00:00 UTC and the
// microseconds of the current second.
void TimeOfDay(uint64_t* seconds, uint32_t* microseconds);

// The process heap: every block of the library comes from here, so that a
// host can give back the text copies it receives (on Windows HeapFree on
// GetProcessHeap(), elsewhere free()).
void* HeapAllocate(size_t size);
// A block whose bytes are all zero.
void* HeapAllocateZeroed(size_t size);
void* HeapReallocate(void* block, size_t size);
void HeapRelease(void* block);

// Asks the system to provide, in one step, the memory pages of a block that
// is about to be filled entirely (where the system offers that), instead of
// one page fault per page as the filling reaches them. Changes no contents.
void Prefault(void* block, size_t size);

// Length of a zero-terminated UTF-16 text.
size_t PathLength(const PathChar* path);

// ================================================================ fault hooks
// For tests: a fault observer sees every Write (with the file position it

}  // namespace platform
}  // namespace velmor

#endif
