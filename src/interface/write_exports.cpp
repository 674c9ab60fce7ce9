// WriteM4A: opens a file for saving, takes the save lock on it, fills the
// host's record from the track with ID 1, decides where the movie atom will
// be written and records what CloseM4A compares before it writes. Nothing is
// written to the file here; CloseM4A saves.
#include "file/audio_summary.h"
#include "file/file.h"
#include "foundation/alloc.h"
#include "interface/frame.h"

namespace velmor {

namespace {

// The opening operation of WriteM4A on a new file object.
Opened PrepareSave(M4AFile* file, velmor_info_t* info) {
    file->path = DuplicateWideString(reinterpret_cast<const PathChar*>(info->path));
    file->mode = 'r';
    // A file that another save holds locked fails here with status 7, also
    // for the check-only call: a save would be refused.
    if (!file->Open("rb+", true)) return Opened::kFailed;
    if (info->fileSize != 0) {
        // Only asked whether the file opens for update: it does.
        file->status = kStatusCheckOnly;
        return Opened::kDone;
    }
    file->ReadAtomTree();
    if (file->status != kStatusNone) return Opened::kFailed;
    if (!file->CheckMovieHeader()) return Opened::kFailed;

    // The record describes the track with ID 1; a file without one fails
    // here with status 13. The whole 64-bit media duration, as ReadM4A takes
    // it: tracks longer than 2^32 ticks exist.
    uint64_t ticks = file->GetTrackInteger(1, "mdia.mdhd.duration");
    FragmentTotals fragments = GetFragmentTotals(file, 1);
    if (fragments.headerDuration)
        ticks = fragments.duration;
    else
        ticks += fragments.duration;
    info->duration = static_cast<double>(PresentedSeconds(file, 1, ticks));
    info->fileSize = static_cast<uint32_t>(file->currentSize);
    info->bitrate = file->GetStreamBitrate(1, ticks, fragments.bytes);
    info->channels = static_cast<uint16_t>(GetAudioFormat(file, 1).channels);

    if (!file->PlanSave()) return Opened::kFailed;
    if (!file->RecordSaveSource()) {
        // Changed by another program while it was being read.
        file->status = kStatusOpenFailed;
        return Opened::kFailed;
    }
    return file->status == kStatusNone ? Opened::kHandle : Opened::kFailed;
}

}  // namespace

bool WriteM4AWork(velmor_info_t* info) {
    return OpeningFrame<M4AFile>(info, OpeningKind::kWrite,
                                 [&](M4AFile* file) { return PrepareSave(file, info); });
}

}  // namespace velmor
