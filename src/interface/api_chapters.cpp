// The chapters of the C++ interface: the file layer's reading of both forms
// for the audio track the summary chooses.
#include "atoms/chapter_atoms.h"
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
    // Taken before the try, since a throwing choice may leave its own status in the file.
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

// Without an audio track the file layer is still asked, with a null trak. `forms` is optional and
// reports which forms exist even when the result is empty.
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

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        uint8_t c = uint8_t(s[i]);
        // The lead byte gives the number of continuation bytes; 9 marks a byte that cannot lead.
        // E2 82 AC has extra 2: the mask 0x3F >> 2 keeps 2 of E2, and the two following bytes make
        // it 0x82, then 0x20AC.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        // C0 and C1 could only begin overlong forms of ASCII. The last test refuses a sequence cut
        // off by the end of the text, which keeps s[i + k] in range.
        if (extra == 9 || (extra == 1 && c < 0xC2) || n - i <= extra) return false;
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t b = uint8_t(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// `index` counts from 0, the message from 1.
[[noreturn]] void Refuse(size_t index, const std::string& why) {
    throw Error(Status::ReadError, "chapter " + std::to_string(index + 1) + ": " + why);
}

// Whether the file holds `wanted` in both forms already: starts equal once
// the stored ones are put in the wanted chapter's time scale.
bool AlreadyThere(const M4AChapters& now, const std::vector<Chapter>& wanted) {
    // An empty request matches only a file with neither form; one leftover form still has to be
    // removed.
    if (wanted.empty()) return !now.hasList && !now.hasTrack;
    if (!now.hasList || !now.hasTrack || now.disagree) return false;
    if (now.list.size() != wanted.size() || now.track.size() != wanted.size()) return false;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Chapter& w = wanted[i];
        if (now.track[i].title != w.title || now.list[i].title != w.title) return false;
        // Stored starts go to the wanted scale, not the reverse: 66150 at 44100 is compared as
        // 1500 at 1000. Durations are not compared, because WriteChapters ignores the caller's and
        // derives its own.
        if (RescaleTicks(now.track[i].start, now.timeScale, w.timeScale) != w.start) return false;
        if (RescaleTicks(now.list[i].start, now.timeScale, w.timeScale) != w.start) return false;
    }
    return true;
}

}  // namespace

// Every check runs before the file layer is asked to write, so a refused list leaves the chapters
// as they were. False means that both forms already held this list.
bool WriteChapters(M4AFile* file, const std::vector<Chapter>& chapters) {
    M4AAtom* audio = AudioTrak(file);
    // An empty list passes without an audio track, so chapters can be removed from such a file.
    if (!audio && !chapters.empty()) throw Error(Status::NoTrack, "the file has no audio track");
    M4AChapters now = velmor::ReadChapters(file, audio);
    if (chapters.size() > M4AChplAtom::kMaxChapters)
        throw Error(Status::ReadError, "more than 255 chapters (the chapter list holds 255)");
    std::vector<M4AChapterMark> marks;
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& c = chapters[i];
        if (c.timeScale == 0) Refuse(i, "no time scale");
        if (c.title.empty()) Refuse(i, "the title is empty");
        if (!ValidUtf8(c.title)) Refuse(i, "the title is not UTF-8");
        if (c.title.size() > 0xFFFF) Refuse(i, "the title is longer than 65535 bytes");
        M4AChapterMark m;
        // Order and end are checked on the converted start, since two different starts can fall on
        // one tick: 10 and 11 at scale 100000 are the same tick at scale 1000, and the second is
        // refused.
        m.start = RescaleTicks(c.start, c.timeScale, now.timeScale);
        m.title = c.title;
        if (!marks.empty() && m.start <= marks.back().start)
            Refuse(i, "it does not start after the chapter before it");
        // With an audio duration of 0 this refuses even a chapter that starts at 0.
        if (m.start >= now.audioDuration) Refuse(i, "it starts at or past the end of the audio");
        marks.push_back(std::move(m));
    }
    if (AlreadyThere(now, chapters)) return false;
    // Each chapter lasts until the next one starts, the last until the audio ends: starts 0, 1000
    // and 2500 in 4000 ticks give 1000, 1500 and 1500. The checks above keep the differences above
    // zero.
    for (size_t i = 0; i < marks.size(); ++i)
        marks[i].duration = (i + 1 < marks.size() ? marks[i + 1].start : now.audioDuration) -
                            marks[i].start;
    velmor::WriteChapters(file, audio, marks);
    return true;
}

}  // namespace api
}  // namespace velmor
