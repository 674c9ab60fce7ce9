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
            // Mostly every chunk lies in one media atom: from the extremes of
            // the offsets and a bound of every chunk's size, only the chunks
            // that end near that atom's end need their exact size, and the
            // tables nobody changed are read as the file holds them, not
            // decoded. Where the extremes span several ranges, every chunk
            // is checked.
            uint32_t count = 0;
            uint64_t lowest = 0, highest = 0;
            if (!track->ChunkOffsetRange(&count, &lowest, &highest)) continue;
            const Range* home = nullptr;
            for (uint32_t k = 0; k < content.count && !home; ++k)
                if (content.elements[k].start <= lowest && highest <= content.elements[k].end)
                    home = &content.elements[k];
            if (home) {
                uint64_t bound = track->ChunkSizeBound();
                for (uint32_t c = 1; c <= count; ++c) {
                    uint64_t offset = track->ChunkOffset(c);
                    if (bound <= home->end - offset) continue;
                    uint64_t size = track->ChunkBytes(c);
                    if (size != 0 && size > home->end - offset) return false;
                }
                continue;
            }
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
    if (layout.trailContent && layout.trailFragment) plan.fragmented = true;  // cut off at the end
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

// ------------------------------------------------------------ side block
//
// The seam by which a save places bytes outside the movie atom that the new
// movie atom points at (a chapter track's samples, file/chapters.cpp): they
// are written and synced before the movie atom is serialised, so that the
// movie atom that becomes live never points at bytes that are not on the
// disk. A crash after PlaceSideBlock leaves the old movie atom live and the
// block as an mdat nothing points at (marked, so that the next chapter
// change gives it back) or as free space at the end (a later save cuts it).

namespace {

// Writes the block at `at`: into a free atom of exactly its size, or past
// the end (over bytes there that form no atom): under a free header first,
// synced, then only the type becomes mdat, synced. An mdat of the block's
// size already there is an earlier attempt's, which nothing points at yet.
void WriteSideBlockAt(SaveLayout& layout, M4AStream& s, const M4AFile::SideBlock& b,
                      uint64_t at) {
    uint64_t total = uint64_t(b.payload.count) + 8;
    uint8_t h[8] = {0};
    if (at + 8 <= layout.fileSize) layout.Read(at, h, 8);
    bool mdat = Get32(h) == total && std::memcmp(h + 4, "mdat", 4) == 0;
    bool fits = Get32(h) == total && std::memcmp(h + 4, "free", 4) == 0;
    if (!mdat && !fits) {
        Put32(h, uint32_t(total));
        std::memcpy(h + 4, "free", 4);
        WriteTopBytes(s, at, h, 8);
    }
    WriteTopBytes(s, at + 8, b.payload.elements, b.payload.count);
    s.Flush();
    if (!mdat) {
        SetTopType(layout, s, at, "mdat");
        s.Flush();
    }
}

void PlaceSideBlockOnce(M4AFile& file) {
    M4AFile::SideBlock& b = file.sideBlock;
    if (b.payload.count == 0 || !b.chunkOffset) return;
    uint64_t total = uint64_t(b.payload.count) + 8;
    if (total > kMax32) ThrowEmpty();
    SaveLayout layout(*file.stream);
    layout.Scan();
    if (!b.placed) {
        // A free atom of exactly the block's size (none that carries the
        // mark of a move: a movie atom's place), else past the end.
        uint64_t at = UINT64_MAX;
        for (uint32_t i = 0; i < layout.boxes.count; ++i) {
            const Box& box = layout.boxes.elements[i];
            if (!layout.Dead(i) || std::memcmp(box.type, "free", 4) != 0 || box.header != 8 ||
                box.end - box.start != total)
                continue;
            uint8_t head[8] = {0};
            if (total >= 16) layout.Read(box.start + 8, head, 8);
            if (std::memcmp(head, saveplan::kMark, 8) == 0) continue;
            at = box.start;
            break;
        }
        if (at == UINT64_MAX) {
            PrepareAppend(layout, *file.stream);
            at = layout.fileSize;
            // What lies past the block from here on is a failed attempt's.
            file.savePlan.sizeAtPlan = at + total;
        }
        b.placed = true;
        b.placedAt = at;
        b.placedRoom = 0;
    }
    // An earlier attempt chose the place: nothing else can have gone there.
    WriteSideBlockAt(layout, *file.stream, b, b.placedAt);
    // The block belongs to the file now: a failed attempt's give-back
    // (everything past the size at planning) must not cut it off.
    if (file.savePlan.sizeAtPlan < b.placedAt + total) file.savePlan.sizeAtPlan = b.placedAt + total;
    SetGuardedInteger(b.chunkOffset, b.placedAt + 8 + b.skip);
}

void PlaceSideBlock(M4AFile& file) {
    try {
        PlaceSideBlockOnce(file);
    } catch (...) {
        // Bytes of a failed write are not written by a later flush.
        file.stream->Discard();
        throw;
    }
}

// After the switch: the mdats of earlier side blocks become free space, and
// free space at the end of the file is cut off, short of the place of the
// movie atom that was live before the save: readers that began before it
// may still be reading there.
void RetireSideBlocks(M4AFile& file) {
    M4AFile::SideBlock& b = file.sideBlock;
    if (b.retire.count == 0) return;
    SaveLayout layout(*file.stream);
    layout.Scan();
    for (uint32_t i = 0; i < b.retire.count; ++i) {
        uint64_t at = b.retire.elements[i];
        for (uint32_t k = 0; k < layout.boxes.count; ++k) {
            const Box& box = layout.boxes.elements[k];
            if (box.start == at && std::memcmp(box.type, "mdat", 4) == 0 && box.header == 8) {
                SetTopType(layout, *file.stream, at, "free");
                break;
            }
        }
    }
    b.retire.count = 0;
    file.stream->Flush();
    layout.Scan();
    uint64_t live = layout.LastLiveEnd();
    if (live < file.savePlan.movieEnd) live = file.savePlan.movieEnd;
    if (!layout.trailContent && live < layout.fileSize) {
        file.stream->SetSize(live);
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

    // Bytes the new movie atom points at go first (the side block seam).
    PlaceSideBlock(*this);

    // The new movie atom, in memory first: its size decides where it goes.
    M4AStream memory(nullptr);
    // About the size of the movie atom as it was: a save changes a little.
    uint64_t expected = plan.movie->SourceEnd() - plan.movie->SourceStart() + 64 * 1024;
    if (plan.movie->SourceEnd() > plan.movie->SourceStart() && expected <= 0x7FFFFFFF)
        memory.ReserveMemory(size_t(expected));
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
    // The new movie atom is live: earlier side blocks are given back.
    if (placed) RetireSideBlocks(*this);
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
