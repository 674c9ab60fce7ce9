// Saving in place. PlanSave (run by WriteM4A) checks that the file can be
// saved and writes nothing, so a host that never closes its handle leaves the
// file as it was. FinishSave (run by CloseM4A) serialises the new movie atom
// into memory and hands it to the save executor (save_exec.h), which runs
// the plan of the save planner (save_plan.h): the new movie atom is written
// once into a place that holds nothing live, synced, switched live by one
// header write and synced again, so that the file holds one complete movie
// atom that readers find first, the old one or the new one, at every instant
// and after a power cut at any instant, and no media byte or byte of another
// atom changes. The place of the old movie atom is left to readers that
// began before the save; a later save may reuse it. Where fragments follow
// the movie atom (a moof, mfra, sidx or ssix at the top level), nothing is
// placed at or after the first of them: when the new one fits nowhere before
// it, the file is written anew instead (file/fragment_rewrite.h).
#include <cstring>

#include "atoms/structure_atoms.h"
#include "file/file.h"
#include "file/fragment_rewrite.h"
#include "file/save_exec.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

namespace {

using saveplan::Get32;
using saveplan::Get64;
using saveplan::Put32;
using saveplan::kMax32;
typedef SaveLayout::Box Box;

bool IsMovieType(const char* t) { return std::memcmp(t, "moov", 4) == 0; }

// Whether every chunk of every track whose tables can be followed lies inside
// a top-level atom that holds content (anything but the movie atom and free
// space), or inside the bytes at the end that the save makes such an atom
// (behind the size field it sets):
// a save writes only into free space, the movie atom's place and past the
// end, so a chunk reaching into any of those could be written over.
bool MediaInsideContent(M4AFile& file, const SaveLayout& layout) {
    struct Range {
        uint64_t start, end;
    };
    M4AArray<Range> content;
    for (uint32_t i = 0; i < layout.boxes.count; ++i) {
        const Box& b = layout.boxes.elements[i];
        if (layout.Dead(i) || IsMovieType(b.type)) continue;
        Range r = {b.start, b.end};
        content.Add(r);
    }
    if (layout.trailContent) {
        // Its size field is written: bytes of a chunk there (media that only
        // looks like an atom header) would be changed.
        Range r = {layout.trailStart + (layout.trailWide ? 16 : 4), layout.fileSize};
        content.Add(r);
    }
    for (uint32_t t = 0; t < file.tracks.count; ++t) {
        M4ATrack* track = file.tracks.elements[t];
        if (!track) continue;
        try {
            uint32_t chunks = track->GetChunkCount();
            uint32_t at = 0;  // the range of the last chunk: media is mostly in order
            for (uint32_t c = 1; c <= chunks; ++c) {
                if (!track->chunkOffsets) break;
                uint64_t offset = track->chunkOffsets->GetValue(c - 1);
                uint64_t size = track->GetChunkSize(c);
                if (size == 0) continue;
                bool inside = false;
                for (uint32_t k = 0; k < content.count && !inside; ++k) {
                    const Range& r = content.elements[(at + k) % content.count];
                    if (offset >= r.start && offset <= r.end && size <= r.end - offset) {
                        inside = true;
                        at = (at + k) % content.count;
                    }
                }
                if (!inside) return false;
            }
        } catch (M4AError* error) {
            // Tables that cannot be followed locate no media to protect.
            M4AError::Release(error);
        }
    }
    return true;
}

}  // namespace

bool M4AFile::MovieBeforeMedia() {
    if (!stream) return false;
    SaveLayout layout(*stream);
    layout.Scan();
    int movie = layout.Movie(0);
    return movie >= 0 && layout.boxes.elements[movie].start < layout.FirstMedia();
}

bool M4AFile::PlanSave() {
    if (!rootAtom || !stream) ThrowEmpty();
    mode = 'w';
    // Before anything moves: the atoms nobody changes are written back from
    // these bytes.
    CaptureSourceBytes();
    SavePlan plan;
    plan.movie = FindAtom("moov");
    SaveLayout layout(*stream);
    layout.Scan();
    uint32_t movies = layout.MovieCount();
    if (movies == 0 || !plan.movie) {
        status = kStatusNoMovie;
        return false;
    }
    // A second movie atom is refused unless a save left it, stopped between
    // showing the new one and hiding the old one.
    if (movies > 1 && !layout.InterruptedMove()) {
        status = kStatusSecondMovie;
        return false;
    }
    // Fragments: the movie atom stays before them, in place or in a new
    // file whose positions of media are moved (file/fragment_rewrite.h).
    uint32_t m = uint32_t(layout.Movie(0));
    plan.fragmented = false;
    for (uint32_t i = 0; i < layout.boxes.count; ++i)
        if (IsFragmentBox(layout.boxes.elements[i].type)) plan.fragmented = true;
    if (plan.fragmented && !FragmentsCanMove(*this)) return false;
    if (!MediaInsideContent(*this, layout)) {
        status = kStatusMediaOutside;
        return false;
    }
    // Every free atom is space the save may write its movie atom into: what
    // another program writes there before the close stops the save.
    for (uint32_t i = 0; i < layout.boxes.count; ++i)
        if (layout.Dead(i))
            saveGuard.AddFreeSpace(layout.boxes.elements[i].start, layout.boxes.elements[i].end);
    plan.movieStart = layout.boxes.elements[m].start;
    plan.movieEnd = layout.boxes.elements[m].end;
    plan.markerPosition = layout.EndStart();
    plan.sizeAtPlan = layout.fileSize;
    // A size field the save may set: that of an atom at the end which runs
    // to the end of the file or is cut off.
    if (layout.trailContent) {
        plan.patchSize = true;
        plan.patchPosition = layout.trailStart;
    } else {
        const Box& last = layout.boxes.elements[layout.boxes.count - 1];
        uint8_t h[16];
        layout.Read(last.start, h, 16);
        if (Get32(h) == 0 || (Get32(h) == 1 && Get64(h + 8) == 0)) {
            plan.patchSize = true;
            plan.patchPosition = last.start;
        }
    }
    plan.prepared = true;
    savePlan = plan;
    return true;
}

namespace {

// Cuts off what a failed attempt of this save wrote past the size the file
// had when the save was planned, while the movie atom readers find first
// lies before that size: those bytes hold nothing live.
void GiveBackFailedAttemptOf(M4AFile& file) {
    const M4AFile::SavePlan& plan = file.savePlan;
    SaveLayout layout(*file.stream);
    layout.Scan();
    int first = layout.Movie(0);
    if (layout.fileSize > plan.sizeAtPlan && first >= 0 &&
        layout.boxes.elements[first].end <= plan.sizeAtPlan) {
        file.stream->SetSize(plan.sizeAtPlan);
        file.stream->Flush();
    }
}

}  // namespace

void M4AFile::FinishSave() {
    const SavePlan& plan = savePlan;
    if (!plan.prepared) return;
    if (!stream) {
        // A close that failed after an earlier attempt let the stream go.
        platform::File* f = platform::Open(path, "rb+");
        if (!f) {
            status = kStatusOpenFailed;
            ThrowEmpty();
        }
        try {
            stream = new M4AStream(f);
        } catch (...) {
            platform::Close(f);
            throw;
        }
    }

    // The decoder configurations get the bit rates of the tracks whose
    // atoms changed (a tag-only save leaves the tracks and their stored
    // figures byte for byte, and reads no sample table for them). A track
    // whose tables do not allow the computation keeps the values it had;
    // that is no reason to lose the tags.
    for (uint32_t i = 0; i < tracks.count; ++i) {
        M4ATrack* track = tracks.elements[i];
        if (!track || !track->trakAtom || !track->trakAtom->IsSubtreeChanged()) continue;
        try {
            track->FinishTrack();
        } catch (M4AError* error) {
            M4AError::Release(error);
        }
    }

    // The new movie atom, in memory first: its size decides where it goes.
    M4AStream memory(nullptr);
    M4AStream* fileStream = stream;
    uint64_t keptSize = currentSize;
    stream = &memory;
    try {
        plan.movie->Write();
    } catch (...) {
        stream = fileStream;
        currentSize = keptSize;
        throw;
    }
    stream = fileStream;
    currentSize = keptSize;

    // The executor switches 8-byte headers: a movie atom copied with a
    // 16-byte one (its size needs no more than 32 bits) gets the short form.
    const uint8_t* bytes = memory.Data();
    uint64_t length = memory.MemoryLength();
    if (length >= 16 && Get32(bytes) == 1 && Get64(bytes + 8) == length &&
        length - 8 <= kMax32) {
        uint8_t header[8];
        Put32(header, uint32_t(length - 8));
        std::memcpy(header + 4, "moov", 4);
        memory.Seek(8);
        memory.Write(header, 8);
        bytes = memory.Data() + 8;
        length -= 8;
    }

    // Bytes a failed earlier attempt left in the buffer are not written.
    stream->Discard();
    bool placed = true;
    try {
        // What a failed earlier attempt of this handle wrote past the end of
        // the file, while the movie atom readers find first lies before it,
        // holds nothing live: it goes.
        GiveBackFailedAttemptOf(*this);
        placed = SaveMovieAtom(*stream, bytes, length, nullptr, plan.fragmented);
    } catch (...) {
        stream->Discard();
        // What this attempt wrote past the end goes at once: a handle that
        // is never closed again (a tool that gives up) must not leave it
        // for the next save to take for a cut-off atom.
        try {
            GiveBackFailedAttemptOf(*this);
        } catch (M4AError* error) {
            M4AError::Release(error);
        } catch (...) {
        }
        throw;
    }
    if (!placed) {
        // The new movie atom does not fit before the fragments: a new file
        // takes the old one's place, written while no handle of this save
        // is open on the old one (a file with an open handle cannot be
        // replaced on Windows).
        stream->Flush();
        if (!CloseStream()) ThrowEmpty();
        if (!RewriteFragmented(*this, bytes, length)) ThrowEmpty();
    }
}

}  // namespace velmor
