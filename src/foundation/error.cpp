/*
 * Builds the library's errors and throws them. Each throw helper starts from NewError's zeroed
 * object and fills in what it knows; the catcher then ends the error with M4AError::Release.
 */
#include "foundation/error.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "foundation/alloc.h"
#include "foundation/platform.h"

namespace velmor {

namespace {

M4AError* NewError() {
    // Taken straight from the platform heap, because Allocate reports failure through ThrowEmpty,
    // which would call back here without end. If this fails too, std::bad_alloc is thrown instead.
    void* block = platform::HeapAllocate(sizeof(M4AError));
    if (!block) throw std::bad_alloc();
    M4AError* e = static_cast<M4AError*>(block);
    e->ownsText = 0;
    e->errorNumber = 0;
    e->text = nullptr;
    e->place = nullptr;
    return e;
}

M4AError* FormatInto(int32_t errorNumber, const char* place,
                     const char* format, va_list args) {
    M4AError* e = NewError();
    e->errorNumber = errorNumber;
    e->place = place;
    char* buffer = static_cast<char*>(platform::HeapAllocate(512));
    if (buffer) {
        // The message is cut at 512 bytes and always terminated.
        std::vsnprintf(buffer, 512, format, args);
        e->text = buffer;
        e->ownsText = 1;
    } else {
        // With ownsText 0, Release leaves the caller's format alone, so that string must outlive
        // the error.
        e->text = const_cast<char*>(format);
        e->ownsText = 0;
    }
    return e;
}

}  // namespace

void M4AError::Release(M4AError* error) {
    if (!error) return;
    // The text goes first, since its pointer is read from the error's own block.
    if (error->ownsText) platform::HeapRelease(error->text);
    platform::HeapRelease(error);
}

void ThrowEmpty() { throw NewError(); }

void ThrowRange(const char* place) {
    M4AError* e = NewError();
    e->errorNumber = kErrorRange;
    e->place = place;
    throw e;
}

void ThrowFormatted(int32_t errorNumber, const char* place,
                    const char* format, ...) {
    va_list args;
    va_start(args, format);
    M4AError* e = FormatInto(errorNumber, place, format, args);
    va_end(args);
    throw e;
}

}  // namespace velmor
