/*
 * Sends what the tool prints either to the standard streams or into a buffer of the calling
 * thread. CaptureOutput sets that thread's pointer, and the print functions look at it on each
 * call. The buffer stays the caller's and must live until the pointer is changed.
 */
#include "cli/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace velmor_cli {

namespace {

thread_local CapturedOutput* t_capture = nullptr;

// Appends the formatted text to `out`.
void AppendFormatted(std::string* out, const char* format, va_list args) {
    // The first vsnprintf uses up `args`, so a second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof(small), format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // `n` leaves out the terminating zero: 511 characters still fit, 512 take the second pass with
    // 513 bytes.
    if (size_t(n) < sizeof(small)) {
        out->append(small, size_t(n));
    } else {
        std::vector<char> big(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        out->append(big.data(), size_t(n));
    }
    va_end(again);
}

}  // namespace

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (t_capture)
        AppendFormatted(&t_capture->out, format, args);
    else
        std::vprintf(format, args);
    va_end(args);
}

void PrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (t_capture)
        AppendFormatted(&t_capture->err, format, args);
    else
        std::vfprintf(stderr, format, args);
    va_end(args);
}

void PrintText(const char* text) {
    if (t_capture)
        t_capture->out += text;
    else
        std::fputs(text, stdout);
}

void PrintRaw(const void* bytes, size_t n) {
    if (t_capture)
        t_capture->out.append(static_cast<const char*>(bytes), n);
    else
        std::fwrite(bytes, 1, n, stdout);
}

void CaptureOutput(CapturedOutput* capture) { t_capture = capture; }

}  // namespace velmor_cli
