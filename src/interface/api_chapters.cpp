// The chapters of the C++ interface: the file layer's reading of both forms
// for the audio track the summary chooses.
#include "file/chapters.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/error.h"
#include "interface/api_internal.h"
#include "interface/stream_summary.h"

namespace velmor {
namespace api {

namespace {

// The audio track's trak, or null when the file has no "soun" track (or
// none its ID finds).
M4AAtom* AudioTrak(M4AFile* file) {
    AudioChoice audio;
    uint16_t status = file->status;
    try {
        audio = ChooseAudioTrack(file);
    } catch (M4AError* e) {
        M4AError::Release(e);
        file->status = status;  // a question, not a failure of the handle
        return nullptr;
    }
    if (!audio.found || audio.position >= file->tracks.count) return nullptr;
    M4ATrack* t = file->tracks.elements[audio.position];
    return t ? t->trakAtom : nullptr;
}

}  // namespace

std::vector<Chapter> ReadChapters(M4AFile* file, ChapterForms* forms) {
    M4AChapters read = velmor::ReadChapters(file, AudioTrak(file));
    if (forms) {
        forms->list = read.hasList;
        forms->track = read.hasTrack;
        forms->disagree = read.disagree;
    }
    std::vector<Chapter> out;
    for (const M4AChapterMark& m : read.Chosen()) {
        Chapter c;
        c.start = m.start;
        c.duration = m.duration;
        c.timeScale = read.timeScale;
        c.title = m.title;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace api
}  // namespace velmor
