// The one exception type of the library, always raised as a pointer to a heap
// object, and the helpers that raise it.
#ifndef VELMOR_FOUNDATION_ERROR_H
#define VELMOR_FOUNDATION_ERROR_H

#include <cstdint>

namespace velmor {

struct M4AError {
    int32_t ownsText;     // nonzero when `text` belongs to this error
    int32_t errorNumber;  // 34 range errors, 13 read-only, 0 otherwise
    char* text;           // formatted message or null
    const char* place;    // where it arose, not owned, or null

    // Frees the text when owned, then the error itself. Accepts null.
    static void Release(M4AError* error);
};

enum : int32_t { kErrorRange = 34, kErrorAccess = 13 };

// Raises the empty error (all fields zero): allocation failures, byte I/O
// failures and most checks; the file object's status code tells the cause.
[[noreturn]] void ThrowEmpty();
// Raises the array index error {0, 34, null, place}.
[[noreturn]] void ThrowRange(const char* place);
// Raises a formatted error with a 512-byte message buffer; when the buffer
// cannot be had the format itself is the text.
[[noreturn]] void ThrowFormatted(int32_t errorNumber, const char* place,
                                 const char* format, ...);

}  // namespace velmor

#endif
