#include "file/file.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "atoms/structure_atoms.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/path.h"

namespace velmor {

namespace {

// The length test rejects longer text that merely starts with the type, and ensures memcmp has
// four bytes to read.
bool SameFourCharacters(const char* text, const char* type) {
    return text && std::strlen(text) == 4 && std::memcmp(text, type, 4) == 0;
}

}  // namespace

// ------------------------------------------------------------------ lifetime

M4AFile::M4AFile() { trackPathBuffer_[0] = 0; }

M4AFile::~M4AFile() {
    // The exports close the stream first; a file object destroyed with its
    // stream still open must not lose the stream's memory.
    if (stream) {
        stream->Close();
        delete stream;
        stream = nullptr;
    }
    ReleaseSaveLock();
    Free(path);
    path = nullptr;
    delete rootAtom;
    rootAtom = nullptr;
    delete sourceBytes;
    sourceBytes = nullptr;
    capturedBytes = nullptr;
    for (uint32_t i = 0; i < tracks.count; ++i) delete tracks.elements[i];
    tracks.count = 0;
}

// The stream is gone after this call even when closing failed, so the failure is reported once and
// a second call returns true.
bool M4AFile::CloseStream() {
    if (!stream) return true;
    bool ok = stream->Close();
    delete stream;
    stream = nullptr;
    return ok;
}

bool M4AFile::Open(const char* openMode, bool lockForSaving) {
    // A second Open on a live stream is refused, as it would overwrite the pointer to the first
    // one.
    if (stream || !path) {
        status = kStatusOpenFailed;
        return false;
    }
    platform::File* f = platform::Open(path, openMode);
    if (!f || (lockForSaving && !TakeSaveLock(f))) {
        if (f) platform::Close(f);
        status = kStatusOpenFailed;
        return false;
    }
    try {
        // Until the stream exists the handle belongs to this function, so a throwing constructor
        // must not leave it open.
        stream = new M4AStream(f);
    } catch (...) {
        platform::Close(f);
        throw;
    }
    // The branch follows the object's own mode, not the openMode argument given to the platform.
    if (mode == 'r') {
        // The whole 64-bit size, so that files of 2 GiB and more read too.
        uint64_t size = 0;
        if (!stream->Size(&size)) {
            // The stream stays open on this path; CloseStream or the destructor releases it.
            status = kStatusNoSize;
            return false;
        }
        originalSize = size;
        currentSize = size;
    } else {
        originalSize = 0;
        currentSize = 0;
    }
    return true;
}

// Expects status to be clear on entry, since a status left by an earlier step stops the reading
// after the root is set up. The root stays in place after a failure, so a second call reports
// kStatusRootPresent.
void M4AFile::ReadAtomTree() {
    SetPosition(0);
    if (rootAtom) {
        status = kStatusRootPresent;
        return;
    }
    M4AAtom* root = CreateAtom(this, nullptr);
    if (!root) {
        status = kStatusRootNotCreated;
        return;
    }
    rootAtom = static_cast<M4ARootAtom*>(root);
    rootAtom->SetFile(this);
    // The root has no header of its own: its payload is the whole file, from 0 to the file size.
    rootAtom->startPosition = 0;
    rootAtom->endPosition = GetSize();
    rootAtom->payloadSize = rootAtom->endPosition;
    if (status != kStatusNone) return;
    rootAtom->Read();
    if (status != kStatusNone) return;
    CollectTracks();
    // What the reading itself settled (counts made to agree with the
    // children, rows sized) is no change: only what comes after is.
    rootAtom->ForgetChanges();
}

void M4AFile::CaptureSourceBytes() {
    if (sourceBytes || !rootAtom) return;
    sourceBytes = new M4ASourceBytes();
    for (uint32_t i = 0; i < rootAtom->ChildCount(); ++i) {
        M4AAtom* child = rootAtom->Child(i);
        if (child->IsType("mdat") || child->IsType("free") || child->IsType("skip") ||
            !child->HasSource())
            continue;
        // A range that cannot be kept leaves its atom written field by field,
        // and its deferred rows and payloads read now, while the file still
        // holds them.
        if (!sourceBytes->Capture(this, child->SourceStart(),
                                  child->SourceEnd() - child->SourceStart()))
            child->LoadDeferredValues();
    }
    rootAtom->SetSourceBytes(sourceBytes);
    // Tables whose rows were left undecoded decode them from these bytes.
    capturedBytes = sourceBytes;
}

// trackIds gets one entry per trak, so its index is the i of "moov.trak[i]"; tracks may hold
// fewer. With traks of ID 1, one lacking a handler, and ID 3, trackIds is 1, 0, 3 while tracks
// holds 1 and 3: ID 3 is trak 2 but track position 1. The two positions must not be mixed.
void M4AFile::CollectTracks() {
    // "moov.trak[i]" for i = 0, 1, 2 ... names the trak children of the first
    // moov in order; walking those children once finds the same atoms without
    // searching the list again for every index.
    M4AAtom* moov = rootAtom ? rootAtom->LocateAtom("moov") : nullptr;
    uint32_t found = 0;
    uint32_t children = moov ? moov->ChildCount() : 0;
    for (uint32_t c = 0; c < children; ++c) {
        M4AAtom* trak = moov->Child(c);
        if (!trak->MatchesType("trak")) continue;
        ++found;

        M4AProperty* id = nullptr;
        M4AProperty* handler = nullptr;
        uint32_t index = 0;
        bool hasId = trak->LocateProperty("trak.tkhd.trackId", &id, &index) &&
                     id->IsInteger();
        index = 0;
        bool hasHandler =
            trak->LocateProperty("trak.mdia.hdlr.handlerType", &handler, &index) &&
            handler->GetType() == kString;
        if (!hasId || !hasHandler) {
            // The 0 keeps the later indexes in step with the trak order; TrakPositionById refuses
            // ID 0, so it cannot be found by mistake.
            trackIds.Add(0);
            continue;
        }
        uint32_t trackId = static_cast<uint32_t>(id->GetValue(0));
        trackIds.Add(trackId);
        const char* type = static_cast<M4AStringProperty*>(handler)->GetTypedValue(0);
        if (SameFourCharacters(type, "hint")) {
            // A hint track takes up a position but has no track object; lookups by ID pass over
            // the null.
            tracks.Add(nullptr);
            continue;
        }
        M4ATrack* track = nullptr;
        try {
            track = new M4ATrack(this, trak);
        } catch (M4AError* e) {
            // One bad track does not end the walk. Its ID is already listed, so paths to its atoms
            // still resolve, while TrackPositionById does not find it.
            M4AError::Release(e);
            status = kStatusTrackFailed;
            continue;
        }
        try {
            tracks.Add(track);
        } catch (...) {
            // The list owns the track only once Add has succeeded.
            delete track;
            throw;
        }
        // The first such track wins; later ones leave the ID alone.
        if (SameFourCharacters(type, "odsm") && odsmTrackId == 0) odsmTrackId = trackId;
    }
    // Counts every trak child, including those that could not be used.
    if (found == 0) status = kStatusNoTrack;
}

// Caches pointers to properties that belong to the tree, so they must not outlive it. The check
// stops at the first missing or non-integer field, clears that pointer and leaves the ones after
// it as they were.
bool M4AFile::CheckMovieHeader() {
    struct Field {
        const char* path;
        M4AProperty** into;
        uint16_t status;
    } const fields[] = {
        {"moov.mvhd.modificationTime", &movieModificationTime, kStatusNoModificationTime},
        {"moov.mvhd.timeScale", &movieTimeScale, kStatusNoTimeScale},
        {"moov.mvhd.duration", &movieDuration, kStatusNoDuration},
    };
    for (const Field& f : fields) {
        M4AProperty* p = nullptr;
        uint32_t index = 0;
        if (!rootAtom || !rootAtom->LocateProperty(f.path, &p, &index) || !p->IsInteger()) {
            *f.into = nullptr;
            status = f.status;
            return false;
        }
        *f.into = p;
    }
    return true;
}

namespace {

// Whether the exception being handled is the allocator's: a save that ran
// out of memory (or, on 32-bit Windows, of address space) says so, rather
// than blaming the disk.
bool IsOutOfMemory(std::exception_ptr error, uint32_t failuresBefore) {
    if (AllocationFailures() != failuresBefore) return true;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void M4AFile::Close() {
    AfterSave* after = afterSave;
    afterSave = nullptr;
    uint32_t failures = AllocationFailures();
    if (mode == 'w') {
        try {
            if (after && stream) after->movieWasFirst = MovieBeforeMedia();
            SetIntegerProperty("moov.mvhd.modificationTime", GetMp4Time());
            GuardSave();
        } catch (...) {
            if (after) {
                after->saveStatus = status;
                after->replaced = sourceChanged;
                after->outOfMemory = IsOutOfMemory(std::current_exception(), failures);
            }
            throw;
        }
        try {
            FinishSave();
            // Written out while the stream is still held, so that a failure
            // leaves the handle open for another try. The save synced what
            // must be durable; what it left unsynced needs no wait.
            if (stream) stream->WriteOut();
            // A fragmented file written anew has its movie atom first again.
            if (after) after->movieIsFirst = stream ? MovieBeforeMedia() : after->movieWasFirst;
            if (!CloseStream()) ThrowEmpty();
            CheckSavedFileIsNamed();
        } catch (...) {
            if (after) {
                after->saveStatus = status;
                after->replaced = sourceChanged;
                after->outOfMemory = IsOutOfMemory(std::current_exception(), failures);
            }
            if (!sourceChanged) RecordOwnWrites();
            throw;
        }
        FinishAfterSave(after);
        return;
    }
    CloseStream();
}

// ------------------------------------------------------------------ tracks

uint32_t M4AFile::TrakPositionById(uint32_t id) {
    // ID 0 marks traks that could not be identified, so it is not searched for.
    if (id != 0) {
        for (uint32_t i = 0; i < trackIds.count; ++i)
            if (trackIds.elements[i] == id) return i;
    }
    status = kStatusNoSuchTrack;
    ThrowEmpty();
}

uint32_t M4AFile::TrackPositionById(uint32_t id) {
    // Positions from 65536 on are not searched.
    uint32_t n = tracks.count < 65536u ? tracks.count : 65536u;
    for (uint32_t i = 0; i < n; ++i) {
        M4ATrack* t = tracks.elements[i];
        if (t && t->trackId == id) return i;
    }
    status = kStatusNoSuchTrack;
    ThrowEmpty();
}

M4ATrack* M4AFile::TrackById(uint32_t id) { return tracks[TrackPositionById(id)]; }

// Returns the object's own buffer, which the next call overwrites: use or copy the path before
// asking for another. For a track at trak position 1, "tkhd.duration" gives
// "moov.trak[1].tkhd.duration"; a null or empty rest gives the trak itself.
const char* M4AFile::TrackPath(uint32_t id, const char* rest) {
    unsigned position = static_cast<uint16_t>(TrakPositionById(id));
    if (rest && *rest)
        std::snprintf(trackPathBuffer_, sizeof(trackPathBuffer_), "moov.trak[%u].%s",
                      position, rest);
    else
        std::snprintf(trackPathBuffer_, sizeof(trackPathBuffer_), "moov.trak[%u]",
                      position);
    return trackPathBuffer_;
}

// A missing or non-integer property reads as 0, but an unknown track ID throws from within
// TrackPath.
uint64_t M4AFile::GetTrackInteger(uint32_t id, const char* rest) {
    const char* p = TrackPath(id, rest);
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    if (!rootAtom || !rootAtom->LocateProperty(p, &property, &index)) return 0;
    if (!property->IsInteger()) return 0;
    return property->GetValue(index);
}

const char* M4AFile::GetSampleEntryType(uint32_t id) {
    M4AAtom* stsd = FindAtom(TrackPath(id, "mdia.minf.stbl.stsd"));
    // With several entries there is no single type to name, so the answer is null, as it is with
    // none.
    if (!stsd || stsd->ChildCount() != 1) return nullptr;
    return stsd->Child(0)->GetType();
}

// ------------------------------------------------------------------ atoms

M4AAtom* M4AFile::FindAtom(const char* p) {
    if (!rootAtom) return nullptr;
    // An empty path names the root, so AddAtomPathUnder can add at the top level.
    if (!p || !*p) return rootAtom;
    return rootAtom->LocateAtom(p);
}

M4AAtom* M4AFile::InsertAtom(M4AAtom* parent, const char* type, uint32_t index) {
    if (!parent) return nullptr;
    // An atom kept as raw bytes writes only those bytes, and a generic atom
    // is read back as raw bytes: a child added to either would be lost on
    // saving, after the change had been reported as made.
    if (parent->IsKeptRaw() || parent->IsUnknownType()) ThrowEmpty();
    // The new atom belongs to this function until the parent has taken it, hence the delete if
    // insertion throws.
    M4AAtom* atom = CreateAtom(nullptr, type);
    try {
        parent->InsertChildAt(atom, index);
    } catch (...) {
        delete atom;
        throw;
    }
    // Runs after the insertion and outside the try, because the parent now owns the atom and
    // deleting it here would leave a dangling child.
    atom->CreateDefaults();
    return atom;
}

M4AAtom* M4AFile::AppendAtom(M4AAtom* parent, const char* type) {
    if (!parent) return nullptr;
    return InsertAtom(parent, type, parent->ChildCount());
}

// Walks the path level by level, reusing what exists and creating the rest. With "udta.meta" under
// a parent that already has udta, only meta is added. An empty path returns the parent itself.
M4AAtom* M4AFile::AddAtomPath(M4AAtom* parent, const char* p) {
    if (!parent) return nullptr;
    M4AAtom* current = parent;
    for (const char* rest = p; rest && *rest; rest = NextComponent(rest)) {
        // The component is an allocated copy, freed on both the normal and the throwing path.
        char* component = FirstComponent(rest);
        M4AAtom* next = nullptr;
        try {
            // The component alone, so that the search stops at this level; a
            // bracketed index selects among equally named children.
            next = current->LocateChildAtom(component);
            if (!next) {
                // The first four characters are the type, so "trak[2]" creates a "trak". It is
                // appended after the existing children, whatever the index says.
                char type[5] = {0, 0, 0, 0, 0};
                for (int i = 0; i < 4 && component[i]; ++i) type[i] = component[i];
                next = AppendAtom(current, type);
            }
        } catch (...) {
            Free(component);
            throw;
        }
        Free(component);
        current = next;
    }
    return current;
}

M4AAtom* M4AFile::AddAtomPathUnder(const char* name, const char* p) {
    // An unresolved name gives a null parent, and AddAtomPath then returns null without creating
    // anything.
    return AddAtomPath(FindAtom(name), p);
}

// ------------------------------------------------------------------ properties

bool M4AFile::FindProperty(const char* p, M4AProperty** property, uint32_t* index) {
    // The index is cleared before the search, while property is written only on success. Either
    // output may be null.
    uint32_t scratch = 0;
    uint32_t* at = index ? index : &scratch;
    *at = 0;
    M4AProperty* found = nullptr;
    if (!rootAtom || !p || !rootAtom->LocateProperty(p, &found, at)) return false;
    if (property) *property = found;
    return true;
}

void M4AFile::CheckWritable(const char* operationName) {
    (void)operationName;  // named by the callers, not kept in the error
    if (mode == 'r') {
        status = kStatusReadOnlyMode;
        ThrowEmpty();
    }
}

// Apart from the mode check this is silent: a path that is missing or not an integer changes
// nothing and raises no error.
void M4AFile::SetIntegerProperty(const char* p, uint64_t value) {
    CheckWritable("SetIntegerProperty");
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    if (FindProperty(p, &property, &index) && property->IsInteger())
        property->SetValue(value, index);
}

const char* M4AFile::GetStringProperty(const char* p) {
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    // Null covers both a missing path and a property of another type.
    if (!FindProperty(p, &property, &index) || property->GetType() != kString)
        return nullptr;
    return static_cast<M4AStringProperty*>(property)->GetTypedValue(index);
}

void M4AFile::SetStringProperty(const char* p, const char* text) {
    CheckWritable("SetStringProperty");
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    if (FindProperty(p, &property, &index) && property->GetType() == kString)
        static_cast<M4AStringProperty*>(property)->SetTypedValue(text, index);
}

bool M4AFile::FindBytesProperty(const char* p, M4ABytesProperty** property,
                                uint32_t* index) {
    // The caller's index is 0 after a failure, even if the path led to a property of another type.
    if (index) *index = 0;
    M4AProperty* found = nullptr;
    uint32_t at = 0;
    if (!FindProperty(p, &found, &at) || found->GetType() != kBytes) return false;
    if (property) *property = static_cast<M4ABytesProperty*>(found);
    if (index) *index = at;
    return true;
}

// As with the other setters, a path that leads to no bytes property is ignored without an error.
void M4AFile::SetBytesProperty(const char* p, const uint8_t* data, uint32_t size) {
    CheckWritable("SetBytesProperty");
    M4ABytesProperty* property = nullptr;
    uint32_t index = 0;
    if (FindBytesProperty(p, &property, &index)) property->SetValue(data, size, index);
}

}  // namespace velmor
