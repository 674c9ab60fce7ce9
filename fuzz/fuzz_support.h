// Shared pieces of the fuzz targets and of the test that replays their
// findings: the input as a file (the library takes paths), tag reads through
// the exports, the media chunks of a file, and the check each target makes.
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

// The folder of the scratch files. Unless set, a private folder made on first
// use in the system's temporary folder.
void SetScratchDir(const std::string& dir);
// A file name inside the scratch folder.
std::string ScratchPath(const char* name);
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes ReadBytes(const std::string& path);
// The library's UTF-16 form of a path (the scratch paths are ASCII).
std::u16string Wide(const std::string& path);

// A file object with its atom tree read, as WriteM4A reads it but without the
// track checks of ReadM4A, usable as a handle by the get exports; null when
// the tree does not read. CloseTree releases it without saving.
void* OpenTree(const std::string& path);
void CloseTree(void* handle);

// Calls every get export on an open handle (all 51 codes, every picture, the
// freeform names found in the file), touching every byte they hand out.
void ReadEveryTag(void* handle, const std::string& path);

// The bytes of every chunk that lies inside a top-level mdat, by track
// position and chunk number; false when the file does not open. (Chunks whose
// offsets point elsewhere, into the movie atom say, are not media: a save may
// change those bytes.)
typedef std::map<std::pair<uint32_t, uint32_t>, Bytes> Chunks;
bool CollectChunks(const std::string& path, Chunks* chunks);
// Whether every chunk of `before` is in `after` with the same bytes.
bool SameMedia(const Chunks& before, const Chunks& after);

// The check of each target on one input, given as bytes. Each returns what
// went wrong, or an empty text. Crashes, leaks and hangs show through the
// sanitizers and the fuzzer; these checks add what the library must keep:
// read: ReadM4A, every get and CloseM4A, or every get through the tree when
//   ReadM4A refuses (nothing to report but a crash);
// save: a refused WriteM4A leaves the file as it was; a save reads back with
//   the values just set and every media chunk unchanged;
// optimize: a refused OptimizeM4A leaves the source as it was; a done one
//   keeps every media chunk and every tag.
std::string CheckRead(const uint8_t* data, size_t size);
std::string CheckSave(const uint8_t* data, size_t size);
std::string CheckOptimize(const uint8_t* data, size_t size);

}  // namespace velmor_fuzz

#endif
