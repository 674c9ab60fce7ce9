/*
 * Reads JSON text into a tree of JsonValue by recursive descent, and converts between bytes and
 * base64. ParseJsonText runs a Parser over the text: Value looks at the first character that is
 * not white space and hands over to String, Literal or Number, or calls itself for what an array
 * or object holds. These methods share the cursor `i`, which only moves forward, and the message
 * in `error`. Each returns false on failure, and its caller passes that up at once. Base64 and
 * FromBase64 stand apart from the parser and share one alphabet table.
 */
#include "cli/json.h"

#include <cstring>

namespace velmor_cli {

// Runs through all members without stopping at a match, which is what lets the last of several
// equal keys win: {"a":1,"a":2} gives 2. The pointer leads into `members`, so it holds only while
// that vector is unchanged.
const JsonValue* JsonValue::Find(const std::string& key) const {
    const JsonValue* found = nullptr;
    for (const auto& m : members)
        if (m.first == key) found = &m.second;
    return found;
}

namespace {

// The outermost value has depth 0, so a value at depth 64 is still read and one at 65 is refused.
const int kMaxDepth = 64;

struct Parser {
    // A reference, not a copy: the text must outlive the parser.
    const std::string& s;
    size_t i = 0;
    std::string error;

    explicit Parser(const std::string& text) : s(text) {}

    // Keeps the first message only, with the cursor as it stands at the call. It returns false so
    // that a method can report and give up in one statement.
    bool Fail(const char* what) {
        if (error.empty()) error = "at byte " + std::to_string(i) + ": " + what;
        return false;
    }

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }

    // Near the end of the text compare() takes only the bytes that are left, so a cut "tr" is a
    // mismatch and not a read past the end. What follows the word is left to the caller: "truex"
    // passes here and fails on the "x" later.
    bool Literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(i, n, word) != 0) return Fail("unexpected text");
        i += n;
        return true;
    }

    bool Hex4(unsigned* out) {
        // The cursor never passes the end of the text, so this subtraction cannot wrap.
        if (s.size() - i < 4) return Fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return Fail("bad \\u escape");
        }
        *out = v;
        return true;
    }

    // Splits the code into groups of six bits behind a lead byte that tells the length: 0x20AC
    // becomes E2 82 AC. Surrogates must be joined or refused before the call, since nothing here
    // checks for them.
    static void PutUtf8(unsigned c, std::string* out) {
        if (c < 0x80) {
            *out += char(c);
        } else if (c < 0x800) {
            *out += char(0xC0 | (c >> 6));
            *out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += char(0xE0 | (c >> 12));
            *out += char(0x80 | ((c >> 6) & 0x3F));
            *out += char(0x80 | (c & 0x3F));
        } else {
            *out += char(0xF0 | (c >> 18));
            *out += char(0x80 | ((c >> 12) & 0x3F));
            *out += char(0x80 | ((c >> 6) & 0x3F));
            *out += char(0x80 | (c & 0x3F));
        }
    }

    // The cursor must stand on the opening quote, which is skipped unchecked. Decoded bytes are
    // appended to `out`, so it should come in empty.
    bool String(std::string* out) {
        ++i;  // the opening quote
        while (true) {
            if (i >= s.size()) return Fail("unterminated string");
            char c = s[i++];
            if (c == '"') return true;
            // The cast matters where char is signed: without it the bytes of UTF-8 from 0x80 up
            // would be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= s.size()) return Fail("unterminated string");
            char e = s[i++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    unsigned c1 = 0;
                    if (!Hex4(&c1)) return false;
                    if (c1 <= 0xFF) {
                        *out += char(c1);  // a byte, as info writes it
                    } else if (c1 >= 0xD800 && c1 <= 0xDBFF) {
                        unsigned c2 = 0;
                        // A high surrogate counts only with a low one right behind it. At the end
                        // of the text compare() sees an empty piece, which differs, so this fails
                        // cleanly.
                        if (s.compare(i, 2, "\\u") != 0) return Fail("unpaired surrogate");
                        i += 2;
                        if (!Hex4(&c2)) return false;
                        if (c2 < 0xDC00 || c2 > 0xDFFF) return Fail("unpaired surrogate");
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        PutUtf8(0x10000u + ((c1 - 0xD800u) << 10) + (c2 - 0xDC00u), out);
                    } else if (c1 >= 0xDC00 && c1 <= 0xDFFF) {
                        return Fail("unpaired surrogate");
                    } else {
                        PutUtf8(c1, out);
                    }
                    break;
                }
                default: return Fail("bad escape");
            }
        }
    }

    // Checks the form and copies the characters without converting them, so no digits are lost to
    // rounding. A minus sign, a point or an exponent each needs a digit after it.
    bool Number(std::string* out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == digits) return Fail("bad number");
        // "0", "-0" and "0.5" pass, "01" does not. At least one digit was read by now, so
        // s[digits] exists.
        if (s[digits] == '0' && i - digits > 1) return Fail("leading zero in a number");
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t f = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (i == f) return Fail("bad number");
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            size_t f = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (i == f) return Fail("bad number");
        }
        out->assign(s, start, i - start);
        return true;
    }

    // Expects a fresh `v`: members and items are appended to it, and "false" relies on `boolean`
    // being false already. On failure `v` may be half filled, which is why ParseJsonText hands in
    // a local one.
    bool Value(JsonValue* v, int depth) {
        if (depth > kMaxDepth) return Fail("nested too deeply");
        Space();
        if (i >= s.size()) return Fail("a value is missing");
        char c = s[i];
        if (c == '{') {
            v->kind = JsonValue::kObject;
            ++i;
            Space();
            if (i < s.size() && s[i] == '}') {
                ++i;
                return true;
            }
            while (true) {
                Space();
                // This is also where a comma before the closing brace ends up: {"a":1,} fails
                // here.
                if (i >= s.size() || s[i] != '"') return Fail("a key is missing");
                std::string key;
                if (!String(&key)) return false;
                Space();
                if (i >= s.size() || s[i] != ':') return Fail("':' is missing");
                ++i;
                JsonValue member;
                if (!Value(&member, depth + 1)) return false;
                // Repeated keys are all kept, in the order of the text; Find chooses between them.
                v->members.emplace_back(std::move(key), std::move(member));
                Space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    ++i;
                    return true;
                }
                return Fail("',' or '}' is missing");
            }
        }
        if (c == '[') {
            v->kind = JsonValue::kArray;
            ++i;
            Space();
            if (i < s.size() && s[i] == ']') {
                ++i;
                return true;
            }
            while (true) {
                JsonValue item;
                if (!Value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                Space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    ++i;
                    return true;
                }
                return Fail("',' or ']' is missing");
            }
        }
        if (c == '"') {
            v->kind = JsonValue::kString;
            return String(&v->text);
        }
        if (c == 't') {
            v->kind = JsonValue::kBool;
            v->boolean = true;
            return Literal("true");
        }
        if (c == 'f') {
            v->kind = JsonValue::kBool;
            return Literal("false");
        }
        if (c == 'n') {
            v->kind = JsonValue::kNull;
            return Literal("null");
        }
        // Whatever starts no other value is tried as a number, so a stray letter, or the "]" of
        // [1,], is reported as "bad number".
        v->kind = JsonValue::kNumber;
        return Number(&v->text);
    }
};

}  // namespace

// `out` is written only on success and `error` only on failure; `error` may be null.
bool ParseJsonText(const std::string& text, JsonValue* out, std::string* error) {
    Parser p(text);
    JsonValue v;
    bool ok = p.Value(&v, 0);
    if (ok) {
        p.Space();
        // Without this check "1 2" would be accepted as 1.
        if (p.i != text.size()) ok = p.Fail("text after the value");
    }
    if (!ok) {
        if (error) *error = p.error;
        return false;
    }
    *out = std::move(v);
    return true;
}

bool JsonUnsigned(const JsonValue& v, unsigned maximum, unsigned* out) {
    // Ten digits hold the largest 32-bit value, 4294967295, and keep the sum below far from
    // overflowing 64 bits.
    if (v.kind != JsonValue::kNumber || v.text.empty() || v.text.size() > 10) return false;
    unsigned long long n = 0;
    for (char c : v.text) {
        // Also turns away signs, points and exponents, so 1.0 and 1e3 are refused though their
        // values are whole.
        if (c < '0' || c > '9') return false;
        n = n * 10 + unsigned(c - '0');
    }
    if (n > maximum) return false;
    *out = unsigned(n);
    return true;
}

namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Packs three bytes into 24 bits and writes them as four characters of six bits each. A short last
// group is filled with zero bits and "=": the single byte 4D gives "TQ==".
std::string Base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
        out += n > 2 ? kBase64[v & 63] : '=';
    }
    return out;
}

// Empty text is valid and gives no bytes. On failure `bytes` may hold the groups decoded before
// the bad one, so it must not be used then.
bool FromBase64(const std::string& text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    bytes->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // strchr would find the table's closing zero for a zero byte and take it for a digit
            // of value 64, hence the test of `c`.
            const char* at = c ? std::strchr(kBase64, c) : nullptr;
            // Padding only at the end of the last group, at most two.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            // Once a "=" was seen only another may follow, so "TQ=A" is refused.
            if (!at || pad) return false;
            v = (v << 6) | unsigned(at - kBase64);
        }
        bytes->push_back(char(v >> 16));
        if (pad < 2) bytes->push_back(char(v >> 8));
        if (pad < 1) bytes->push_back(char(v));
    }
    return true;
}

}  // namespace velmor_cli
