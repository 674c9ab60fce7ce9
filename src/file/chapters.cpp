/*
 * Reads a file's chapters from the two places that can hold them, the chpl list and a text track
 * named by the audio track's tref.chap, and replaces both. ReadChapters brings both to the audio
 * track's time scale, derives durations from the starts and notes whether the two disagree.
 * WriteChapters first checks what it will touch, then removes the old list and tracks, then builds
 * new ones from the same marks. The text samples are not written to the file here: WriteTrack
 * gathers them in file->sideBlock and records there which chunk offset belongs to them. The atom
 * tree, file->tracks and file->trackIds must be kept in step throughout.
 */
#include "file/chapters.h"

#include <cstring>

#include "atoms/chapter_atoms.h"
#include "atoms/structure_atoms.h"
#include "file/audio_summary.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

namespace {

// A null atom, an absent path and a value that is no integer all give 0, so callers treat 0 as not
// known.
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
        // Starts 0, 5000 and 9000 with an end of 12000 give durations 5000, 4000 and 3000. A start
        // that is not before the next one gets 0 instead of a wrapped difference.
        uint64_t next = i + 1 < marks->size() ? (*marks)[i + 1].start : end;
        m.duration = next > m.start ? next - m.start : 0;
    }
}

// Appends the chpl entries to `out`; false means there is no usable list or it is empty.
bool ReadList(M4AFile* file, uint64_t scale, std::vector<M4AChapterMark>* out) {
    M4AAtom* atom = file->FindAtom("moov.udta.chpl");
    // A chpl the factory did not make (not where a chapter list stands) is a
    // generic atom.
    if (!atom || !atom->IsType("chpl") || atom->IsUnknownType()) return false;
    M4ATableProperty* table = static_cast<M4AChplAtom*>(atom)->Chapters();
    if (!table) return false;
    M4AProperty* starts = table->Column(0);
    M4AProperty* titles = table->Column(1);
    // The type is checked before the cast below, because the column is only known as a general
    // property.
    if (!starts || !titles || titles->GetType() != kString) return false;
    M4AStringProperty* text = static_cast<M4AStringProperty*>(titles);
    uint32_t n = table->GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        M4AChapterMark m;
        // The list has its own fixed time scale, so its starts are converted to make them
        // comparable with the track's.
        m.start = RescaleTicks(starts->GetValue(i), M4AChplAtom::kTimeScale, scale);
        const char* t = text->GetTypedValue(i);
        // A null title leaves the mark with an empty one; the chapter itself is still kept.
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
    // Samples may point at the same bytes, so bounding each title by itself would not bound their
    // sum. The budget limits the total to the size of the file.
    uint64_t budget = fileSize;
    uint32_t chunks = track->GetChunkCount();
    // Sample and chunk numbers start at 1, while rows of the offset table start at 0.
    uint64_t sample = 1;
    uint64_t remembered = file->GetPosition();
    bool ok = true;
    try {
        for (uint32_t c = 1; c <= chunks && sample <= samples; ++c) {
            uint64_t first = 0;
            uint32_t count = 0;
            track->ChunkSamples(c, &first, &count);
            // Chunks must continue exactly where the previous one stopped. A gap or an overlap
            // means that the tables contradict each other.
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
                // A sample too short for the length field has no title but still counts as a
                // chapter with its time.
                if (size >= 2) {
                    // The offset is tested before the subtraction, which would wrap for an offset
                    // past the end of the file.
                    if (offset > fileSize || fileSize - offset < size) {
                        ok = false;
                        break;
                    }
                    uint8_t head[2];
                    file->SetPosition(offset);
                    file->ReadBytes(head, 2);
                    uint32_t length = (uint32_t(head[0]) << 8) | head[1];
                    // The title may be shorter than the rest of the sample, since an atom can
                    // follow it. A sample of 19 bytes with a title of 5 leaves 12 for that atom.
                    if (length > size - 2 || length > budget) {
                        ok = false;
                        break;
                    }
                    budget -= length;
                    m.title.resize(length);
                    if (length) file->ReadBytes(&m.title[0], length);
                }
                out->push_back(std::move(m));
                // Samples of a chunk lie one after the other, so the next one begins after this
                // one's whole size and not just after its title.
                offset += size;
            }
            if (!ok) break;
        }
    } catch (M4AError* e) {
        M4AError::Release(e);
        ok = false;
    }
    // Restoring the position has its own handler, so that an error here neither escapes nor
    // discards chapters already read.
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
    // Starts rescaled from different time scales can differ by rounding, so a millisecond is
    // allowed, and at least one tick. At 44100 that is 44 ticks; at 600 the division gives 0 and 1
    // is used.
    uint64_t slack = scale / 1000 ? scale / 1000 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].title != b[i].title) return false;
        uint64_t d = a[i].start > b[i].start ? a[i].start - b[i].start : b[i].start - a[i].start;
        if (d > slack) return false;
    }
    return true;
}

}  // namespace

uint64_t AudioDuration(M4AFile* file, M4AAtom* audioTrak) {
    if (!audioTrak) return 0;
    uint64_t media = IntegerOn(audioTrak, "trak.mdia.mdhd.duration");
    // A fragmented movie's samples are mostly in its fragments: their share
    // counts, as it does for the duration the library reports.
    if (!file->FindAtom("moov.mvex")) return media;
    // The track object is looked up by its atom, because the fragment totals need an ID and the
    // caller has just the atom.
    M4ATrack* track = nullptr;
    for (uint32_t i = 0; i < file->tracks.count && !track; ++i) {
        M4ATrack* t = file->tracks.elements[i];
        if (t && t->trakAtom == audioTrak) track = t;
    }
    try {
        // Another track with the same ID first (a damaged file): its
        // fragments are not this one's.
        if (!track || file->TrackById(track->trackId) != track) return media;
        // WithFragments either adds the fragments' sum to the media duration or replaces it with
        // the total the movie states.
        return WithFragments(media, GetFragmentTotals(file, track->trackId));
    } catch (M4AError* e) {
        M4AError::Release(e);
        return media;
    }
}

uint64_t RescaleTicks(uint64_t value, uint64_t from, uint64_t to) {
    // Unknown scales are passed as 0; the result is then 0 and no division takes place.
    if (from == 0) return 0;
    if (from == to) return value;
    // Whole units and the rest apart, so that no product overflows for any
    // 32-bit scale.
    uint64_t whole = value / from, rest = value % from;
    // 66150 ticks from 44100 to 1000 are 1 whole unit and a rest of 22050, which gives 1000 + 500
    // = 1500.
    long double exact = (long double)whole * (long double)to +
                        ((long double)rest * (long double)to) / (long double)from;
    // A result too large for 64 bits is held at the maximum, since converting it would be
    // undefined. Below that, adding one half rounds to nearest.
    if (exact >= 18446744073709551615.0L) return UINT64_MAX;
    return uint64_t(exact + 0.5L);
}

M4AAtom* FindChapterTrak(M4AFile* file, M4AAtom* audioTrak, uint32_t* id) {
    // The ID is cleared first, so it is 0 on every return that finds nothing.
    if (id) *id = 0;
    M4AAtom* chap = audioTrak ? audioTrak->LocateAtom("trak.tref.chap") : nullptr;
    if (!chap || chap->IsKeptRaw()) return nullptr;
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!chap->LocateProperty("chap.entries.trackId", &p, &index) || !p) return nullptr;
    // References are tried in their stored order, and the first that leads to another track with
    // sample tables wins. The atom returned still belongs to the tree.
    uint32_t refs = p->GetCount();
    for (uint32_t r = 0; r < refs; ++r) {
        uint32_t want = uint32_t(p->GetValue(r));
        // 0 is no valid track ID; it is skipped and not matched against tracks.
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
    // A scale of 0 would make the conversions meaningless, so milliseconds stand in for it, as
    // they do when there is no audio track.
    if (c.timeScale == 0) c.timeScale = 1000;
    c.audioDuration = AudioDuration(file, audioTrak);
    c.hasList = ReadList(file, c.timeScale, &c.list);
    M4AAtom* trak = FindChapterTrak(file, audioTrak, &c.chapterTrackId);
    if (trak) {
        for (uint32_t i = 0; i < file->tracks.count; ++i) {
            M4ATrack* t = file->tracks.elements[i];
            // Matching by atom and not by ID finds the very track that was chosen, even if two
            // tracks share an ID.
            if (t && t->trakAtom == trak) {
                c.hasTrack = ReadTrackSamples(file, t, c.timeScale, &c.track);
                break;
            }
        }
    }
    // Both lists are filled after reading because a duration needs the following start, and the
    // last one the end of the audio.
    FillDurations(&c.list, c.audioDuration);
    FillDurations(&c.track, c.audioDuration);
    // Disagreement is reported just when both sources gave chapters; a single source has nothing
    // to be compared with.
    c.disagree = c.hasList && c.hasTrack && !Agree(c.list, c.track, c.timeScale);
    return c;
}

}  // namespace velmor

// ------------------------------------------------------------ writing

namespace velmor {

// Stands at the start of each chapter block and is how CollectUnusedBlocks later recognises it.
// That function compares exactly 8 bytes, so the length must change in both places, and with
// another value blocks already in files would no longer be found.
const uint8_t kChapterBlockMark[8] = {'v', 'l', 'm', 'r', 'c', 'h', 'a', 'p'};

namespace {

// The media header of a chapter text track and its sample entry, as
// QuickTime players expect them: gmhd holding gmin and a text atom, and a
// 'text' entry with a font table (ftab) naming font 1.
const uint8_t kGmhdPayload[] = {
    0x00, 0x00, 0x00, 0x18, 'g',  'm',  'i',  'n',  0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
    0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c,
    't',  'e',  'x',  't',  0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
const uint8_t kTextEntryPayload[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0d, 'f',  't',  'a',  'b',  0x00, 0x01, 0x00, 0x01, 0x00};
// After each title: an encd atom saying that the text is UTF-8.
const uint8_t kEncd[12] = {0x00, 0x00, 0x00, 0x0c, 'e', 'n', 'c', 'd', 0x00, 0x00, 0x01, 0x00};

// Decides which referenced tracks RemoveChapterTracks may delete. A track without a readable
// handler does not count as text and is kept.
bool HandlerIsText(M4AAtom* trak) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!trak->LocateProperty("trak.mdia.hdlr.handlerType", &p, &index) || !p ||
        p->GetType() != kString)
        return false;
    const char* h = static_cast<M4AStringProperty*>(p)->GetTypedValue(index);
    return h && (std::strcmp(h, "text") == 0 || std::strcmp(h, "sbtl") == 0);
}

void SetOn(M4AAtom* atom, const char* path, uint64_t value) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    // A path that does not resolve is an error here, unlike in IntegerOn, because a field silently
    // left unset would give an inconsistent track.
    if (!atom->LocateProperty(path, &p, &index) || !p) ThrowEmpty();
    SetGuardedInteger(p, value);
}

// Gives the named table or throws, so callers can use the result without a test.
M4ATableProperty* TableOn(M4AAtom* atom, const char* name) {
    M4AProperty* p = atom->FindPropertyByName(name);
    if (!p || p->GetType() != kTable) ThrowEmpty();
    return static_cast<M4ATableProperty*>(p);
}

// Detaches the atom before deleting it, so that the parent keeps no pointer to it, and marks the
// parent as changed. The caller's pointer is dead afterwards.
void Destroy(M4AAtom* atom) {
    M4AAtom* parent = atom->GetParent();
    if (parent) {
        parent->DetachChild(atom);
        parent->MarkChanged();
    }
    delete atom;
}

// Forgets the track object of a trak about to go.
void DropTrack(M4AFile* file, M4AAtom* trak) {
    for (uint32_t i = 0; i < file->tracks.count; ++i) {
        M4ATrack* t = file->tracks.elements[i];
        if (t && t->trakAtom == trak) {
            delete t;
            // The slot is emptied and not removed, because tracks and trackIds are matched by
            // index. Loops over the tracks therefore have to test for null.
            file->tracks.elements[i] = nullptr;
            if (i < file->trackIds.count) file->trackIds.elements[i] = 0;
        }
    }
}

// Gives 0 when the track header cannot be read.
uint32_t TrackIdOf(M4AAtom* trak) { return uint32_t(IntegerOn(trak, "trak.tkhd.trackId")); }

// Removes the text tracks that `chap` names, and their ids from it.
void RemoveChapterTracks(M4AFile* file, M4AAtom* moov, M4AAtom* chap) {
    M4AProperty* ids = nullptr;
    uint32_t index = 0;
    if (!chap->LocateProperty("chap.entries.trackId", &ids, &index) || !ids) return;
    M4AArray<uint32_t> kept;
    for (uint32_t r = 0; r < ids->GetCount(); ++r) {
        uint32_t id = uint32_t(ids->GetValue(r));
        M4AAtom* found = nullptr;
        for (uint32_t c = 0; c < moov->ChildCount() && !found; ++c) {
            M4AAtom* trak = moov->Child(c);
            // The chap atom sits in a tref inside the audio trak, so its grandparent is the audio
            // track itself, which must not be removed even if the reference names it.
            if (trak->IsType("trak") && trak != chap->GetParent()->GetParent() &&
                TrackIdOf(trak) == id && HandlerIsText(trak))
                found = trak;
        }
        if (!found) {
            // References to tracks that do not exist or are not text stay in the list.
            kept.Add(id);
            continue;
        }
        // The side block points into the offset table of the track it was made for. That pointer
        // must be dropped before the track is destroyed, and the payload waiting for it goes too.
        if (file->sideBlock.chunkOffset) {
            // The new chapter track of an earlier change on this handle.
            M4AProperty* offsets = nullptr;
            uint32_t i = 0;
            if (found->LocateProperty("trak.mdia.minf.stbl.stco.entries.chunkOffset", &offsets,
                                      &i) &&
                offsets == file->sideBlock.chunkOffset) {
                file->sideBlock.chunkOffset = nullptr;
                file->sideBlock.payload.count = 0;
            }
        }
        // The track object goes first, while the atom it refers to still exists.
        DropTrack(file, found);
        Destroy(found);
    }
    // The kept IDs are moved up to close the gaps: 2, 5 and 7 with 5 removed become 2 and 7.
    M4ATableProperty* entries = TableOn(chap, "entries");
    entries->SetRowCount(kept.count);
    for (uint32_t r = 0; r < kept.count; ++r) entries->Column(0)->SetValue(kept.elements[r], r);
    chap->MarkChanged();
}

// The mdats a chapter change wrote earlier (marked) that no chunk of any
// track points into.
void CollectUnusedBlocks(M4AFile* file, M4AArray<uint64_t>* out) {
    M4AAtom* root = file->rootAtom;
    uint64_t remembered = file->GetPosition();
    for (uint32_t i = 0; root && i < root->ChildCount(); ++i) {
        M4AAtom* a = root->Child(i);
        // A marked block has an ordinary 8-byte atom header and at least room for the mark. The
        // size test also makes sure that the 8 bytes read below belong to this atom.
        if (!a->IsType("mdat") || a->headerSize != 8 || a->payloadSize < 8) continue;
        uint64_t from = a->startPosition + 8, to = a->endPosition;
        uint8_t head[8];
        file->SetPosition(from);
        file->ReadBytes(head, 8);
        if (std::memcmp(head, kChapterBlockMark, 8) != 0) continue;
        bool used = false;
        // Every remaining track is asked, not just chapter tracks, since a block may go only when
        // no chunk starts in it. Removed tracks must be out of the list by now, or their offsets
        // would still count as use.
        for (uint32_t t = 0; t < file->tracks.count && !used; ++t) {
            M4ATrack* track = file->tracks.elements[t];
            if (!track || !track->HasSampleTables()) continue;
            uint32_t chunks = track->GetChunkCount();
            for (uint32_t c = 0; c < chunks && !used; ++c) {
                uint64_t o = track->chunkOffsets->GetValue(c);
                // The end position is the first byte after the atom, so an offset equal to it lies
                // outside.
                used = o >= from && o < to;
            }
        }
        // The caller's list may already hold this position from an earlier call or from a block
        // just retired, and it must not appear twice.
        bool listed = false;
        for (uint32_t k = 0; k < out->count; ++k) listed = listed || out->elements[k] == a->startPosition;
        if (!used && !listed) out->Add(a->startPosition);
    }
    file->SetPosition(remembered);
}

// The longest start of `title` of at most `limit` bytes that ends on a
// character boundary.
uint32_t CutAtCharacter(const std::string& title, uint32_t limit) {
    if (title.size() <= limit) return uint32_t(title.size());
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back until it
    // stands before a first byte. In the bytes 61 62 C3 A9 with limit 3, position 3 holds A9, so
    // the result is 2. Comparing the size first keeps the index inside the title.
    uint32_t n = limit;
    while (n > 0 && (uint8_t(title[n]) & 0xC0) == 0x80) --n;
    return n;
}

void WriteList(M4AFile* file, M4AAtom* moov, const std::vector<M4AChapterMark>& marks,
               uint64_t scale) {
    // WriteChapters may have removed an emptied udta together with the old list, so the path is
    // created again where needed.
    M4AAtom* udta = file->AddAtomPath(moov, "udta");
    M4AAtom* chpl = file->AppendAtom(udta, "chpl");
    M4ATableProperty* table = static_cast<M4AChplAtom*>(chpl)->Chapters();
    if (!table) ThrowEmpty();
    table->SetRowCount(uint32_t(marks.size()));
    M4AStringProperty* titles = static_cast<M4AStringProperty*>(table->Column(1));
    for (uint32_t i = 0; i < marks.size(); ++i) {
        // The reverse of the conversion in ReadList: from the audio's scale to the list's fixed
        // one.
        table->Column(0)->SetValue(RescaleTicks(marks[i].start, scale, M4AChplAtom::kTimeScale), i);
        const std::string& t = marks[i].title;
        titles->SetTypedBytes(t.data(), CutAtCharacter(t, M4AChplAtom::kMaxTitle), i);
    }
}

// For 32-bit fields: a value that does not fit becomes the largest one instead of losing its high
// bits.
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

void WriteTrack(M4AFile* file, M4AAtom* moov, M4AAtom* audioTrak,
                const std::vector<M4AChapterMark>& marks, uint32_t scale, uint64_t audioDuration) {
    // A track ID no track has, and the next one for the movie header.
    uint64_t next = IntegerOn(moov, "moov.mvhd.nextTrackId");
    // The highest ID in use is found from the atoms, because the movie header's next ID may be
    // stale.
    uint32_t last = 0;
    for (uint32_t c = 0; c < moov->ChildCount(); ++c)
        if (moov->Child(c)->IsType("trak") && TrackIdOf(moov->Child(c)) > last)
            last = TrackIdOf(moov->Child(c));
    // The header's value is used if it is above all existing IDs. With tracks 1 and 2, a stated 2
    // is replaced by 3 while a stated 7 is kept.
    if (next <= last || next >= 0xFFFFFFFFu) next = uint64_t(last) + 1;
    // The ID must leave room for its successor, which is stored as the next track ID in a 32-bit
    // field.
    if (next >= 0xFFFFFFFFu) ThrowEmpty();
    uint32_t id = uint32_t(next);

    // The samples: a 16-bit length, the title, the encd atom.
    M4AArray<uint8_t>& block = file->sideBlock.payload;
    // The payload is started afresh, so samples of an earlier change on the same handle do not end
    // up in front of these.
    block.count = 0;
    for (uint8_t b : kChapterBlockMark) block.Add(b);
    M4AArray<uint32_t> sizes;
    for (const M4AChapterMark& m : marks) {
        // The length field has 16 bits, so a longer title is cut at a character boundary.
        uint32_t n = CutAtCharacter(m.title, 0xFFFF);
        block.Add(uint8_t(n >> 8));
        block.Add(uint8_t(n));
        for (uint32_t i = 0; i < n; ++i) block.Add(uint8_t(m.title[i]));
        for (uint8_t b : kEncd) block.Add(b);
        // The size covers all three parts: a title of 5 bytes makes a sample of 2 + 5 + 12 = 19.
        sizes.Add(n + 2 + uint32_t(sizeof(kEncd)));
    }

    // The new trak goes right after the last existing one, or to the front when there is none.
    uint32_t index = 0;
    for (uint32_t c = 0; c < moov->ChildCount(); ++c)
        if (moov->Child(c)->IsType("trak")) index = c + 1;
    M4AAtom* trak = file->InsertAtom(moov, "trak", index);
    // The lookups from here on rely on InsertAtom having given the new trak its child atoms; where
    // one is not found the function throws.
    M4AAtom* tkhd = trak->LocateAtom("trak.tkhd");
    if (!tkhd) ThrowEmpty();
    tkhd->SetFlags(2);  // in the movie, not enabled: players do not play it
    SetOn(trak, "trak.tkhd.trackId", id);
    // The movie's creation time rather than the clock: the same chapters
    // make the same track.
    uint64_t created = IntegerOn(moov, "moov.mvhd.creationTime");
    for (const char* path : {"trak.tkhd.creationTime", "trak.tkhd.modificationTime",
                             "trak.mdia.mdhd.creationTime", "trak.mdia.mdhd.modificationTime"})
        SetOn(trak, path, Clamp32(created));
    uint64_t movieScale = IntegerOn(moov, "moov.mvhd.timeScale");
    // The track header counts in the movie's time scale and the media header in the media's own,
    // so the same duration is stored in two units.
    SetOn(trak, "trak.tkhd.duration", Clamp32(RescaleTicks(audioDuration, scale, movieScale)));
    SetOn(trak, "trak.mdia.mdhd.timeScale", scale);
    SetOn(trak, "trak.mdia.mdhd.duration", Clamp32(audioDuration));
    // The code packs three letters of 5 bits each: u = 21, n = 14 and d = 4 give 21 * 1024 + 14 *
    // 32 + 4 = 0x55C4.
    SetOn(trak, "trak.mdia.mdhd.language", 0x55C4);  // "und"
    M4AProperty* handler = nullptr;
    uint32_t at = 0;
    if (!trak->LocateProperty("trak.mdia.hdlr.handlerType", &handler, &at)) ThrowEmpty();
    if (handler->GetType() != kString) ThrowEmpty();
    // HandlerIsText looks for this value, so a later change can recognise the track as one it may
    // remove.
    static_cast<M4AStringProperty*>(handler)->SetTypedValue("text", at);
    M4AProperty* name = nullptr;
    if (trak->LocateProperty("trak.mdia.hdlr.name", &name, &at) && name->GetType() == kString)
        static_cast<M4AStringProperty*>(name)->SetTypedValue("Chapters", at);

    M4AAtom* minf = trak->LocateAtom("trak.mdia.minf");
    if (!minf) ThrowEmpty();
    file->InsertAtom(minf, "gmhd", 0)->SetRawPayload(kGmhdPayload, sizeof(kGmhdPayload));
    M4AAtom* dref = trak->LocateAtom("trak.mdia.minf.dinf.dref");
    if (!dref) ThrowEmpty();
    file->AppendAtom(dref, "url ");
    // The count is a field of its own, set here to match the one child just appended; the same
    // holds for stsd below.
    SetOn(dref, "dref.entryCount", 1);
    M4AAtom* stsd = trak->LocateAtom("trak.mdia.minf.stbl.stsd");
    if (!stsd) ThrowEmpty();
    file->AppendAtom(stsd, "text")->SetRawPayload(kTextEntryPayload, sizeof(kTextEntryPayload));
    SetOn(stsd, "stsd.entryCount", 1);

    M4AAtom* stts = trak->LocateAtom("trak.mdia.minf.stbl.stts");
    M4AAtom* stsz = trak->LocateAtom("trak.mdia.minf.stbl.stsz");
    M4AAtom* stsc = trak->LocateAtom("trak.mdia.minf.stbl.stsc");
    M4AAtom* stco = trak->LocateAtom("trak.mdia.minf.stbl.stco");
    if (!stts || !stsz || !stsc || !stco) ThrowEmpty();
    uint32_t n = uint32_t(marks.size());
    // One row per chapter with a count of 1, since chapters seldom share a duration. Rows here,
    // rows in stsz and marks must be equal in number and order.
    M4ATableProperty* times = TableOn(stts, "entries");
    times->SetRowCount(n);
    for (uint32_t i = 0; i < n; ++i) {
        times->Column(0)->SetValue(1, i);
        times->Column(1)->SetValue(Clamp32(marks[i].duration), i);
    }
    M4ATableProperty* lengths = TableOn(stsz, "entries");
    lengths->SetRowCount(n);
    for (uint32_t i = 0; i < n; ++i) lengths->Column(0)->SetValue(sizes.elements[i], i);
    // A single run says that chunk 1 holds all n samples. This matches the block, where they lie
    // back to back.
    M4ATableProperty* runs = TableOn(stsc, "entries");
    runs->SetRowCount(1);
    runs->Column(0)->SetValue(1, 0);
    runs->Column(1)->SetValue(n, 0);
    runs->Column(2)->SetValue(1, 0);
    if (runs->Column(3)) runs->Column(3)->SetValue(1, 0);
    M4ATableProperty* offsets = TableOn(stco, "entries");
    offsets->SetRowCount(1);
    // The offset is not known yet, because the block has no place in the file. The side block
    // remembers which column needs it, and that the samples begin 8 bytes in, after the mark.
    file->sideBlock.chunkOffset = offsets->Column(0);
    file->sideBlock.skip = sizeof(kChapterBlockMark);

    // The audio track names it: tref.chap, tref before the media.
    M4AAtom* tref = audioTrak->LocateAtom("trak.tref");
    if (!tref) {
        // If there is no media atom the tref goes to the end.
        uint32_t before = audioTrak->ChildCount();
        for (uint32_t c = 0; c < audioTrak->ChildCount(); ++c)
            if (audioTrak->Child(c)->IsType("mdia")) {
                before = c;
                break;
            }
        tref = file->InsertAtom(audioTrak, "tref", before);
    }
    M4AAtom* chap = tref->LocateAtom("tref.chap");
    if (!chap) chap = file->AppendAtom(tref, "chap");
    M4ATableProperty* refs = TableOn(chap, "entries");
    // The reference is appended, so those that RemoveChapterTracks kept remain in front of it.
    uint32_t row = refs->GetCount();
    refs->SetRowCount(row + 1);
    refs->Column(0)->SetValue(id, row);
    chap->MarkChanged();
    SetOn(moov, "moov.mvhd.nextTrackId", uint64_t(id) + 1);

    // The track object is made last, when the trak has its tables. Until the list has accepted it,
    // it belongs to this function and is deleted if adding throws.
    M4ATrack* track = new M4ATrack(file, trak);
    try {
        file->tracks.Add(track);
    } catch (...) {
        delete track;
        throw;
    }
    // Added right after the track, which keeps both lists at the same index.
    file->trackIds.Add(id);
}

}  // namespace

// Replaces whatever chapters the file has with `marks`; an empty vector just removes them, and
// then no audio track is needed. Invalid input or an unsuitable tree throws.
void WriteChapters(M4AFile* file, M4AAtom* audioTrak, const std::vector<M4AChapterMark>& marks) {
    M4AAtom* moov = file->FindAtom("moov");
    if (!moov || moov->IsKeptRaw()) ThrowEmpty();
    if (marks.size() > M4AChplAtom::kMaxChapters) ThrowEmpty();
    if (!marks.empty() && !audioTrak) ThrowEmpty();
    uint32_t scale = audioTrak ? uint32_t(IntegerOn(audioTrak, "trak.mdia.mdhd.timeScale")) : 0;
    // Taken before anything is removed, while the tracks and atoms are still as they were read.
    uint64_t audioDuration = AudioDuration(file, audioTrak);
    if (!marks.empty() && scale == 0) ThrowEmpty();
    // Every atom on the way must be one whose children a save writes.
    M4AAtom* udta = moov->LocateAtom("moov.udta");
    if (udta && (udta->IsKeptRaw() || udta->IsUnknownType())) ThrowEmpty();
    if (audioTrak && audioTrak->IsKeptRaw()) ThrowEmpty();
    // What the change writes into must be whole before anything changes, so
    // that a refusal leaves the tree as it was.
    M4AAtom* mvhd = moov->LocateAtom("moov.mvhd");
    if (!marks.empty() && (!mvhd || mvhd->IsKeptRaw())) ThrowEmpty();
    M4AAtom* oldTref = audioTrak ? audioTrak->LocateAtom("trak.tref") : nullptr;
    if (oldTref && (oldTref->IsKeptRaw() || oldTref->IsUnknownType())) ThrowEmpty();
    M4AAtom* oldChap = oldTref ? oldTref->LocateAtom("tref.chap") : nullptr;
    if (oldChap && (oldChap->IsKeptRaw() || oldChap->IsUnknownType())) ThrowEmpty();

    // The list.
    M4AAtom* chpl = file->FindAtom("moov.udta.chpl");
    if (chpl) {
        Destroy(chpl);
        // An emptied udta goes as well, unless bytes trail its children; those would be lost with
        // it.
        if (udta && udta->ChildCount() == 0 && udta->TrailingSize() == 0) Destroy(udta);
    }
    // The chapter tracks and the reference.
    M4AAtom* chap = oldChap;
    if (chap) {
        RemoveChapterTracks(file, moov, chap);
        // The parent is fetched before chap can be destroyed, since afterwards it could not be
        // reached through it.
        M4AAtom* tref = chap->GetParent();
        // With references left over, chap stays and so does its tref; otherwise both go if nothing
        // else is in them.
        if (TableOn(chap, "entries")->GetCount() == 0) Destroy(chap);
        if (tref->ChildCount() == 0 && tref->TrailingSize() == 0) Destroy(tref);
    }
    if (file->sideBlock.placed && !file->sideBlock.chunkOffset) {
        // A block an earlier attempt of this handle placed: nothing needs it.
        file->sideBlock.retire.Add(file->sideBlock.placedAt);
        file->sideBlock.placed = false;
    }
    if (!marks.empty()) {
        WriteList(file, moov, marks, scale);
        WriteTrack(file, moov, audioTrak, marks, scale, audioDuration);
        // The payload is new and has not been placed, whatever was true of the one before.
        file->sideBlock.placed = false;
    }
    // Runs last because it judges by the tracks that remain: a block whose chapter track was
    // removed above is unused only from that point on.
    CollectUnusedBlocks(file, &file->sideBlock.retire);
}

}  // namespace velmor
