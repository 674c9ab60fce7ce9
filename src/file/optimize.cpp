#include "file/optimize.h"

#include <algorithm>
#include <cstring>

#include "atoms/structure_atoms.h"
#include "file/chapters.h"
#include "file/file.h"
#include "file/save_plan.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/path.h"

namespace velmor {

namespace {

// The largest block moved in one read and one write. Longer runs of chunks
// are copied in pieces of this size, so memory stays bounded whatever the
// size of the media.
const uint32_t kCopyBlock = 4u << 20;

// Runs of at least this many bytes are copied by the system, file to file.
const uint64_t kSystemCopy = 1u << 20;

const uint32_t kNoMover = UINT32_MAX;

// Top-level atoms of movie fragments and segment indexes: they locate media
// by byte positions that the copy would invalidate.
bool IsFragmentType(const M4AAtom* atom) {
    return atom->IsType("moof") || atom->IsType("mfra") || atom->IsType("sidx") ||
           atom->IsType("ssix");
}

// Top-level atoms the new file is built from (or drops, for free space):
// everything else is carried over byte for byte.
bool IsRebuiltType(const M4AAtom* atom) {
    return atom->IsType("ftyp") || atom->IsType("moov") || atom->IsType("udta") ||
           atom->IsType("mdat") || atom->IsType("free") || atom->IsType("skip");
}

// Atoms that keep absolute file positions of media the copy moves (sample
// auxiliary information offsets, item locations) without the copy being able
// to adjust them.
bool HoldsFilePositions(const M4AAtom* atom) {
    return atom->IsType("saio") || atom->IsType("iloc");
}

// An integer under `atom` by path; `found` tells whether there was one.
uint64_t IntegerAt(M4AAtom* atom, const char* path, bool* found) {
    M4AProperty* property = nullptr;
    uint32_t index = 0;
    *found = atom->LocateProperty(path, &property, &index) && property &&
             property->IsInteger() && index < property->GetCount();
    return *found ? property->GetValue(index) : 0;
}

// Whether any atom below the root, at any depth, holds file positions the
// copy cannot adjust. Walked with an explicit stack, so that a deep tree
// cannot exhaust the call stack.
bool TreeHoldsFilePositions(M4AAtom* root) {
    M4AArray<M4AAtom*> pending;
    pending.Add(root);
    while (pending.count > 0) {
        M4AAtom* atom = pending.elements[pending.count - 1];
        pending.Delete(pending.count - 1);
        if (HoldsFilePositions(atom)) return true;
        for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
            // An item waiting in its list's table has only described atoms
            // below it: its own type tells.
            if (M4AAtom* child = atom->LoadedChild(i)) pending.Add(child);
            else if (atom->IsChildType(i, "saio") || atom->IsChildType(i, "iloc")) return true;
        }
    }
    return false;
}

// The flags of a data reference entry as the source holds them: the entry
// types differ (url, urn, and others the factory does not know), but every
// one is a full atom whose flag bit 0 says that the media is in this file.
bool EntryIsInThisFile(M4AFile* file, M4AAtom* entry) {
    uint64_t at = entry->startPosition + entry->headerSize;
    if (entry->endPosition < at || entry->endPosition - at < 4) return false;
    uint8_t versionFlags[4];
    file->SetPosition(at);
    if (file->ReadBytes(versionFlags, 4) != 4) return false;
    return (versionFlags[3] & 1) != 0;
}

// False when a data reference of the track names another file, or cannot be
// checked.
bool MediaIsInThisFile(M4AFile* file, M4AAtom* trak) {
    M4AAtom* dref = trak->LocateAtom("trak.mdia.minf.dinf.dref");
    if (!dref) return true;
    if (dref->IsKeptRaw()) return false;
    for (uint32_t i = 0; i < dref->ChildCount(); ++i)
        if (!EntryIsInThisFile(file, dref->Child(i))) return false;
    return true;
}

// Whether the atoms that lead to the track's sample tables, and the tables
// themselves, were read into properties rather than kept as raw bytes.
bool TablesAreParsed(M4AAtom* trak) {
    static const char* const kPath[] = {"trak.mdia", "trak.mdia.minf", "trak.mdia.minf.stbl"};
    if (trak->IsKeptRaw()) return false;
    for (const char* path : kPath) {
        M4AAtom* atom = trak->LocateAtom(path);
        if (!atom || atom->IsKeptRaw()) return false;
    }
    M4AAtom* stbl = trak->LocateAtom("trak.mdia.minf.stbl");
    for (uint32_t i = 0; i < stbl->ChildCount(); ++i) {
        M4AAtom* table = stbl->Child(i);
        bool needed = table->IsType("stts") || table->IsType("stsc") || table->IsType("stsz") ||
                      table->IsType("stz2") || table->IsType("stco") || table->IsType("co64");
        if (needed && table->IsKeptRaw()) return false;
    }
    return true;
}

// Whether the payload of `mdat` begins with the mark of a chapter change's
// block: those bytes are the mark, not media, and the copy drops them.
bool StartsWithChapterMark(M4AFile* file, M4AAtom* mdat) {
    uint64_t at = mdat->startPosition + mdat->headerSize;
    if (mdat->endPosition < at || mdat->endPosition - at < sizeof(kChapterBlockMark)) return false;
    uint8_t head[sizeof(kChapterBlockMark)];
    uint64_t remembered = file->GetPosition();
    file->SetPosition(at);
    file->ReadBytes(head, sizeof(head));
    file->SetPosition(remembered);
    return std::memcmp(head, kChapterBlockMark, sizeof(head)) == 0;
}

// Whether the planned chunks cover every byte of the payload of every
// top-level mdat. A byte outside every chunk would not be copied: it may be
// media of a track the tables do not describe, and the copy would lose it.
bool CoversAllMedia(M4AFile* file, M4ARootAtom* root, const M4AArray<M4AChunkCopy>& plan) {
    struct Span {
        uint64_t start;
        uint64_t end;
    };
    M4AArray<Span> spans;
    spans.Resize(plan.count);
    for (uint32_t i = 0; i < plan.count; ++i) {
        spans.elements[i].start = plan.elements[i].sourceOffset;
        spans.elements[i].end = plan.elements[i].sourceOffset + plan.elements[i].size;
    }
    if (spans.count > 1)
        std::sort(spans.elements, spans.elements + spans.count,
                  [](const Span& a, const Span& b) { return a.start < b.start; });
    for (uint32_t i = 0; i < root->ChildCount(); ++i) {
        M4AAtom* mdat = root->Child(i);
        if (!mdat->IsType("mdat")) continue;
        uint64_t at = mdat->startPosition + mdat->headerSize;
        uint64_t end = mdat->endPosition;
        if (StartsWithChapterMark(file, mdat)) at += sizeof(kChapterBlockMark);
        // The first span that ends after the payload's start; the spans
        // from there on must leave no byte of the payload uncovered.
        uint32_t k = 0;
        for (; k < spans.count && spans.elements[k].end <= at; ++k) {
        }
        for (; at < end && k < spans.count; ++k) {
            if (spans.elements[k].start > at) return false;
            if (spans.elements[k].end > at) at = spans.elements[k].end;
        }
        if (at < end) return false;
    }
    return true;
}

M4ATrack* SummaryOf(M4AFile* file, M4AAtom* trak) {
    for (uint32_t i = 0; i < file->tracks.count; ++i) {
        M4ATrack* track = file->tracks.elements[i];
        if (track && track->trakAtom == trak) return track;
    }
    return nullptr;
}

// Copies `length` bytes from `start` in the source to the current position
// of the new file, in pieces of the buffer's size.
void CopyPlain(M4AFile* file, platform::File* source, uint64_t start, uint64_t length,
               uint8_t* buffer, uint32_t bufferSize) {
    if (length == 0) return;
    // Long runs go from file to file inside the system where it can: one
    // copy of the bytes instead of a read into the buffer and a write out of
    // it. Short runs cost more as system copies (about 18 us each) than
    // through the buffer and the stream's own.
    if (length >= kSystemCopy && file->stream->CopyFrom(source, start, length)) return;
    if (!buffer || bufferSize == 0 || !platform::Seek(source, start)) ThrowEmpty();
    while (length > 0) {
        size_t n = length < bufferSize ? static_cast<size_t>(length) : bufferSize;
        long long got = platform::Read(source, buffer, n);
        // The source was measured before: fewer bytes mean it changed.
        if (got < 0 || static_cast<unsigned long long>(got) != n) ThrowEmpty();
        file->stream->Write(buffer, n);
        length -= n;
    }
}

// Block sizes up to this are shared; the new file's padding aligns to them.
const uint32_t kLargestSharedBlock = 1u << 20;

// The block size the media is aligned to in the new file: the source's,
// or 4 KiB where it is unknown or unusually large.
uint32_t AlignmentOf(platform::File* source) {
    uint32_t b = platform::SharedBlockSize(source);
    return b == 0 || b > kLargestSharedBlock ? 4096 : b;
}

// Puts the run in the new file by sharing the source's blocks where the file
// system can: the run must lie at the same place within a block in both
// files (the padding before the new mdat sees to that for its first run).
// The part before the first whole block, and after the last one unless the
// run ends the source, is copied. False, having written nothing, when the
// run cannot be shared.
bool ShareBlocks(M4AFile* file, platform::File* source, uint64_t start, uint64_t length,
                 uint8_t* buffer, uint32_t bufferSize) {
    uint32_t block = platform::SharedBlockSize(source);
    if (block == 0 || block > kLargestSharedBlock) return false;
    uint64_t at = file->GetPosition();
    if (at % block != start % block) return false;
    uint64_t size = 0;
    if (!platform::Size(source, &size) || start > size || length > size - start) return false;
    uint64_t head = (block - start % block) % block;
    uint64_t end = start + length;
    uint64_t sharedEnd = end == size ? end : end - end % block;
    if (sharedEnd < start + head || sharedEnd - (start + head) < block) return false;
    CopyPlain(file, source, start, head, buffer, bufferSize);
    if (!file->stream->ShareFrom(source, start + head, sharedEnd - (start + head))) {
        CopyPlain(file, source, start + head, length - head, buffer, bufferSize);
        return true;
    }
    CopyPlain(file, source, sharedEnd, end - sharedEnd, buffer, bufferSize);
    return true;
}

// Copies a run: shared where the file system can, else by the system or
// through the buffer (CopyPlain).
void CopyBlock(M4AFile* file, platform::File* source, uint64_t start, uint64_t length,
               uint8_t* buffer, uint32_t bufferSize) {
    if (length >= kSystemCopy && ShareBlocks(file, source, start, length, buffer, bufferSize))
        return;
    CopyPlain(file, source, start, length, buffer, bufferSize);
}

// Whether a child of the movie atom is free space (free or skip).
bool IsFreeSpace(const M4AAtom* atom) { return atom->IsType("free") || atom->IsType("skip"); }

// Whether a child of the movie atom is the mark a save puts first into every
// movie atom it places (free space that begins with saveplan::kMark).
bool IsSaveMark(M4AFile* file, M4AAtom* atom) {
    if (!IsFreeSpace(atom) || atom->endPosition < atom->startPosition ||
        atom->endPosition - atom->startPosition < saveplan::kMarkSize)
        return false;
    uint8_t head[sizeof(saveplan::kMark)];
    uint64_t remembered = file->GetPosition();
    file->SetPosition(atom->startPosition + 8);
    bool read = file->ReadBytes(head, sizeof(head)) == sizeof(head);
    file->SetPosition(remembered);
    return read && std::memcmp(head, saveplan::kMark, sizeof(head)) == 0;
}

// Writes the free atom before the new mdat. With the movie atom's own place
// (`movie` bytes, its padding included) it makes two places before the
// media that each take the movie atom with the growth of a save, so that
// later saves alternate between them and keep fast start: the free atom
// takes at least a movie atom of the same size, and as many bytes more as
// end the two places on a block boundary and then put the first chunk at
// the same place within a block as in the source, so that its blocks can
// be shared. Its payload is left unwritten where the system leaves a hole.
void WritePadding(M4AFile* file, uint64_t firstChunk, uint32_t block, uint64_t movie) {
    uint64_t both = (2 * movie + block - 1) / block * block;
    uint64_t room = both - movie;
    uint64_t payload = file->GetPosition() + 8 + 8;  // after free and mdat headers
    uint64_t pad = room + (firstChunk % block + block - (payload + room) % block) % block;
    if (8 + pad > saveplan::kMax32) pad = (firstChunk % block + block - payload % block) % block;
    file->WriteUInt32(static_cast<uint32_t>(8 + pad));
    file->WriteBytes("free", 4);
    file->SetPosition(file->GetPosition() + pad);
}

// The work of one optimization. Whatever way it ends, its destructor closes
// what it opened and, unless the new file has replaced the source, removes
// the new file.
class Optimizer {
public:
    // `source` reads the media; `identity` is the source as it was opened
    // and read, which its path must still name at the rename.
    Optimizer(M4AFile* file, platform::File* source, const platform::FileIdentity& identity,
              platform::SaveLock** lock)
        : file_(file), source_(source), identity_(identity), lock_(lock) {}
    ~Optimizer();
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    bool Run(const PathChar* source, const PathChar* second);

private:
    bool Examine();
    bool ChooseTarget(const PathChar* source, const PathChar* second);
    bool PlaceMedia(uint64_t payloadStart);
    void ShapeMovie();

    M4AFile* file_;
    M4ARootAtom* root_ = nullptr;
    M4AAtom* moov_ = nullptr;
    M4AAtom* mark_ = nullptr;  // the movie atom's first child, as a save puts it
    M4AArray<M4AChunkMover> movers_;
    M4AArray<M4AAtom*> carried_;
    M4AArray<M4AChunkCopy> plan_;
    platform::File* source_ = nullptr;
    platform::FileIdentity identity_;
    platform::SaveLock** lock_;  // the save lock held on the source
    uint8_t* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    const PathChar* target_ = nullptr;  // the caller's path or the temporary's
    platform::Temporary* temporary_ = nullptr;
    bool targetExists_ = false;
    bool replaced_ = false;
};

Optimizer::~Optimizer() {
    Free(buffer_);
    for (uint32_t i = 0; i < movers_.count; ++i)
        if (movers_.elements[i].owned) delete movers_.elements[i].track;
    if (source_) platform::Close(source_);
    if (targetExists_ && !replaced_) {
        // The new file must be closed before it can be removed on Windows.
        file_->CloseStream();
        if (!temporary_) platform::Remove(target_);
    }
    // A temporary that did not replace the source goes with its claim.
    if (temporary_) platform::CloseTemporary(temporary_, !replaced_);
}

// Refusals that need only the tree, and the lists of tracks to move and of
// top-level atoms to carry over.
bool Optimizer::Examine() {
    root_ = file_->rootAtom;
    if (!root_) return false;
    uint32_t movies = 0;
    for (uint32_t i = 0; i < root_->ChildCount(); ++i) {
        M4AAtom* atom = root_->Child(i);
        if (IsFragmentType(atom)) return false;
        if (atom->IsType("moov")) {
            if (movies++ == 0) moov_ = atom;
            continue;
        }
        if (IsRebuiltType(atom)) continue;
        // An atom that ran to the end of the file cannot be moved before the
        // media data with its size field of 0.
        if (atom->sizeFieldZero) return false;
        carried_.Add(atom);
    }
    // A second movie atom leaves it open which one describes the media.
    if (movies != 1 || root_->IndexOfLastMdat() < 0) return false;
    if (TreeHoldsFilePositions(root_)) return false;

    for (uint32_t i = 0; i < moov_->ChildCount(); ++i) {
        M4AAtom* trak = moov_->Child(i);
        if (!trak->IsType("trak")) continue;
        if (!MediaIsInThisFile(file_, trak)) return false;
        // A track whose tables were not read (kept as raw bytes, missing or
        // unreadable) may have media in the file that the copy could neither
        // find nor point at again.
        if (!TablesAreParsed(trak)) return false;
        bool stco = false;
        bool co64 = false;
        IntegerAt(trak, "trak.mdia.minf.stbl.stco.entryCount", &stco);
        IntegerAt(trak, "trak.mdia.minf.stbl.co64.entryCount", &co64);
        // Two offset tables: only one of them would be adjusted.
        if (stco && co64) return false;

        M4ATrack* track = SummaryOf(file_, trak);
        bool owned = false;
        if (!track) {
            // A hint track (or one the file object left out): its chunks are
            // moved like any other when its tables allow it.
            try {
                track = new M4ATrack(file_, trak);
                owned = true;
            } catch (M4AError* error) {
                M4AError::Release(error);
                track = nullptr;
            }
        }
        if (!track || !track->HasSampleTables()) {
            if (owned) delete track;
            return false;
        }
        M4AChunkMover mover;
        mover.track = track;
        mover.owned = owned;
        mover.offsets32 = track->chunkOffsets->GetType() != kInteger64;
        try {
            movers_.Add(mover);
        } catch (...) {
            if (owned) delete track;
            throw;
        }
    }
    return true;
}

bool Optimizer::ChooseTarget(const PathChar* source, const PathChar* second) {
    if (second && *second) {
        // The new file is built at `second`, which is emptied first: a path
        // that already holds data (the source itself under another name, or
        // any other file) is refused rather than overwritten.
        if (platform::File* existing = platform::Open(second, "rb")) {
            uint64_t size = 0;
            bool empty = platform::Size(existing, &size) && size == 0;
            platform::Close(existing);
            if (!empty) {
                file_->status = kStatusOpenFailed;
                return false;
            }
        }
        target_ = second;
        return true;
    }
    temporary_ = platform::CreateTemporaryBeside(source);
    // A new file that cannot be made beside the source is a failed write
    // (no space or inode left, or a folder that takes no new file), not
    // another program's doing.
    if (!temporary_) ThrowEmpty();
    target_ = platform::TemporaryPath(temporary_);
    targetExists_ = true;
    return true;
}

// Gives the movie atom the form a save gives every movie atom it places:
// the mark first (its position set once the place is known), the children
// without what earlier saves added (their marks, the free space at the end),
// then padding of saveplan::kSplitSlack bytes. Its place then takes the
// saves that follow, as a split free atom's first part does: a movie atom
// that comes back to the size it had (a change and its undoing) fits again.
// A movie atom with bytes after its children that form no atom keeps its
// form: those bytes are written after the children, where padding would
// split them from the children.
void Optimizer::ShapeMovie() {
    if (moov_->IsKeptRaw() || moov_->TrailingSize() > 0) return;
    uint32_t count = moov_->ChildCount();
    uint32_t first = 0;
    while (first < count && IsSaveMark(file_, moov_->Child(first))) ++first;
    uint32_t last = count;
    while (last > first && IsFreeSpace(moov_->Child(last - 1))) --last;
    if (first > 0 || last < count) {
        M4AArray<uint8_t> drop;
        drop.Resize(count);
        for (uint32_t i = 0; i < count; ++i) drop.elements[i] = i < first || i >= last;
        moov_->DestroyChildren(drop);
    }
    M4AAtom* mark = new M4AAtom("free", true);
    try {
        moov_->InsertChildAt(mark, 0);
    } catch (...) {
        delete mark;
        throw;
    }
    mark_ = mark;
    M4AAtom* padding = file_->AppendAtom(moov_, "free");
    padding->payloadSize = saveplan::kSplitSlack - 8;
}

// Writes the movie atom's position into its mark (when it has one).
void SetMarkPosition(M4AAtom* mark, uint64_t at) {
    if (!mark) return;
    uint8_t payload[saveplan::kMarkSize - 8];
    std::memcpy(payload, saveplan::kMark, sizeof(saveplan::kMark));
    saveplan::Put64(payload + sizeof(saveplan::kMark), at);
    mark->SetRawPayload(payload, sizeof(payload));
}

// Sets every chunk's new offset from the start of the new mdat's payload;
// false when an offset would not fit its track's 32-bit table.
bool Optimizer::PlaceMedia(uint64_t payloadStart) {
    uint64_t at = payloadStart;
    for (uint32_t i = 0; i < plan_.count; ++i) {
        M4AChunkCopy& c = plan_.elements[i];
        const M4AChunkMover& mover = movers_.elements[c.mover];
        if (mover.offsets32 && at > 0xFFFFFFFFu) return false;
        c.targetOffset = at;
        at += c.size;
    }
    for (uint32_t i = 0; i < plan_.count; ++i) {
        const M4AChunkCopy& c = plan_.elements[i];
        movers_.elements[c.mover].track->chunkOffsets->SetValue(c.targetOffset,
                                                                c.chunk - 1);
    }
    return true;
}

bool Optimizer::Run(const PathChar* source, const PathChar* second) {
    if (!Examine()) return false;
    uint64_t sourceSize = file_->originalSize;
    uint64_t total = 0;
    if (!OrderChunks(file_, movers_, sourceSize, plan_, &total)) return false;
    if (!CoversAllMedia(file_, root_, plan_)) return false;
    ShapeMovie();
    // Media already interleaved is copied in the order it lies: each mdat
    // then goes over as one block, not as thousands of runs.
    uint32_t movieScale = static_cast<uint32_t>(
        file_->movieTimeScale ? file_->movieTimeScale->GetValue(0) : 0);
    if (IsInterleaved(plan_, movieScale)) UseSourceOrder(plan_);
    // The new mdat keeps the 8-byte header of a size below 4 GiB.
    if (total > 0xFFFFFFFFu - 8) return false;

    // The media is read through a handle of its own, without the stream's
    // buffer: every byte is read once, in blocks as large as the runs of
    // contiguous chunks allow.
    uint64_t size = 0;
    if (!source_ || !platform::Size(source_, &size) || size != sourceSize) {
        file_->status = kStatusOpenFailed;
        return false;
    }
    uint64_t largest = 0;
    for (uint32_t i = 0; i < plan_.count;) {
        uint64_t run = plan_.elements[i].size;
        uint64_t end = plan_.elements[i].sourceOffset + run;
        uint32_t j = i + 1;
        for (; j < plan_.count && plan_.elements[j].sourceOffset == end; ++j) {
            run += plan_.elements[j].size;
            end += plan_.elements[j].size;
        }
        if (run > largest) largest = run;
        i = j;
    }
    for (uint32_t i = 0; i < carried_.count; ++i) {
        M4AAtom* atom = carried_.elements[i];
        uint64_t length = atom->endPosition - atom->startPosition;
        if (length > largest) largest = length;
    }
    if (root_->TrailingLength() > largest) largest = root_->TrailingLength();
    bufferSize_ = largest < kCopyBlock ? static_cast<uint32_t>(largest) : kCopyBlock;
    if (bufferSize_ > 0) buffer_ = static_cast<uint8_t*>(Allocate(bufferSize_));

    if (!ChooseTarget(source, second)) return false;
    Free(file_->path);
    file_->path = nullptr;
    file_->path = DuplicateWideString(target_);

    // The tree is complete: the source stream is no longer needed.
    file_->CloseStream();
    file_->mode = 'w';
    if (temporary_) {
        // Written through the descriptor the temporary was created with:
        // its name is never opened again, so nothing put in its place
        // (a link to another file) is written through.
        platform::File* made = platform::OpenTemporary(temporary_);
        if (!made) {
            file_->status = kStatusOpenFailed;
            return false;
        }
        try {
            file_->stream = new M4AStream(made);
        } catch (...) {
            platform::Close(made);
            throw;
        }
        file_->originalSize = 0;
        file_->currentSize = 0;
    } else if (!file_->Open("wx")) {
        // A link or a file with data put at `second` since the check above
        // is neither followed nor truncated.
        return false;
    }
    targetExists_ = true;

    file_->SetIntegerProperty("moov.mvhd.modificationTime", GetMp4Time());
    // Every ftyp the source holds (a second one is kept, not dropped).
    root_->WriteChildrenOfType("ftyp", false);
    // The movie atom goes into the new file once, when the media's place
    // has set its chunk offsets: here it is written into memory, at the
    // position it takes, only to learn its size, and its place is left.
    uint64_t movieStart = file_->GetPosition();
    SetMarkPosition(mark_, movieStart);
    {
        M4AStream memory(nullptr);
        M4AStream* fileStream = file_->stream;
        uint64_t keptSize = file_->currentSize;
        file_->stream = &memory;
        try {
            memory.Seek(movieStart);
            root_->WriteChildrenOfType("moov", true);
        } catch (...) {
            file_->stream = fileStream;
            file_->currentSize = keptSize;
            throw;
        }
        file_->stream = fileStream;
        file_->currentSize = keptSize;
    }
    uint64_t movieEnd = moov_->endPosition;
    file_->SetPosition(movieEnd);
    root_->WriteChildrenOfType("udta", false);
    for (uint32_t i = 0; i < carried_.count; ++i) {
        M4AAtom* atom = carried_.elements[i];
        CopyBlock(file_, source_, atom->startPosition,
                  atom->endPosition - atom->startPosition, buffer_, bufferSize_);
    }
    WritePadding(file_, plan_.count ? plan_.elements[0].sourceOffset : 0, AlignmentOf(source_),
                 movieEnd - movieStart);
    root_->Child(static_cast<uint32_t>(root_->IndexOfLastMdat()))->StartWrite(false);
    if (!PlaceMedia(file_->GetPosition())) return false;

    CopyChunks(file_, source_, plan_, movers_.count, buffer_, bufferSize_);
    M4AAtom* media = root_->Child(static_cast<uint32_t>(root_->IndexOfLastMdat()));
    root_->FinishMediaAndRewriteMovie();
    // Only offset values changed, so the movie atom must have kept its size;
    // otherwise it would have overwritten what follows it.
    if (moov_->endPosition != movieEnd) ThrowEmpty();
    // Bytes after the last atom of the source that form no atom (an appended
    // tag of another format, say) are the user's too: they stay at the end.
    if (root_->TrailingLength() > 0) {
        file_->SetPosition(media->endPosition);
        CopyBlock(file_, source_, root_->TrailingStart(), root_->TrailingLength(), buffer_,
                  bufferSize_);
    }

    // The new file takes the source's mode, owner and attributes, or the
    // source stays: replacing it would change who may read it. It takes
    // them before its one sync, which makes them durable with its bytes.
    file_->stream->WriteOut();
    bool identical = temporary_ ? platform::CopyIdentity(source_, temporary_)
                                : platform::CopyIdentityByName(source, target_);
    // On disk before it replaces the source, so that no crash can leave the
    // source path naming a file whose bytes were never written.
    file_->stream->Flush();
    if (!file_->CloseStream()) ThrowEmpty();
    platform::Close(source_);
    source_ = nullptr;
    if (!identical) {
        file_->status = kStatusReplaceFailed;
        return false;
    }

    if (temporary_) {
        switch (platform::ReplaceWithTemporary(temporary_, source, identity_, lock_)) {
        case platform::ReplaceOutcome::kReplaced:
            replaced_ = true;
            return true;
        case platform::ReplaceOutcome::kSourceChanged:
            // Another program replaced or changed the file since it was
            // read: its file stays, this copy of the old one goes.
            file_->sourceChanged = true;
            file_->status = kStatusOpenFailed;
            return false;
        case platform::ReplaceOutcome::kFailed:
            break;
        }
        file_->status = kStatusReplaceFailed;
        return false;
    }
    platform::FileIdentity now;
    if (!platform::IdentifyPath(source, &now) || !platform::SameState(now, identity_)) {
        file_->sourceChanged = true;
        file_->status = kStatusOpenFailed;
        return false;
    }
    platform::UnlockBeforeReplacing(lock_);
    ReplaceSource(file_, target_, source);
    replaced_ = true;
    return true;
}

}  // namespace

bool OrderChunks(M4AFile* file, M4AArray<M4AChunkMover>& movers, uint64_t sourceSize,
                 M4AArray<M4AChunkCopy>& plan, uint64_t* total) {
    struct Cursor {
        uint32_t next;      // the track's next chunk, from 1
        uint32_t count;     // its chunk count
        uint64_t time;      // start of the next chunk in movie time-scale units
        bool timeKnown;
        uint64_t bytes;     // bytes of its chunks planned so far
    };
    uint32_t movieScale = static_cast<uint32_t>(
        file->movieTimeScale ? file->movieTimeScale->GetValue(0) : 0);
    M4AArray<Cursor> cursors;
    cursors.Resize(movers.count);
    uint64_t chunks = 0;
    for (uint32_t i = 0; i < movers.count; ++i) {
        Cursor& c = cursors.elements[i];
        c.next = 1;
        c.count = movers.elements[i].track->GetChunkCount();
        c.time = 0;
        c.timeKnown = false;
        c.bytes = 0;
        chunks += c.count;
    }
    if (chunks > UINT32_MAX) ThrowEmpty();
    plan.Resize(static_cast<uint32_t>(chunks));
    *total = 0;

    for (uint32_t k = 0; k < plan.count; ++k) {
        uint32_t best = kNoMover;
        uint64_t bestTime = 0;
        for (uint32_t i = 0; i < movers.count; ++i) {
            Cursor& c = cursors.elements[i];
            if (c.next > c.count) continue;
            if (!c.timeKnown) {
                M4ATrack* track = movers.elements[i].track;
                c.time = ConvertTimeScale(track->GetChunkTime(c.next), track->GetTimeScale(),
                                          movieScale);
                c.timeKnown = true;
            }
            if (best == kNoMover || c.time < bestTime) {
                best = i;
                bestTime = c.time;
            }
        }
        if (best == kNoMover) ThrowEmpty();  // the counts said there were more
        Cursor& c = cursors.elements[best];
        M4ATrack* track = movers.elements[best].track;
        uint64_t offset = track->chunkOffsets->GetValue(c.next - 1);
        uint32_t size = track->GetChunkSize(c.next);
        if (offset > sourceSize || size > sourceSize - offset) ThrowEmpty();
        M4AChunkCopy& entry = plan.elements[k];
        entry.sourceOffset = offset;
        entry.targetOffset = 0;
        entry.time = bestTime;
        entry.size = size;
        entry.mover = best;
        entry.chunk = c.next;
        c.bytes += size;
        *total += size;
        ++c.next;
        c.timeKnown = false;
    }
    // The chunk sizes are 32-bit sums; they agree with the sample table's own
    // 64-bit total only when no chunk overflowed and the chunks cover every
    // sample exactly once.
    for (uint32_t i = 0; i < movers.count; ++i)
        if (cursors.elements[i].bytes != movers.elements[i].track->GetTotalBytes())
            return false;
    return true;
}

namespace {

bool BySourceOffset(const M4AChunkCopy& a, const M4AChunkCopy& b) {
    return a.sourceOffset < b.sourceOffset;
}

}  // namespace

bool IsInterleaved(const M4AArray<M4AChunkCopy>& plan, uint32_t movieScale) {
    if (plan.count < 2 || movieScale == 0) return true;
    M4AArray<M4AChunkCopy> stored;
    stored.Resize(plan.count);
    std::memcpy(stored.elements, plan.elements, sizeof(M4AChunkCopy) * plan.count);
    std::stable_sort(stored.elements, stored.elements + stored.count, BySourceOffset);
    // The lag allowed, in movie time-scale units (64-bit: scale up to 2^32).
    uint64_t allowed = uint64_t(movieScale) * kInterleaveLagMilliseconds / 1000;
    uint64_t latest = 0;
    for (uint32_t i = 0; i < stored.count; ++i) {
        uint64_t t = stored.elements[i].time;
        if (t > latest) latest = t;
        else if (latest - t > allowed) return false;
    }
    return true;
}

void UseSourceOrder(M4AArray<M4AChunkCopy>& plan) {
    std::stable_sort(plan.elements, plan.elements + plan.count, BySourceOffset);
}

namespace {

// Bytes of the source held for one track: its chunks that follow each other
// in the source, read in one block and written out one by one as their turns
// come.
struct Window {
    uint8_t* bytes;
    uint32_t capacity;
    uint64_t start;
    uint64_t end;
};

bool InWindow(const Window& w, const M4AChunkCopy& c) {
    return c.sourceOffset >= w.start && c.sourceOffset <= w.end &&
           c.size <= w.end - c.sourceOffset && w.end > w.start;
}

// All windows together stay within this budget, each between the bounds.
const uint32_t kWindowBudget = 8u << 20;
const uint32_t kSmallestWindow = 16u << 10;
const uint32_t kLargestWindow = 1u << 20;

class Windows {
public:
    explicit Windows(uint32_t movers) {
        windows_.Resize(movers);
        // No movers, no windows: the array has no block to clear.
        if (movers > 0) std::memset(windows_.elements, 0, sizeof(Window) * movers);
        uint32_t share = movers ? kWindowBudget / movers : kLargestWindow;
        size_ = share < kSmallestWindow ? kSmallestWindow
                                        : (share > kLargestWindow ? kLargestWindow : share);
    }
    ~Windows() {
        for (uint32_t i = 0; i < windows_.count; ++i) Free(windows_.elements[i].bytes);
    }
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    Window& operator[](uint32_t mover) { return windows_[mover]; }
    uint32_t Size() const { return size_; }

private:
    M4AArray<Window> windows_;
    uint32_t size_;
};

// The source read ahead in one block for the runs shorter than kSystemCopy.
// An interleaved source lists its chunks nearly in the order of the plan,
// each run only a few chunks long; most runs then lie in the block read for
// the ones before them, instead of costing a move and a read each. A run
// behind the block (the plan went back further than the block reaches) is
// left to the caller.
class ReadAhead {
public:
    explicit ReadAhead(platform::File* source) : source_(source) {}
    ~ReadAhead() { Free(bytes_); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Writes the run to the file's stream from the block, reading the block
    // that starts where the last one ended (or at the run, when the plan
    // jumped ahead) when the run is not in it. False when the run lies
    // before the block.
    bool Copy(M4AFile* file, uint64_t offset, uint64_t length) {
        if (length > kCopyBlock) return false;
        if (offset < start_) return false;
        if (offset + length > end_) {
            if (!bytes_) bytes_ = static_cast<uint8_t*>(Allocate(kCopyBlock));
            uint64_t from = offset >= end_ && offset - end_ < kCopyBlock / 2 && end_ != 0
                                ? end_
                                : offset;
            if (offset + length > from + kCopyBlock) from = offset;
            if (!platform::Seek(source_, from)) ThrowEmpty();
            long long got = platform::Read(source_, bytes_, kCopyBlock);
            if (got < 0) ThrowEmpty();
            start_ = from;
            end_ = from + static_cast<uint64_t>(got);
            // The source was measured before: fewer bytes mean it changed.
            if (offset + length > end_) ThrowEmpty();
        }
        file->stream->Write(bytes_ + (offset - start_), static_cast<size_t>(length));
        return true;
    }

private:
    platform::File* source_;
    uint8_t* bytes_ = nullptr;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};

}  // namespace

void CopyChunks(M4AFile* file, platform::File* source, const M4AArray<M4AChunkCopy>& plan,
                uint32_t moverCount, uint8_t* buffer, uint32_t bufferSize) {
    // For every chunk, the next chunk of the same track in the plan.
    M4AArray<uint32_t> nextOfTrack;
    nextOfTrack.Resize(plan.count);
    {
        M4AArray<uint32_t> later;
        later.Resize(moverCount);
        for (uint32_t m = 0; m < moverCount; ++m) later.elements[m] = UINT32_MAX;
        for (uint32_t k = plan.count; k > 0; --k) {
            uint32_t mover = plan.elements[k - 1].mover;
            if (mover >= moverCount) ThrowEmpty();
            nextOfTrack.elements[k - 1] = later.elements[mover];
            later.elements[mover] = k - 1;
        }
    }
    Windows windows(moverCount);
    ReadAhead ahead(source);

    for (uint32_t k = 0; k < plan.count;) {
        const M4AChunkCopy& c = plan.elements[k];
        if (file->GetPosition() != c.targetOffset) ThrowEmpty();
        Window& w = windows[c.mover];
        if (c.size == 0) {
            ++k;
            continue;
        }
        if (InWindow(w, c)) {
            file->stream->Write(w.bytes + (c.sourceOffset - w.start), c.size);
            ++k;
            continue;
        }
        uint64_t end = c.sourceOffset + c.size;
        bool nextInPlan = k + 1 < plan.count && plan.elements[k + 1].sourceOffset == end;
        uint32_t sameTrack = nextOfTrack.elements[k];
        bool nextOfItsTrack =
            sameTrack != UINT32_MAX && plan.elements[sameTrack].sourceOffset == end;
        if (nextInPlan || !nextOfItsTrack || c.size >= windows.Size()) {
            // The chunks that follow this one in the plan and in the source
            // are one block (an interleaved source gives long blocks).
            uint64_t length = c.size;
            uint32_t j = k + 1;
            for (; j < plan.count; ++j) {
                const M4AChunkCopy& d = plan.elements[j];
                if (d.sourceOffset != c.sourceOffset + length || InWindow(windows[d.mover], d))
                    break;
                length += d.size;
            }
            if (length >= kSystemCopy || !ahead.Copy(file, c.sourceOffset, length))
                CopyBlock(file, source, c.sourceOffset, length, buffer, bufferSize);
            k = j;
            continue;
        }
        // The track's own next chunks follow this one in the source (tracks
        // stored one after another): as many as the window holds are read
        // at once and written from there in their turns.
        uint64_t spanEnd = end;
        for (uint32_t e = sameTrack; e != UINT32_MAX; e = nextOfTrack.elements[e]) {
            const M4AChunkCopy& d = plan.elements[e];
            if (d.sourceOffset != spanEnd || spanEnd + d.size - c.sourceOffset > windows.Size())
                break;
            spanEnd += d.size;
        }
        uint64_t span = spanEnd - c.sourceOffset;
        if (span > w.capacity) {
            // Grown to what the track needs, never beyond the window size.
            w.bytes = static_cast<uint8_t*>(Reallocate(w.bytes, static_cast<size_t>(span)));
            w.capacity = static_cast<uint32_t>(span);
        }
        if (!platform::Seek(source, c.sourceOffset)) ThrowEmpty();
        long long got = platform::Read(source, w.bytes, static_cast<size_t>(span));
        if (got < 0 || static_cast<unsigned long long>(got) != span) ThrowEmpty();
        w.start = c.sourceOffset;
        w.end = spanEnd;
        file->stream->Write(w.bytes, c.size);
        ++k;
    }
}

void CopyRange(M4AFile* file, platform::File* source, uint64_t start, uint64_t length,
               uint8_t* buffer, uint32_t bufferSize) {
    CopyBlock(file, source, start, length, buffer, bufferSize);
}

void ReplaceSource(M4AFile* file, const PathChar* newPath, const PathChar* sourcePath) {
    if (platform::Rename(newPath, sourcePath)) {
        // The rename is in the folder's entries, which a power cut could
        // still undo: the folder is synced too. The source has been replaced
        // whatever the sync says.
        platform::SyncFolderOf(sourcePath);
        return;
    }
    platform::Remove(newPath);
    file->status = kStatusReplaceFailed;
    ThrowEmpty();
}

namespace {

// The source's path with its links followed, released on every path out.
struct ResolvedPath {
    explicit ResolvedPath(PathChar* p) : path(p) {}
    ~ResolvedPath() { platform::HeapRelease(path); }
    ResolvedPath(const ResolvedPath&) = delete;
    ResolvedPath& operator=(const ResolvedPath&) = delete;
    PathChar* path;
};

}  // namespace

bool Optimize(M4AFile* file, const PathChar* source, const PathChar* second, M4AFile* saved,
              bool followLinks) {
    if (!file || !source || !*source) {
        if (file) file->status = kStatusOpenFailed;
        return false;
    }
    // A symbolic link is followed: the file it names is optimized in its own
    // folder, and the link keeps pointing at it. Otherwise the file is
    // replaced under the path's own name, which a link there fails.
    ResolvedPath resolved(followLinks ? platform::ResolveLinks(source)
                                      : DuplicateWideString(source));
    if (!resolved.path) {
        file->status = kStatusOpenFailed;
        return false;
    }
    const PathChar* real = resolved.path;
    file->path = DuplicateWideString(real);
    file->mode = 'r';
    // The lock of a save: no save of another handle or process writes the
    // file while it is copied, and none is lost by the rename. A caller that
    // holds it already (a save that optimizes after itself) says so.
    if (!file->Open("rb", saved == nullptr)) return false;
    // The media is read through a handle of its own; it must be the file
    // that was opened and locked, in the state it was opened in (or, after
    // a save, the file that save wrote).
    platform::File* media = platform::Open(real, "rb");
    platform::FileIdentity identity;
    platform::FileIdentity opened;
    M4AFile* locked = saved ? saved : file;
    bool same = media && platform::Identify(media, &identity) &&
                locked->saveGuard.Opened(&opened) &&
                (saved ? platform::SameFile(identity, opened)
                       : platform::SameState(identity, opened));
    if (!same) {
        if (media) platform::Close(media);
        file->sourceChanged = media != nullptr;
        file->status = kStatusOpenFailed;
        return false;
    }
    Optimizer optimizer(file, media, identity, &locked->saveLock);
    // The source is replaced at the end, so one that may not be written is
    // refused before anything is made.
    if (!platform::IsWritable(real)) {
        file->status = kStatusReplaceFailed;
        return false;
    }
    // A file with other names: the replacement would take only this name,
    // and the others would keep the old file.
    uint32_t links = 0;
    if (!platform::LinkCount(real, &links) || links > 1) {
        file->status = kStatusReplaceFailed;
        return false;
    }
    // What an earlier optimization of this file left when its process ended.
    platform::RemoveStaleTemporaries(real);
    file->ReadAtomTree();
    if (file->status != kStatusNone) return false;
    if (!file->CheckMovieHeader()) return false;
    file->CaptureSourceBytes();
    // A refusal names its cause; one that gives none is the file's
    // structure (a failed write throws instead).
    bool done = optimizer.Run(real, second);
    if (!done && file->status == kStatusNone) file->status = kStatusNotRewritable;
    return done;
}

}  // namespace velmor
