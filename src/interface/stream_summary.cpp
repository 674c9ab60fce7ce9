// The audio track of the host's record and its duration and bit rate.
#include "interface/stream_summary.h"

#include <cstring>

#include "file/audio_summary.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

bool HandlerIs(const char* handler, const char* type) {
    return handler && std::strlen(handler) == 4 && std::memcmp(handler, type, 4) == 0;
}

AudioChoice ChooseAudioTrack(M4AFile* file) {
    AudioChoice choice;
    bool anyAudio = false;
    for (uint32_t i = 0; i < file->tracks.count; ++i) {
        M4ATrack* track = file->tracks.elements[i];
        if (!track) continue;
        if (!HandlerIs(track->GetHandlerType(), "soun")) continue;
        anyAudio = true;
        // The ID must find this very track: its entry and its trak.
        if (track->trackId == 0 || file->TrackById(track->trackId) != track) continue;
        if (file->FindAtom(file->TrackPath(track->trackId, nullptr)) != track->trakAtom) continue;
        choice.id = track->trackId;
        choice.position = i;
        choice.found = true;
        return choice;
    }
    if (anyAudio) {
        file->status = kStatusNoSuchTrack;
        ThrowEmpty();
    }
    return choice;
}

FragmentTotals SummariseDuration(M4AFile* file, uint32_t id, velmor_info_t* info) {
    // The whole 64-bit media duration: tracks longer than 2^32 ticks exist.
    // A fragmented movie adds its fragments (or says their total in
    // mvex.mehd).
    uint64_t media = file->GetTrackInteger(id, "mdia.mdhd.duration");
    FragmentTotals fragments = GetFragmentTotals(file, id);
    uint64_t ticks = WithFragments(media, fragments);
    // The whole seconds of the presented duration: the edit list applied.
    info->duration = static_cast<double>(PresentedSeconds(file, id, ticks));
    info->bitrate = file->GetStreamBitrate(id, ticks, fragments.bytes);
    info->fileSize = static_cast<uint32_t>(file->currentSize);
    return fragments;
}

}  // namespace velmor
