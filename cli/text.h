// Text helpers of the command-line tool: UTF-8 and UTF-16 conversions for
// paths, and JSON string literals for any bytes.
#ifndef VELMOR_CLI_TEXT_H
#define VELMOR_CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor_cli {

#if defined(_WIN32)
// For the system's own calls on Windows, which take UTF-16 names.
// UTF-8 to UTF-16. Each byte that is not part of valid UTF-8 becomes the
// lone surrogate U+DC00 + byte (U+DC80..U+DCFF), so that a name that is not
// UTF-8 comes back as the same bytes.
std::u16string Utf16(const std::string& utf8);

// UTF-16 to UTF-8; a lone U+DC80..U+DCFF becomes its byte again, any other
// unpaired surrogate U+FFFD.
std::string Utf8(const std::u16string& utf16);
#endif

// Whether the bytes are valid UTF-8 throughout.
bool IsUtf8(std::string_view bytes);

// A JSON string literal: valid UTF-8 passes through, every other byte and
// every control character is written as \u00XX.
std::string JsonString(const uint8_t* bytes, size_t length);
std::string JsonString(const std::string& bytes);

}  // namespace velmor_cli

#endif
