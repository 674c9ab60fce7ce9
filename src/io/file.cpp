// What the files of both systems share: the checks of paths and modes,
// the comparison of identities and the names of temporary files.
#include "io/file.h"

#include "io/file_shared.h"

#include <atomic>
#include <cstring>

namespace velmor {
namespace platform {

bool IsHighSurrogate(PathChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(PathChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool WellFormed(const PathChar* path) {
    for (const PathChar* p = path; *p; ++p) {
        if (IsHighSurrogate(*p)) {
            if (!IsLowSurrogate(p[1])) return false;
            ++p;
        } else if (IsLowSurrogate(*p)) {
#if !defined(_WIN32)
            // A lone U+DC80..U+DCFF stands for a byte of a POSIX name that is
            // not UTF-8 (see ToUtf8).
            if (*p >= 0xDC80 && *p <= 0xDCFF) continue;
#endif
            return false;
        }
    }
    return true;
}

Mode ParseMode(const char* mode) {
    if (!mode) return Mode::kInvalid;
    if (std::strcmp(mode, "rb") == 0) return Mode::kRead;
    if (std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+b") == 0)
        return Mode::kUpdate;
    if (std::strcmp(mode, "wb") == 0) return Mode::kWrite;
    return Mode::kInvalid;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.index == b.index;
}

bool SameState(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.index == b.index && a.size == b.size &&
           a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds;
}

namespace {

// The longest part of the file's name that a temporary's name repeats, in
// UTF-16 code units: with the rest of the name it stays far below the 255
// bytes a name may have on common file systems.
const size_t kNamePartLimit = 64;

const char kRandomLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsSeparator(PathChar c) {
#if defined(_WIN32)
    return c == u'\\' || c == u'/' || c == u':';
#else
    return c == u'/';
#endif
}

}  // namespace

size_t FolderLength(const PathChar* path) {
    size_t keep = 0;
    for (size_t i = 0; path[i]; ++i)
        if (IsSeparator(path[i])) keep = i + 1;
    return keep;
}

// The start of the name of the temporary files of `path`, as a new block
// from HeapAllocate: its folder, the optional dot, the file's name (at most
// kNamePartLimit units, never half of a surrogate pair) and ".velmor-".
PathChar* TemporaryPrefix(const PathChar* path, size_t* folderLength) {
    size_t length = PathLength(path);
    size_t folder = FolderLength(path);
    size_t name = length - folder;
    if (name == 0) return nullptr;
    if (name > kNamePartLimit) {
        name = kNamePartLimit;
        if (IsHighSurrogate(path[folder + name - 1])) --name;
    }
#if defined(_WIN32)
    static const char16_t kDot[] = u"";
#else
    static const char16_t kDot[] = u".";
#endif
    static const char16_t kTag[] = u".velmor-";
    size_t dot = sizeof(kDot) / sizeof(kDot[0]) - 1;
    size_t tag = sizeof(kTag) / sizeof(kTag[0]) - 1;
    size_t total = folder + dot + name + tag;
    PathChar* out = static_cast<PathChar*>(
        HeapAllocate((total + kRandomLength + 1) * sizeof(PathChar)));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < folder; ++i) out[o++] = path[i];
    for (size_t i = 0; i < dot; ++i) out[o++] = kDot[i];
    for (size_t i = 0; i < name; ++i) out[o++] = path[folder + i];
    for (size_t i = 0; i < tag; ++i) out[o++] = kTag[i];
    out[o] = 0;
    *folderLength = folder;
    return out;
}

namespace {

bool IsRandomLetter(PathChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// The letter that ends a temporary's random part: a hash of the prefix's
// name and the five letters before it, so that a name someone else chose
// (".song.m4a.velmor-AAAAAA") is, but for one chance in 62, not one of ours.
PathChar CheckLetter(const PathChar* prefixName, size_t prefixLength, const PathChar* random) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < prefixLength; ++i) h = (h ^ prefixName[i]) * 0x100000001B3ull;
    for (size_t k = 0; k + 1 < kRandomLength; ++k) h = (h ^ random[k]) * 0x100000001B3ull;
    h ^= h >> 29;
    return static_cast<PathChar>(kRandomLetters[h % 62]);
}

}  // namespace

bool IsTemporaryName(const PathChar* name, const PathChar* prefixName) {
    size_t i = 0;
    for (; prefixName[i]; ++i)
        if (name[i] != prefixName[i]) return false;
    for (size_t k = 0; k < kRandomLength; ++k)
        if (!IsRandomLetter(name[i + k])) return false;
    return name[i + kRandomLength] == 0 &&
           name[i + kRandomLength - 1] == CheckLetter(prefixName, i, name + i);
}

// Five random letters and digits and the check letter, after `prefixName`,
// which `out` follows directly; the counter keeps calls within one clock tick
// apart.
void RandomPart(PathChar* out, const PathChar* prefixName, uint64_t salt) {
    // Shared by every thread, hence atomic.
    static std::atomic<uint64_t> counter{0};
    uint64_t seconds = 0;
    uint32_t micro = 0;
    TimeOfDay(&seconds, &micro);
    uint64_t x = (seconds * 1000003u) ^ (uint64_t(micro) << 20) ^ salt ^
                 ((counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i + 1 < kRandomLength; ++i) {
        // One step of a 64-bit xorshift per letter.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<PathChar>(kRandomLetters[x % 62]);
    }
    out[kRandomLength - 1] = CheckLetter(prefixName, static_cast<size_t>(out - prefixName), out);
    out[kRandomLength] = 0;
}

}  // namespace platform
}  // namespace velmor
