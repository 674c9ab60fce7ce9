#include "file/chapters.h"

#include <cstring>

#include "atoms/chapter_atoms.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

namespace {

uint64_t IntegerOn(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom || !atom->LocateProperty(path, &p, &index) || !p || !p->IsInteger()) return 0;
    return p->GetValue(index);
}

// Durations from the starts: each to the next start, the last to the end
// of the audio (or nothing when the audio ends before it).
void FillDurations(std::vector<M4AChapterMark>* marks, uint64_t end) {
    for (size_t i = 0; i < marks->size(); ++i) {
        M4AChapterMark& m = (*marks)[i];
        uint64_t next = i + 1 < marks->size() ? (*marks)[i + 1].start : end;
        m.duration = next > m.start ? next - m.start : 0;
    }
}

bool ReadList(M4AFile* file, uint64_t scale, std::vector<M4AChapterMark>* out) {
    M4AAtom* atom = file->FindAtom("moov.udta.chpl");
    // A chpl the factory did not make (not where a chapter list stands) is a
    // generic atom.
    if (!atom || !atom->IsType("chpl") || atom->IsUnknownType()) return false;
    M4ATableProperty* table = static_cast<M4AChplAtom*>(atom)->Chapters();
    if (!table) return false;
    M4AProperty* starts = table->Column(0);
    M4AProperty* titles = table->Column(1);
    if (!starts || !titles || titles->GetType() != kString) return false;
    M4AStringProperty* text = static_cast<M4AStringProperty*>(titles);
    uint32_t n = table->GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        M4AChapterMark m;
        m.start = RescaleTicks(starts->GetValue(i), M4AChplAtom::kTimeScale, scale);
        const char* t = text->GetTypedValue(i);
        if (t) m.title.assign(t, text->GetTypedLength(i));
        out->push_back(std::move(m));
    }
    return !out->empty();
}

// The samples of the chapter track: their titles and their times. False
// (and nothing kept) when the tables or the bytes they point to do not add
// up; the titles together are never allowed more bytes than the file has.
bool ReadTrackSamples(M4AFile* file, M4ATrack* track, uint64_t scale,
                      std::vector<M4AChapterMark>* out) {
    if (!track->HasSampleTables()) return false;
    uint32_t trackScale = track->GetTimeScale();
    if (trackScale == 0) return false;
    uint64_t fileSize = 0;
    if (!file->stream || !file->stream->Size(&fileSize)) return false;
    uint64_t samples = track->sampleCount ? track->sampleCount->GetValue(0) : 0;
    uint64_t budget = fileSize;
    uint32_t chunks = track->GetChunkCount();
    uint64_t sample = 1;
    uint64_t remembered = file->GetPosition();
    bool ok = true;
    try {
        for (uint32_t c = 1; c <= chunks && sample <= samples; ++c) {
            uint64_t first = 0;
            uint32_t count = 0;
            track->ChunkSamples(c, &first, &count);
            if (first != sample) {
                ok = false;
                break;
            }
            uint64_t offset = track->chunkOffsets->GetValue(c - 1);
            for (uint32_t k = 0; k < count && sample <= samples; ++k, ++sample) {
                uint32_t size = track->SampleSize(sample);
                uint64_t time = 0;
                track->GetSampleTime(sample, &time, nullptr);
                // More samples than a chapter track of this file's size
                // could hold: damaged (and not worth the memory).
                if (out->size() >= fileSize / 16) {
                    ok = false;
                    break;
                }
                M4AChapterMark m;
                m.start = RescaleTicks(time, trackScale, scale);
                if (size >= 2) {
                    if (offset > fileSize || fileSize - offset < size) {
                        ok = false;
                        break;
                    }
                    uint8_t head[2];
                    file->SetPosition(offset);
                    file->ReadBytes(head, 2);
                    uint32_t length = (uint32_t(head[0]) << 8) | head[1];
                    if (length > size - 2 || length > budget) {
                        ok = false;
                        break;
                    }
                    budget -= length;
                    m.title.resize(length);
                    if (length) file->ReadBytes(&m.title[0], length);
                }
                out->push_back(std::move(m));
                offset += size;
            }
            if (!ok) break;
        }
    } catch (M4AError* e) {
        M4AError::Release(e);
        ok = false;
    }
    try {
        file->SetPosition(remembered);
    } catch (M4AError* e) {
        M4AError::Release(e);
    }
    if (!ok) out->clear();
    return !out->empty();
}

bool Agree(const std::vector<M4AChapterMark>& a, const std::vector<M4AChapterMark>& b,
           uint64_t scale) {
    if (a.size() != b.size()) return false;
    uint64_t slack = scale / 1000 ? scale / 1000 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].title != b[i].title) return false;
        uint64_t d = a[i].start > b[i].start ? a[i].start - b[i].start : b[i].start - a[i].start;
        if (d > slack) return false;
    }
    return true;
}

}  // namespace

uint64_t RescaleTicks(uint64_t value, uint64_t from, uint64_t to) {
    if (from == 0) return 0;
    if (from == to) return value;
    // Whole units and the rest apart, so that no product overflows for any
    // 32-bit scale.
    uint64_t whole = value / from, rest = value % from;
    long double exact = (long double)whole * (long double)to +
                        ((long double)rest * (long double)to) / (long double)from;
    if (exact >= 18446744073709551615.0L) return UINT64_MAX;
    return uint64_t(exact + 0.5L);
}

M4AAtom* FindChapterTrak(M4AFile* file, M4AAtom* audioTrak, uint32_t* id) {
    if (id) *id = 0;
    M4AAtom* chap = audioTrak ? audioTrak->LocateAtom("trak.tref.chap") : nullptr;
    if (!chap || chap->IsKeptRaw()) return nullptr;
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!chap->LocateProperty("chap.entries.trackId", &p, &index) || !p) return nullptr;
    uint32_t refs = p->GetCount();
    for (uint32_t r = 0; r < refs; ++r) {
        uint32_t want = uint32_t(p->GetValue(r));
        if (want == 0) continue;
        for (uint32_t i = 0; i < file->tracks.count; ++i) {
            M4ATrack* t = file->tracks.elements[i];
            if (!t || t->trackId != want || t->trakAtom == audioTrak) continue;
            if (!t->HasSampleTables()) continue;
            if (id) *id = want;
            return t->trakAtom;
        }
    }
    return nullptr;
}

M4AChapters ReadChapters(M4AFile* file, M4AAtom* audioTrak) {
    M4AChapters c;
    c.timeScale = audioTrak ? uint32_t(IntegerOn(audioTrak, "trak.mdia.mdhd.timeScale")) : 1000;
    if (c.timeScale == 0) c.timeScale = 1000;
    c.audioDuration = audioTrak ? IntegerOn(audioTrak, "trak.mdia.mdhd.duration") : 0;
    c.hasList = ReadList(file, c.timeScale, &c.list);
    M4AAtom* trak = FindChapterTrak(file, audioTrak, &c.chapterTrackId);
    if (trak) {
        for (uint32_t i = 0; i < file->tracks.count; ++i) {
            M4ATrack* t = file->tracks.elements[i];
            if (t && t->trakAtom == trak) {
                c.hasTrack = ReadTrackSamples(file, t, c.timeScale, &c.track);
                break;
            }
        }
    }
    FillDurations(&c.list, c.audioDuration);
    FillDurations(&c.track, c.audioDuration);
    c.disagree = c.hasList && c.hasTrack && !Agree(c.list, c.track, c.timeScale);
    return c;
}

}  // namespace velmor
