// Saving a fragmented file (a movie atom followed by movie fragments,
// segment indexes and a fragment random access atom) whose new movie atom
// does not fit before its first fragment: the file is written anew beside
// the old one, as optimizing does (a temporary created with O_EXCL and
// O_NOFOLLOW, synced, given the old file's identity and renamed over it
// atomically while the save lock is held). The new file holds the bytes
// before the movie atom as they are, the new movie atom, a free atom of at
// least 4 KiB for the next save to grow into, and then everything that
// followed the movie atom and the free atoms after it, byte for byte, except
// for the absolute file positions that point into what moved: base data
// offsets of track fragment headers, moof offsets of the track fragment
// random access entries, and the chunk offsets and sample auxiliary
// information offsets of the movie atom's own sample tables. Positions that
// are relative (segment indexes, track run data offsets, auxiliary
// information offsets inside fragments) stay.
#ifndef VELMOR_FILE_FRAGMENT_REWRITE_H
#define VELMOR_FILE_FRAGMENT_REWRITE_H

#include <cstdint>

#include "foundation/array.h"

namespace velmor {

class M4AFile;

// A top-level atom as the file holds it.
struct TopBox {
    uint64_t start;
    uint64_t end;
    char type[4];
};

// Where the bytes of the rewritten file come from.
struct FragmentRewrite {
    uint64_t movieStart = 0;    // [0, movieStart) is kept where it is
    uint64_t restStart = 0;     // [restStart, fileSize) follows the new movie atom and padding
    uint64_t fileSize = 0;
    uint64_t movieSize = 0;     // of the new movie atom, at movieStart
    uint64_t padding = 0;       // the free atom after it
    uint64_t newRestStart = 0;  // movieStart + movieSize + padding
};

// The least free space left after the new movie atom.
const uint64_t kFragmentPadding = 4096;

// Whether a top-level atom is a fragment, a segment index or the random
// access index of the fragments.
bool IsFragmentBox(const char* type);

// Plans the rewrite of the file whose top-level atoms are `boxes` (`count`
// of them, in order; bytes after the last one that form no atom are part of
// what follows) with a new movie atom of `newMovieSize` bytes in place of
// the first movie atom. The free atoms right after the old movie atom are
// dropped; the padding is at least kFragmentPadding and puts what follows at
// the same place within a 4 KiB block as before, so that its blocks can be
// shared. False when there is no movie atom, or a fragment stands before it.
bool PlanFragmentRewrite(const TopBox* boxes, uint32_t count, uint64_t fileSize,
                         uint64_t newMovieSize, FragmentRewrite* out);

// The new position of the byte at `position` of the old file; false for a
// position inside the old movie atom or the free space dropped after it
// (no byte of the new file is there).
bool MovePosition(const FragmentRewrite& plan, uint64_t position, uint64_t* moved);

// A value to write over the old file's bytes at `at` while they are copied.
struct OffsetPatch {
    uint64_t at;     // position in the old file
    uint64_t value;  // the new value
    uint32_t width;  // 4 or 8 bytes, big-endian
};

// Walks a top-level moof or mfra atom (`length` bytes at `bytes`, which
// stood at `start` in the old file) and adds a patch for every absolute
// position it holds. False when its structure cannot be followed, or a
// position has no place in the new file or no longer fits its field.
bool CollectFragmentPatches(const uint8_t* bytes, uint64_t length, uint64_t start,
                            const FragmentRewrite& plan, M4AArray<OffsetPatch>* patches);

// Moves the chunk offsets (stco, co64) and auxiliary information offsets
// (saio) of every track of a serialised movie atom in place. False under
// the same conditions as CollectFragmentPatches; the bytes may then be
// partly changed.
bool MoveMovieOffsets(uint8_t* movie, uint64_t length, const FragmentRewrite& plan);

// Whether the file the save reads can be rewritten so: its top-level atoms
// are scanned and every fragment and its old movie atom walked as if the
// new movie atom had the old one's size. Sets status 10 and returns false
// when not.
bool FragmentsCanMove(M4AFile& file);

// Writes the new file with `movie` (`length` bytes) as its movie atom and
// puts it in place of the file's path, whose stream must be closed. True
// when the path names the new file; false, with the status set and the old
// file as it was, when it was refused; the empty error for a failure of the
// system (the old file stays too).
bool RewriteFragmented(M4AFile& file, const uint8_t* movie, uint64_t length);

}  // namespace velmor

#endif
