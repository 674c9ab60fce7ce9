/*
 * Decodes UTF-8 through one strict decoder, which the validity check, the conversion to UTF-16 and
 * the JSON literals all use, so that they agree on which bytes are valid. The check stops at the
 * first bad byte, while the other two carry it along in another form and go on with the next byte.
 * The UTF-16 pair exists on Windows only, and its second half undoes the first, bad bytes
 * included.
 */
#include "cli/text.h"

#include <cstdio>

namespace velmor_cli {

namespace {

// The length of the valid UTF-8 sequence at p[0..n), or 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceLength(const uint8_t* p, size_t n, uint32_t* code) {
    // The first byte is read before n is looked at, so n must be at least 1; the callers' loops
    // ensure it by running only while i < n.
    uint8_t c = p[0];
    size_t len;
    uint32_t value, minimum;
    if (c < 0x80) {
        *code = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, value = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, value = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, value = c & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; this has to come before the loop,
    // which reads up to p[len - 1].
    if (len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[k] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 9F BF gives 0x7FF, below the minimum 0x800,
    // ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return len;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    uint32_t code = 0;
    for (size_t i = 0; i < n;) {
        size_t len = Utf8SequenceLength(p + i, n - i, &code);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

#if defined(_WIN32)
std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8.data());
    size_t n = utf8.size(), i = 0;
    while (i < n) {
        uint32_t c = 0;
        size_t len = Utf8SequenceLength(p + i, n - i, &c);
        if (len == 0) {
            // A byte that is not part of valid UTF-8 (always 0x80 or more)
            // travels as a lone surrogate, which the library turns back into
            // that byte when it opens a file.
            c = 0xDC00u + p[i];
            len = 1;
        }
        i += len;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its upper bits 0x3D make 0xD83D, its lower ten bits
            // 0x200 make 0xDE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Whole pairs are taken before lone surrogates are looked at: in D83D DC80 the second unit
        // belongs to U+1F480 and must not turn into the byte 0x80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000u + ((c - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += char(c & 0xFF);  // the byte that Utf16 made a surrogate of
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
#endif

std::string JsonString(const uint8_t* p, size_t n) {
    std::string out = "\"";
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        uint32_t code = 0;
        size_t len = Utf8SequenceLength(p + i, n - i, &code);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (len > 1 || (len == 1 && c >= 0x20 && c != 0x7F)) {
            out.append(reinterpret_cast<const char*>(p + i), len);
        } else {
            char buf[8];
            // Control characters and bytes outside valid UTF-8 both end up here; six characters
            // and the terminator fit the buffer.
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
            len = 1;
        }
        i += len ? len : 1;
    }
    out += '"';
    return out;
}

std::string JsonString(const std::string& s) {
    return JsonString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace velmor_cli
