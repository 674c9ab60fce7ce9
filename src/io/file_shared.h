// What the files of both systems share (file.cpp): the checks of paths and
// modes, and the names of temporary files. Only io's file code includes it.
#ifndef VELMOR_IO_FILE_SHARED_H
#define VELMOR_IO_FILE_SHARED_H

#include <cstddef>
#include <cstdint>

#include "foundation/platform.h"
#include "io/file_seam.h"

namespace velmor {
namespace platform {

bool IsHighSurrogate(PathChar c);
bool IsLowSurrogate(PathChar c);

// True when every surrogate of the text belongs to a pair.
bool WellFormed(const PathChar* path);

enum class Mode { kInvalid, kRead, kUpdate, kWrite };

Mode ParseMode(const char* mode);

// "-XXXXXX": the random part of a temporary's name.
constexpr size_t kRandomLength = 6;

// The number of code units of `path` that name its folder, the final
// separator included; 0 for a bare name (a file of the current folder).
size_t FolderLength(const PathChar* path);

// The start of the name of the temporary files of `path`, as a new block
// from HeapAllocate, with room for the random part after it; null for a
// path without a name.
PathChar* TemporaryPrefix(const PathChar* path, size_t* folderLength);

// Whether a name in the folder is one of the temporaries whose names begin
// with `prefixName` (the prefix without its folder), its check letter
// included.
bool IsTemporaryName(const PathChar* name, const PathChar* prefixName);

// Five random letters and digits and the check letter, after `prefixName`,
// which `out` follows directly.
void RandomPart(PathChar* out, const PathChar* prefixName, uint64_t salt);

}  // namespace platform
}  // namespace velmor

#endif
