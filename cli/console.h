// Standard output and standard error of the tool. Everything the tool prints
// goes through here, so that a batch running its files on several threads
// can keep what each file prints apart (CaptureOutput) and print it in the
// order of the files.
#ifndef VELMOR_CLI_CONSOLE_H
#define VELMOR_CLI_CONSOLE_H

#include <cstddef>
#include <string>

#if defined(__MINGW32__)
#define VELMOR_CLI_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define VELMOR_CLI_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define VELMOR_CLI_PRINTF_FORMAT
#endif

namespace velmor_cli {

// printf on standard output, and on standard error.
void Print(const char* format, ...) VELMOR_CLI_PRINTF_FORMAT;
void PrintError(const char* format, ...) VELMOR_CLI_PRINTF_FORMAT;

// The text, or the bytes as they are, on standard output.
void PrintText(const char* text);
void PrintRaw(const void* bytes, size_t n);

// What one thread printed while its output was captured.
struct CapturedOutput {
    std::string out, err;
};

// From now on what this thread prints goes to `capture`; null prints on the
// standard streams again.
void CaptureOutput(CapturedOutput* capture);

}  // namespace velmor_cli

#endif
