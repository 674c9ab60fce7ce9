// Shared pieces of the fuzz targets: the input as a file (the library takes
// paths), tag checks through the exports, and the media chunks of a file.
#ifndef VELMOR_FUZZ_SUPPORT_H
#define VELMOR_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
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

// The bytes of every chunk of every track, in track and chunk order; false
// when the file does not open.
bool CollectChunks(const std::string& path, std::vector<Bytes>* chunks);

}  // namespace velmor_fuzz

#endif
