// The bytes of a file as they were read, for whole ranges (the top-level
// atoms that a save or an optimize writes again): an atom nobody changed is
// written back from them exactly as it was, even when the new copy goes over
// the place it was read from.
#ifndef VELMOR_IO_SOURCE_BYTES_H
#define VELMOR_IO_SOURCE_BYTES_H

#include <cstdint>

#include "foundation/array.h"
#include "io/byte_io.h"

namespace velmor {

class M4ASourceBytes {
public:
    M4ASourceBytes() = default;
    ~M4ASourceBytes();
    M4ASourceBytes(const M4ASourceBytes&) = delete;
    M4ASourceBytes& operator=(const M4ASourceBytes&) = delete;

    // Keeps a copy of [start, start + length) read from `io` (the position of
    // `io` moves). False, keeping nothing, when the range does not lie within
    // the file or is too long for one block of memory.
    bool Capture(M4AByteIO* io, uint64_t start, uint64_t length);
    // The bytes of [start, start + length) when one captured range holds
    // them all; null otherwise.
    const uint8_t* Find(uint64_t start, uint64_t length) const;
    bool IsEmpty() const { return ranges_.count == 0; }

private:
    struct Range {
        uint64_t start;
        uint64_t length;
        uint8_t* bytes;
    };
    M4AArray<Range> ranges_;
};

}  // namespace velmor

#endif
