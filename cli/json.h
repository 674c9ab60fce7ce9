// A small JSON reader for the tool's own input (set --from-json): objects
// keep their members in order, numbers keep their text, strings are bytes.
// Strings decode as `velmor info --json` writes them: \u0000 to \u00FF stand
// for the byte of that value (info writes every byte that is not valid UTF-8
// so), any other escape for its character in UTF-8, and raw bytes as they are.
#ifndef VELMOR_CLI_JSON_H
#define VELMOR_CLI_JSON_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor_cli {

struct JsonValue {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    std::string text;  // the number as written, or the string's bytes
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member of that key (the last one when it repeats), or null.
    const JsonValue* Find(const std::string& key) const;
};

// Parses a whole JSON text (white space around it allowed). False with the
// byte offset and what is wrong in `error`. Nesting deeper than 64 levels is
// refused, so that no input can exhaust the stack.
bool ParseJsonText(const std::string& text, JsonValue* out, std::string* error);

// A JSON number that is a whole number from 0 to `maximum`.
bool JsonUnsigned(const JsonValue& v, unsigned maximum, unsigned* out);

// The bytes in standard base64 (with padding), as info --json carries whole
// values, and back: false when `text` is not such base64.
std::string Base64(std::string_view bytes);
bool FromBase64(const std::string& text, std::string* bytes);

}  // namespace velmor_cli

#endif
