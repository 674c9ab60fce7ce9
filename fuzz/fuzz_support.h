// Shared pieces of the fuzz targets: the input as a file (the library takes
// paths), tag checks through the exports, and the media chunks of a file.
#ifndef VELMOR_FUZZ_SUPPORT_H
#define VELMOR_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velmor.h"

namespace velmor_fuzz {

typedef std::vector<uint8_t> Bytes;

// A private directory for this process; the file name inside it.
std::string ScratchPath(const char* name);
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes ReadBytes(const std::string& path);
std::u16string Wide(const std::string& path);

// Calls every get export on an open handle (all 51 codes, every picture, the
// freeform names found in the file), giving back the text copies.
void ReadEveryTag(void* handle, const std::string& path);

// The bytes of every chunk that lies inside a top-level mdat, by track
// position and chunk number; false when the file does not open. (Chunks whose
// offsets point elsewhere, into the movie atom say, are not media: a save may
// change those bytes.)
typedef std::map<std::pair<uint32_t, uint32_t>, Bytes> Chunks;
bool CollectChunks(const std::string& path, Chunks* chunks);
// Whether every chunk of `before` is in `after` with the same bytes.
bool SameMedia(const Chunks& before, const Chunks& after);

}  // namespace velmor_fuzz

#endif
