// Saving in place. PlanSave (run by WriteM4A) decides where the movie atom
// goes and rearranges the tree, but writes nothing, so a host that never
// closes its handle leaves the file as it was. FinishSave (run by CloseM4A)
// writes it all: the movie atom behind an empty marker mdat, either where the
// old one began (when only free space follows it) or after the last content
// of the file, a free atom over whatever is left of the old file behind the
// new content, and, for a moved movie atom, a free atom over its old bytes.
// The media data is never read or written.
#include <cstring>

#include "atoms/structure_atoms.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

namespace {

const uint64_t kMax32 = 0xFFFFFFFFu;


bool IsFreeSpace(const M4AAtom* atom) {
    return atom->IsType("free") || atom->IsType("skip");
}

uint32_t BigEndian32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
           uint32_t(b[3]);
}

}  // namespace

void M4AFile::WriteFreeOver(M4AAtom* freeAtom, uint64_t start, uint64_t end) {
    if (end < start || end - start < 8) ThrowEmpty();
    bool wide = end - start > kMax32;
    SetPosition(start);
    freeAtom->StartWrite(wide);
    // The payload is a gap: the old bytes stay where they are.
    SetPosition(end);
    freeAtom->EndWrite(wide);
}

bool M4AFile::PlanSave() {
    M4ARootAtom* root = rootAtom;
    if (!root) ThrowEmpty();
    mode = 'w';
    // Before anything moves: the atoms nobody changes are written back from
    // these bytes.
    CaptureSourceBytes();
    M4AAtom* movie = FindAtom("moov");
    SavePlan plan;

    // Bytes at the end of the file that form no atom. When they can be made
    // an atom of their real length by setting their size field (a cut-off
    // media block), they are content, and the movie atom goes after them.
    // Fewer bytes than their own header needs are a broken header with
    // nothing in it, a cut-off free atom is free space all the same, and a
    // cut-off movie atom holds no media (made whole, it would be a second
    // movie atom): these may be written over.
    bool trailingContent = false;
    uint64_t trailingLength = root->TrailingLength();
    if (trailingLength >= 8) {
        uint64_t at = root->TrailingStart();
        uint8_t header[16];
        std::memset(header, 0, sizeof(header));
        SetPosition(at);
        ReadBytes(header, trailingLength >= 16 ? 16 : 8);
        bool wide = BigEndian32(header) == 1 && trailingLength >= 16;
        uint64_t headerLength = wide ? 16 : 8;
        if (std::memcmp(header + 4, "uuid", 4) == 0) headerLength += 16;
        bool freeSpace = std::memcmp(header + 4, "free", 4) == 0 ||
                         std::memcmp(header + 4, "skip", 4) == 0 ||
                         std::memcmp(header + 4, "moov", 4) == 0;
        if (trailingLength >= headerLength && !freeSpace) {
            if (!wide && trailingLength > kMax32) ThrowEmpty();
            trailingContent = true;
            plan.patchSize = true;
            plan.patchWide = wide;
            plan.patchPosition = at;
            plan.patchLength = trailingLength;
        }
    }

    // Scan the top-level atoms from the last: free space behind the movie
    // atom is dropped from the tree; the movie atom stays in place when no
    // content follows it.
    bool movieIsLast = !trailingContent;
    M4AAtom* lastOther = nullptr;
    bool fragmentsFollow = false;
    bool found = false;
    for (uint32_t i = root->ChildCount(); i > 0; --i) {
        M4AAtom* child = root->Child(i - 1);
        if (IsFreeSpace(child)) {
            root->DetachChild(child);
            delete child;
            continue;
        }
        if (child->IsType("moov")) {
            if (child != movie) {
                status = kStatusSecondMovie;
                return false;
            }
            found = true;
            break;
        }
        if (child->IsType("moof") || child->IsType("mfra")) fragmentsFollow = true;
        if (!lastOther) {
            lastOther = child;
            movieIsLast = false;
        }
    }
    if (!found) {
        status = kStatusNoMovie;
        return false;
    }
    if (!movieIsLast && fragmentsFollow) {
        status = kStatusFragmentsFollow;
        return false;
    }

    plan.movieStart = movie->startPosition;
    plan.movieEnd = movie->endPosition;
    plan.movie = movie;
    if (movieIsLast) {
        plan.markerPosition = movie->startPosition;
    } else {
        plan.relocate = true;
        if (trailingContent) {
            plan.markerPosition = root->TrailingStart() + trailingLength;
        } else {
            plan.markerPosition = lastOther->endPosition;
            if (lastOther->sizeFieldZero) {
                // It ran to the end of the file; with the movie atom behind
                // it, it must say where it ends.
                uint64_t length = lastOther->endPosition - lastOther->startPosition;
                if (length > kMax32) ThrowEmpty();
                plan.patchSize = true;
                plan.patchWide = false;
                plan.patchPosition = lastOther->startPosition;
                plan.patchLength = length;
            }
        }
        M4AAtom* movieFree = CreateAtom(nullptr, "free");
        uint32_t k = root->IndexOfChild(movie);
        try {
            root->InsertChildAt(movieFree, k);
        } catch (...) {
            delete movieFree;
            throw;
        }
        movieFree->payloadSize = movie->payloadSize;
        plan.movieFree = movieFree;
        // Detaching made room: appending cannot fail.
        root->DetachChild(movie);
        root->AppendChild(movie);
    }

    // The marker goes immediately before the movie atom, the last child.
    plan.marker = InsertAtom(root, "mdat", root->ChildCount() - 1);
    plan.prepared = true;
    savePlan = plan;
    return true;
}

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

    // The decoder configurations get the bit rates of the tracks as they
    // are. A track whose tables do not allow the computation keeps the
    // values it had; that is no reason to lose the tags.
    for (uint32_t i = 0; i < tracks.count; ++i) {
        M4ATrack* track = tracks.elements[i];
        if (!track) continue;
        try {
            track->FinishTrack();
        } catch (M4AError* error) {
            M4AError::Release(error);
        }
    }

    // The marker mdat (8 bytes, nothing follows its header) and the movie
    // atom after it: the root's EndWrite patches the last mdat and writes
    // every child behind it, which is the movie atom alone.
    SetPosition(plan.markerPosition);
    plan.marker->StartWrite(false);
    rootAtom->EndWrite(false);

    // What is left of the old file behind the new content becomes free
    // space; a remainder too short for a header grows the file to hold one.
    uint64_t contentEnd = GetSize();
    if (contentEnd < originalSize) {
        uint64_t end = originalSize - contentEnd >= 8 ? originalSize : contentEnd + 8;
        M4AAtom* tail = CreateAtom(nullptr, "free");
        tail->SetFile(this);
        try {
            WriteFreeOver(tail, contentEnd, end);
        } catch (...) {
            delete tail;
            throw;
        }
        delete tail;
    }

    if (plan.relocate) {
        // The new movie atom is on disk before the old one is given up, so
        // that a crash in between leaves a file that still plays.
        stream->Flush();
        if (plan.patchSize) {
            if (plan.patchWide) {
                SetPosition(plan.patchPosition + 8);
                WriteUInt64(plan.patchLength);
            } else {
                SetPosition(plan.patchPosition);
                WriteUInt32(static_cast<uint32_t>(plan.patchLength));
            }
        }
        WriteFreeOver(plan.movieFree, plan.movieStart, plan.movieEnd);
    }
    // Failures of the system surface here, while the handle is still open.
    stream->Flush();
}

}  // namespace velmor
