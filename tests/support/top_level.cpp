// Files of top-level atoms for the save tests (see top_level.h).
#include "support/top_level.h"

#include <cstring>

#include "file/save_plan.h"

namespace velmor {
namespace test {

// Reads a big-endian 32-bit field, widened to 64 bits so that two halves can be joined by a shift
// of 32.
uint64_t Get32At(const Bytes& b, uint64_t at) {
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) |
           uint64_t(b[at + 3]);
}

// Stores the low 32 bits, high byte first; anything above them is dropped, so 0x100000008 is
// stored as 8.
void Put32At(Bytes& b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

Bytes MakeTopLevel(const std::vector<Part>& parts) {
    Bytes b;
    for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        size_t at = b.size();
        b.resize(at + p.size);
        // The part's number shifts the pattern: byte 8 of part 0 is 105, of part 1 it is 112. The
        // header then overwrites the first bytes, so a part needs room for it.
        for (uint64_t i = 0; i < p.size; ++i) b[at + i] = uint8_t(i * 13 + k * 7 + 1);
        // A size field of 1 announces a 64-bit size in bytes 8 to 15, whose upper half stays zero
        // here.
        if (p.wide) {
            Put32At(b, at, 1);
            Put32At(b, at + 8, 0);
            Put32At(b, at + 12, p.size);
        } else {
            Put32At(b, at, p.size);
        }
        std::memcpy(&b[at + 4], p.type, 4);
        // The child fills the rest of the atom: a 24-byte moov gets a 16-byte mvhd. Below 16 bytes
        // there is no room for its header.
        if (std::strcmp(p.type, "moov") == 0 && p.size >= 16) {
            Put32At(b, at + 8, p.size - 8);
            std::memcpy(&b[at + 12], "mvhd", 4);
        }
    }
    return b;
}

std::vector<TopBox> WalkTopLevel(const Bytes& b, uint64_t* rest) {
    std::vector<TopBox> boxes;
    uint64_t pos = 0;
    // The subtraction cannot wrap, because a size beyond the remaining bytes ends the walk before
    // pos moves.
    while (b.size() - pos >= 8) {
        uint64_t size = Get32At(b, pos), header = 8;
        if (size == 1) {
            if (b.size() - pos < 16) break;
            size = (Get32At(b, pos + 8) << 32) | Get32At(b, pos + 12);
            header = 16;
        } else if (size == 0) {
            size = b.size() - pos;
        }
        if (size < header || size > b.size() - pos) break;
        boxes.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, size, header});
        pos += size;
    }
    *rest = pos;
    return boxes;
}

// Each letter may come from either word, so "frov" and a finished "free" count, while an intact
// "moov" does not.
bool IsSwitchRemnant(const std::string& t) {
    if (t == "moov") return false;
    for (int i = 0; i < 4; ++i)
        if (t[i] != "moov"[i] && t[i] != "free"[i]) return false;
    return true;
}

// The mark is a "free" child holding the kMark bytes and the atom's 64-bit start, so a marked atom
// copied to another offset no longer matches.
bool MarkedAtom(const Bytes& b, const TopBox& x) {
    using saveplan::kMarkSize;
    if (x.size < 8 + kMarkSize || x.header != 8) return false;
    return Get32At(b, x.start + 8) == kMarkSize && std::memcmp(&b[x.start + 12], "free", 4) == 0 &&
           std::memcmp(&b[x.start + 16], saveplan::kMark, 8) == 0 &&
           ((Get32At(b, x.start + 24) << 32) | Get32At(b, x.start + 28)) == x.start;
}

}  // namespace test
}  // namespace velmor
