// Opening a file for reading (ReadM4A) and releasing a handle (CloseM4A).

#include "atoms/structure_atoms.h"
#include "file/audio_summary.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "interface/frame.h"
#include "interface/stream_summary.h"
#include "velmor/file.h"

namespace velmor {

namespace {

bool EqualIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// The codec code of a video sample entry that carries no decoder
// configuration.
uint16_t VideoCodecOfEntry(const char* type) {
    if (EqualIgnoringCase(type, "avc1")) return kVideoAvc1;
    if (EqualIgnoringCase(type, "jpeg")) return 108;  // JPEG's object type
    if (EqualIgnoringCase(type, "drms")) return kVideoDrms;
    return kVideoOther;
}

// An integer field below an atom; 0 when there is none.
uint64_t IntegerBelow(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom || !atom->LocateProperty(path, &p, &index) || !p->IsInteger()) return 0;
    return p->GetValue(index);
}

// Fills the record from the file; false when the file cannot be read.
Opened OpenForReading(M4AFile* file, velmor_info_t* info) {
    file->path = DuplicateWideString(reinterpret_cast<const PathChar*>(info->path));
    file->mode = 'r';
    if (!file->Open("rb")) return Opened::kFailed;
    file->ReadAtomTree();
    if (file->status != kStatusNone) return Opened::kFailed;
    if (!file->CheckMovieHeader()) return Opened::kFailed;

    info->videoCodec = 0;
    info->videoTrack = 0;
    info->trackCount = static_cast<uint16_t>(file->tracks.count);

    // The first "soun" track found by its own ID is the audio track
    // (ChooseAudioTrack); the first "vide" track the video track, whose codec
    // is asked of it by its own ID. Positions count every entry, hint tracks
    // included.
    AudioChoice audio = ChooseAudioTrack(file);
    uint32_t a = audio.id;
    info->audioTrack = static_cast<uint16_t>(audio.found ? audio.position + 1 : 1);
    for (uint32_t i = 0; i < file->tracks.count; ++i) {
        M4ATrack* track = file->tracks.elements[i];
        if (track && HandlerIs(track->GetHandlerType(), "vide")) {
            info->videoTrack = static_cast<uint16_t>(i + 1);
            uint16_t codec = static_cast<uint8_t>(file->GetTrackInteger(
                track->trackId, "mdia.minf.stbl.stsd.*.esds.decConfigDescr.objectTypeId"));
            if (codec == 0) {
                if (const char* entry = file->GetSampleEntryType(track->trackId))
                    codec = VideoCodecOfEntry(entry);
            }
            info->videoCodec = codec;
            break;
        }
    }

    FragmentTotals fragments = SummariseDuration(file, a, info);
    // Channels and rate from the codec's configuration where it has one.
    AudioFormat format = GetAudioFormat(file, a);
    info->channels = static_cast<uint16_t>(format.channels);
    M4AAtom* entry = FirstSampleEntry(file, a);
    info->audioObjectTypeId = 0;
    if (entry && entry->IsType("mp4a"))
        info->audioObjectTypeId = static_cast<uint8_t>(
            IntegerBelow(EntryEsds(entry), "esds.decConfigDescr.objectTypeId"));
    info->aacObjectType = file->GetAacObjectType(a);
    uint64_t peak = IntegerBelow(EntryEsds(entry), "esds.decConfigDescr.maxBitrate");
    // Without a peak in a decoder configuration, the fullest second of the
    // track's own samples.
    if ((peak + 500) / 1000 == 0) peak = GetComputedPeakBitrate(file, a);
    info->maxBitrate = static_cast<uint32_t>((peak + 500) / 1000);
    // Rates above 65535 Hz do not fit the sample entry, whose field then
    // holds 0: the media time scale is the rate of such tracks.
    uint32_t rate = format.sampleRate;
    if (rate == 0) rate = static_cast<uint32_t>(file->GetTrackInteger(a, "mdia.mdhd.timeScale"));
    info->sampleRate = rate;
    info->sampleCount = static_cast<uint32_t>(
        file->GetTrackInteger(a, "mdia.minf.stbl.stsz.sampleCount") + fragments.samples);

    return file->status == kStatusNone ? Opened::kHandle : Opened::kFailed;
}

// Whether a tag export changed the tree since it was read. The root atom was
// never read from the file and so always counts as changed itself; the tag
// exports change only what lies below it.
bool TreeChanged(const M4AAtom* root) {
    for (uint32_t i = 0; i < root->ChildCount(); ++i)
        if (root->Child(i)->IsSubtreeChanged()) return true;
    return false;
}

}  // namespace

bool ReadM4AWork(velmor_info_t* info, Issue issue) {
    return OpeningFrame<M4AFile>(info, OpeningKind::kRead, issue,
                                 [&](M4AFile* file) { return OpenForReading(file, info); });
}

bool CloseM4AWork(void* handle) {
    M4AFile* file = static_cast<M4AFile*>(handle);
    // A handle from WriteM4A whose tag sets changed nothing has nothing to
    // save: the file keeps every byte, the movie's modification time
    // included. (A close without any set saves, which also settles the
    // layout: an interrupted save's second movie atom, a media atom without
    // its size.)
    if (file->mode == 'w' && TagChangeNoted(handle) && file->rootAtom &&
        !TreeChanged(file->rootAtom)) {
        file->CloseStream();
        return true;
    }
    // An error in the close leaves the file object and its handle alive.
    file->Close();
    return true;
}

}  // namespace velmor
