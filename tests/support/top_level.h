// Files of top-level atoms made to measure, and the walk over them that a
// reader does, for the tests of the save planner and executor.
#ifndef VELMOR_TESTS_SUPPORT_TOP_LEVEL_H
#define VELMOR_TESTS_SUPPORT_TOP_LEVEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmor {
namespace test {

typedef std::vector<uint8_t> Bytes;

uint64_t Get32At(const Bytes& b, uint64_t at);
void Put32At(Bytes& b, uint64_t at, uint64_t v);

struct Part {
    Part(const char* t, uint64_t n, bool w = false) : type(t), size(n), wide(w) {}
    const char* type;
    uint64_t size;
    bool wide;  // a 16-byte header
};

// The atoms in order; every payload is a pattern of its own, a movie atom's
// is one child.
Bytes MakeTopLevel(const std::vector<Part>& parts);

struct TopBox {
    std::string type;
    uint64_t start, size, header;
};

// The top-level atoms as a reader walks them; `rest` gets where the bytes
// that form no atom begin.
std::vector<TopBox> WalkTopLevel(const Bytes& b, uint64_t* rest);

// A type half "moov" and half "free".
bool IsSwitchRemnant(const std::string& type);

// Whether the atom begins with a save's mark naming its own position.
bool MarkedAtom(const Bytes& b, const TopBox& x);

}  // namespace test
}  // namespace velmor

#endif
