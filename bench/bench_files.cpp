/*
 * Appends integers most significant byte first, text without its ending zero and runs of zeros to
 * a byte vector, and creates temporary folders.
 */
#include "bench_files.h"

#include <cstdlib>

#include <unistd.h>

namespace velmor_bench {

void Put32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void PutText(Bytes& b, const char* t) {
    while (*t) b.push_back(uint8_t(*t++));
}

void PutZeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

std::string MakeTempFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern must be writable and afterwards
    // holds the real name.
    if (!::mkdtemp(&pattern[0])) return std::string();
    return pattern;
}

}  // namespace velmor_bench
