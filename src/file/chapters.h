// The chapters of a file, in both forms: the Nero chapter list
// (moov.udta.chpl) and the QuickTime chapter track, a text track that the
// audio track names in its tref.chap and whose samples are the titles (a
// 16-bit length, the UTF-8 text, optionally followed by atoms such as
// encd). Times are in the audio track's media time scale.
#ifndef VELMOR_FILE_CHAPTERS_H
#define VELMOR_FILE_CHAPTERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "atoms/atom.h"

namespace velmor {

class M4AFile;

struct M4AChapterMark {
    uint64_t start = 0;     // audio ticks
    uint64_t duration = 0;  // to the next start; the last to the end of the audio
    std::string title;      // the stored bytes
};

struct M4AChapters {
    uint32_t timeScale = 0;      // the audio track's media time scale
    uint64_t audioDuration = 0;  // the audio track's media duration
    bool hasList = false;        // a chpl with at least one chapter
    bool hasTrack = false;       // a chapter track with at least one sample
    uint32_t chapterTrackId = 0;
    std::vector<M4AChapterMark> list;   // from chpl
    std::vector<M4AChapterMark> track;  // from the chapter track
    // Both forms are there and tell different chapters (another count, a
    // title, or a start more than a millisecond apart).
    bool disagree = false;

    // What the file's chapters are: the chapter track wins over the list.
    const std::vector<M4AChapterMark>& Chosen() const { return hasTrack ? track : list; }
};

// Reads both forms for the audio track `audioTrak` (null: the list alone,
// timed in milliseconds). A form whose atoms or samples do not add up is
// left out as if absent; nothing raises for a damaged form.
M4AChapters ReadChapters(M4AFile* file, M4AAtom* audioTrak);

// The trak of the chapter track that `audioTrak` refers to (the first
// track its tref.chap names that exists and has sample tables), or null.
M4AAtom* FindChapterTrak(M4AFile* file, M4AAtom* audioTrak, uint32_t* id);

// The first bytes of the payload of an mdat that a chapter change wrote (a
// side block, file/save.cpp): they tell a later change that the mdat is
// one it may give back once nothing points into it.
extern const uint8_t kChapterBlockMark[8];

// Replaces both forms with `marks` (starts in audio ticks, increasing, each
// before the end of the audio; titles UTF-8, not empty), or removes both
// for none: the chapter list, the chapter tracks the audio track names
// (text tracks only; a picture track it names stays) with the reference,
// and a new chapter track whose samples the save writes as a side block
// before the movie atom that points at them (file/save.cpp). The mdats of
// earlier side blocks that nothing points at any more are given back after
// the save. Titles longer than the list holds (255 bytes) are cut there, at
// a character's boundary, in the list only. Raises with the file unchanged
// where a check fails: no movie atom, more than 255 chapters, an atom on
// the way kept as raw bytes.
void WriteChapters(M4AFile* file, M4AAtom* audioTrak, const std::vector<M4AChapterMark>& marks);

// The length of the audio of `audioTrak` in its media ticks: its media
// header's duration, with the share of the movie's fragments where it has
// them. 0 for none.
uint64_t AudioDuration(M4AFile* file, M4AAtom* audioTrak);

// `value` ticks of scale `from` in ticks of scale `to`, rounded to nearest
// (clamped to 64 bits).
uint64_t RescaleTicks(uint64_t value, uint64_t from, uint64_t to);

}  // namespace velmor

#endif
