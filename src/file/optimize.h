// Optimizing: a file is rewritten with its movie atom before the media data
// and the chunks of all tracks interleaved, built beside the source and put
// in its place with one atomic rename. A source whose media is already
// interleaved (see kInterleaveLagMilliseconds) keeps its order, so that its
// media is copied as it lies; any other is put in strict time order. A file
// the copy cannot represent faithfully is refused and left as it was.
#ifndef VELMOR_FILE_OPTIMIZE_H
#define VELMOR_FILE_OPTIMIZE_H

#include <cstdint>

#include "foundation/array.h"
#include "io/file.h"

namespace velmor {

class M4AFile;
class M4ATrack;

// The operation behind OptimizeM4A, on a new file object. `second`, when not
// null, is where the new file is built; it must not name a file that holds
// data. Otherwise the new file is a temporary beside the source (see
// platform::CreateTemporaryBeside), and the temporaries that earlier
// optimizations of the same file left behind are removed. A symbolic link
// is followed: the file it names is replaced in its own folder. A file with
// other hard links is refused (status 15), as is one whose replacement
// could not get its mode, owner and extended attributes. Every byte of the
// media data must belong to a chunk of a track whose tables the copy
// rewrites; otherwise the file is refused. The new file holds ftyp, moov,
// the top-level atoms the copy carries over, a free atom and one mdat. The
// movie atom has the form a save gives it (the mark first, 1 KiB of padding
// last), and the free atom takes another of its size: two places before the
// media for the saves that follow (see WritePadding in optimize.cpp), then
// up to a block more, which aligns the media. True when the source now holds
// the optimized file, with its folder synced. After a false result (or an
// error) the source is unchanged and no new file is left.
//
// The file is locked as a save locks it (a file another save holds is
// refused with status 7), unless `saved` is the file object of a save that
// holds the lock on it and optimizes after itself. Before the rename the
// source's path must still name the file that was opened and read, in the
// state it was read in; otherwise nothing is renamed, sourceChanged is set
// and the status is 7.
//
// Without `followLinks` the path is taken as it is: a file reached through
// a link at it is read but never replaced (the check before the rename
// finds no regular file at the name), so nothing outside the path's folder
// is changed.
bool Optimize(M4AFile* file, const PathChar* source, const PathChar* second,
              M4AFile* saved = nullptr, bool followLinks = true);

// A track whose chunks the copy moves, in the order of the movie's trak
// atoms. Hint tracks have no summary in the file object; the copy builds
// one of its own for them and owns it.
struct M4AChunkMover {
    M4ATrack* track;
    bool owned;
    bool offsets32;  // the chunk offsets are a 32-bit stco column
};

// One chunk, in the order the copy writes it.
struct M4AChunkCopy {
    uint64_t sourceOffset;
    uint64_t targetOffset;  // set once the mdat's place is known
    uint64_t time;          // start in the movie's time scale
    uint32_t size;
    uint32_t mover;  // index into the movers
    uint32_t chunk;  // 1-based chunk number in its track
};

// Puts the chunks of all movers in the order of their start times in the
// movie's time scale, one pass over the chunk tables with a cursor per track;
// on equal times the earlier track goes first. Raises the empty error when a
// chunk's time or size cannot be computed or a chunk lies outside the source
// (`sourceSize` bytes); false when the tables of a track disagree about how
// many bytes its samples hold. `total` receives the sum of all chunk sizes.
bool OrderChunks(M4AFile* file, M4AArray<M4AChunkMover>& movers,
                 uint64_t sourceSize, M4AArray<M4AChunkCopy>& plan,
                 uint64_t* total);

// A source counts as already interleaved when, taking its chunks in the
// order they are stored, no chunk starts more than this long (in movie time)
// before a chunk stored ahead of it: a player reading it front to back then
// holds at most that much of one track while it waits for another. Files
// ffmpeg writes lag by 6 ms at most (the audio chunk that starts a few
// milliseconds before the video chunk stored ahead of it); the files of
// other muxers in the test corpus lag by up to 0.37 s; tracks stored one
// after the other lag by a whole track's duration.
const uint32_t kInterleaveLagMilliseconds = 1000;

// Whether the planned chunks, taken in the order of their sourceOffset, lag
// by no more than kInterleaveLagMilliseconds (a movie time scale of 0 gives
// no times to compare: such a source keeps its order too).
bool IsInterleaved(const M4AArray<M4AChunkCopy>& plan, uint32_t movieScale);
// Puts the plan in the order of the source (by sourceOffset; chunks at the
// same offset stay in their order).
void UseSourceOrder(M4AArray<M4AChunkCopy>& plan);

// Copies the planned chunks from `source` to the current position of the
// file object's stream, which must be plan[0].targetOffset. Chunks that are
// consecutive in the plan and contiguous in the source are copied as one
// block. A block of 1 MiB or more shares the source's blocks where the file
// system can (see platform::ShareRange; the padding before the new mdat puts
// its first chunk at the same place within a block as in the source), else
// goes from file to file by the system (where the system offers that), else from a 4 MiB read-ahead of the source
// (an interleaved source, whose plan follows its order closely), else through
// `buffer` (`bufferSize` bytes). A track whose chunks follow each other in
// the source but not in the plan (tracks stored one after the other) is read
// ahead into a window of its own, at most 1 MiB, 8 MiB for all tracks
// together.
void CopyChunks(M4AFile* file, platform::File* source,
                const M4AArray<M4AChunkCopy>& plan, uint32_t moverCount,
                uint8_t* buffer, uint32_t bufferSize);

// Copies `length` bytes of `source` from `start` to the current position of
// the file object's stream as the copy of chunks does: shared where the file
// system can, else by the system, else through `buffer`.
void CopyRange(M4AFile* file, platform::File* source, uint64_t start, uint64_t length,
               uint8_t* buffer, uint32_t bufferSize);

// Puts the file at `newPath` in the place of `sourcePath` in one atomic
// rename, so that the source path never names a missing or partial file,
// and syncs the folder so that the rename survives a power cut. When the
// rename fails the new file is removed, status 15 recorded and the
// empty error raised; the source is then as it was.
void ReplaceSource(M4AFile* file, const PathChar* newPath, const PathChar* sourcePath);

}  // namespace velmor

#endif
