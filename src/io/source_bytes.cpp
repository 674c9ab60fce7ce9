#include "io/source_bytes.h"

#include <cstdint>

#include "foundation/alloc.h"
#include "foundation/platform.h"

namespace velmor {

M4ASourceBytes::~M4ASourceBytes() {
    for (uint32_t i = 0; i < ranges_.count; ++i) Free(ranges_.elements[i].bytes);
}

bool M4ASourceBytes::Capture(M4AByteIO* io, uint64_t start, uint64_t length) {
    // The size of the file itself (GetSize of a file in mode 'w' is the
    // position).
    uint64_t size = 0;
    if (!io->stream || !io->stream->Size(&size)) return false;
    if (length == 0 || start > size || length > size - start) return false;
    if (length > 0x7FFFFFFFu || length > SIZE_MAX / 2) return false;
    uint8_t* bytes = static_cast<uint8_t*>(Allocate(static_cast<size_t>(length)));
    // All its pages at once: faulted in one by one under the read, they cost
    // more than the read itself.
    platform::Prefault(bytes, static_cast<size_t>(length));
    io->SetPosition(start);
    if (io->ReadBytes(bytes, static_cast<uint32_t>(length)) != length) {
        Free(bytes);
        return false;
    }
    Range range = {start, length, bytes};
    try {
        ranges_.Add(range);
    } catch (...) {
        Free(bytes);
        throw;
    }
    return true;
}

const uint8_t* M4ASourceBytes::Find(uint64_t start, uint64_t length) const {
    for (uint32_t i = 0; i < ranges_.count; ++i) {
        const Range& r = ranges_.elements[i];
        if (start >= r.start && start - r.start <= r.length &&
            length <= r.length - (start - r.start))
            return r.bytes + (start - r.start);
    }
    return nullptr;
}

}  // namespace velmor
