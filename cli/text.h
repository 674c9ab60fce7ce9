// Text helpers of the command-line tool: UTF-8 and UTF-16 conversions for
// paths, and JSON string literals for any bytes.
#ifndef VELMOR_CLI_TEXT_H
#define VELMOR_CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor_cli {

// UTF-8 to UTF-16. A byte that does not start a valid sequence stands for
// the character of the same number (so Latin-1 bytes come through).
std::u16string Utf16(const std::string& utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(const std::u16string& utf16);

// A JSON string literal: valid UTF-8 passes through, every other byte and
// every control character is written as \u00XX.
std::string JsonString(const uint8_t* bytes, size_t length);
std::string JsonString(const std::string& bytes);

}  // namespace velmor_cli

#endif
