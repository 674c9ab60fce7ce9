// WriteM4A: opens a file for saving, takes the save lock on it, fills the
// host's record from the audio track, decides where the movie atom will
// be written and records what CloseM4A compares before it writes. Nothing is
// written to the file here; CloseM4A saves.
#include "file/audio_summary.h"
#include "file/file.h"
#include "foundation/alloc.h"
#include "interface/frame.h"
#include "interface/stream_summary.h"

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

    // The record describes the audio track as ReadM4A finds it, by its own
    // ID wherever it stands (status 13 where no audio track is found by its
    // ID); without one, the track with ID 1.
    uint32_t a = ChooseAudioTrack(file).id;
    SummariseDuration(file, a, info);
    info->channels = static_cast<uint16_t>(GetAudioFormat(file, a).channels);

    if (!file->PlanSave()) return Opened::kFailed;
    if (!file->RecordSaveSource()) {
        // Changed by another program while it was being read.
        file->status = kStatusOpenFailed;
        return Opened::kFailed;
    }
    return file->status == kStatusNone ? Opened::kHandle : Opened::kFailed;
}

}  // namespace

bool WriteM4AWork(velmor_info_t* info, Issue issue) {
    return OpeningFrame<M4AFile>(info, OpeningKind::kWrite, issue,
                                 [&](M4AFile* file) { return PrepareSave(file, info); });
}

}  // namespace velmor
