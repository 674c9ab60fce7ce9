/*
 * Takes dotted names apart one component at a time and converts times. MatchComponent, ParseIndex
 * and NextComponent read the caller's string in place and look no further than its first
 * component, so a path is walked by repeating them on each NextComponent result until null. Only
 * FirstComponent allocates.
 */
#include "foundation/path.h"

#include <cstdio>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/platform.h"

namespace velmor {

namespace {
// ASCII only, so matching does not depend on the locale.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool MatchComponent(const char* name, const char* pattern) {
    if (!name || !*name || !pattern || !*pattern) return false;
    if (*pattern == '*') return true;
    for (;;) {
        char p = *pattern;
        if (p == '\0' || p == '[' || p == '.') return true;
        if (Lower(*name) != Lower(p)) return false;
        ++name;
        ++pattern;
        // A name that ends first matches too: "stco" matches the pattern "stco64", just as "trak"
        // matches "tr".
        if (*name == '\0') return true;
    }
}

bool ParseIndex(const char* path, uint32_t* index) {
    if (!path) return false;
    for (const char* p = path; *p && *p != '.'; ++p) {
        if (*p != '[') continue;
        // The "%u" scan: optional white space, optional sign, digits.
        const char* q = p + 1;
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' ||
               *q == '\f' || *q == '\v')
            ++q;
        // A minus sign wraps modulo 2^32: "[-1]" yields 4294967295, an index M4AArray's range
        // check rejects.
        bool negative = false;
        if (*q == '+' || *q == '-') {
            negative = (*q == '-');
            ++q;
        }
        if (*q < '0' || *q > '9') return false;
        uint32_t value = 0;
        while (*q >= '0' && *q <= '9') {
            value = value * 10u + static_cast<uint32_t>(*q - '0');
            ++q;
        }
        *index = negative ? 0u - value : value;
        return true;
    }
    return false;
}

char* FirstComponent(const char* path) {
    if (!path) return nullptr;
    const char* dot = std::strchr(path, '.');
    // A bracketed index stays in the copy: "trak[1].mdia" gives "trak[1]".
    size_t n = dot ? static_cast<size_t>(dot - path) : std::strlen(path);
    char* copy = static_cast<char*>(Allocate(n + 1));
    std::memcpy(copy, path, n);
    copy[n] = '\0';
    return copy;
}

const char* NextComponent(const char* path) {
    if (!path) return nullptr;
    const char* dot = std::strchr(path, '.');
    if (!dot || dot[1] == '\0') return nullptr;
    return dot + 1;
}

unsigned Doublings(uint64_t x) {
    // The bound is tested before the shift, as shifting by 64 is undefined. For 5 the result is 3,
    // since 4 < 5 <= 8.
    unsigned n = 0;
    while (n < 64 && (uint64_t(1) << n) < x) ++n;
    return n;
}

uint64_t ConvertTimeScale(uint64_t value, uint32_t oldScale, uint32_t newScale) {
    if (oldScale == 0) ThrowEmpty();
    uint64_t product = 0;
    // Exact integer arithmetic whenever the product fits (the doubling test
    // alone lets 2^a * 2^b with a + b = 64 wrap to 0).
    if (Doublings(value) + Doublings(newScale) <= 64 &&
        !__builtin_mul_overflow(value, static_cast<uint64_t>(newScale), &product))
        return product / oldScale;
    // Reached when the product exceeds 64 bits. Adding one half rounds to nearest, whereas the
    // integer division above truncates.
    long double exact = static_cast<long double>(value) * newScale / oldScale;
    exact += 0.5L;
    // Saturates, because converting an out-of-range floating value to uint64_t is undefined.
    if (exact >= 18446744073709551615.0L) return UINT64_MAX;
    return static_cast<uint64_t>(exact);
}

// Either pointer may be null, as in GetMp4Time's call. 123456 microseconds are stored as 123000.
void GetTimeOfDay(uint64_t* seconds, uint32_t* microseconds) {
    uint64_t s = 0;
    uint32_t us = 0;
    platform::TimeOfDay(&s, &us);
    if (seconds) *seconds = s;
    // The milliseconds of the current second, times 1000.
    if (microseconds) *microseconds = (us / 1000u) * 1000u;
}

uint64_t GetMp4Time() {
    uint64_t s = 0;
    GetTimeOfDay(&s, nullptr);
    return s + kSeconds1904To1970;
}

}  // namespace velmor
