// What ReadM4A and WriteM4A both put in the host's record: which track is the
// audio track, and its duration, average bit rate and the file size.
#ifndef VELMOR_INTERFACE_STREAM_SUMMARY_H
#define VELMOR_INTERFACE_STREAM_SUMMARY_H

#include <cstdint>

#include "file/audio_summary.h"
#include "velmor.h"

namespace velmor {

class M4AFile;

// Whether a handler type is exactly the four characters `type`.
bool HandlerIs(const char* handler, const char* type);

struct AudioChoice {
    uint32_t id = 1;        // the track ID every audio query is asked with
    uint32_t position = 0;  // its entry in the file's track list, from 0
    bool found = false;     // a "soun" track; without one, the track with ID 1
};

// The audio track: the first "soun" track that its own track ID finds,
// wherever it stands (in a damaged file two tracks may share an ID, and the
// ID then finds the first of them). Without any "soun" track the track with
// ID 1 is summarised. When "soun" tracks exist but none is found by its ID,
// raises with status 13: the figures of another track are not reported as
// the audio's.
AudioChoice ChooseAudioTrack(M4AFile* file);

// Fills duration, bitrate and fileSize of the record from the track `id` (its
// fragments' share added) and returns that share.
FragmentTotals SummariseDuration(M4AFile* file, uint32_t id, velmor_info_t* info);

}  // namespace velmor

#endif
