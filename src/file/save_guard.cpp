// The save guard and the lock of a handle from WriteM4A (see save_guard.h).
#include "file/save_guard.h"

#include <cstring>

#include "atoms/atom.h"
#include "file/file.h"
#include "file/optimize.h"
#include "foundation/error.h"
#include "io/source_bytes.h"

namespace velmor {

namespace {

const size_t kReadBlock = 64 * 1024;

uint64_t Rotate(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

uint64_t LittleEndian64(const uint8_t* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

uint64_t MixWord(uint64_t h, uint64_t w) {
    w *= 0x9E3779B97F4A7C15ull;
    w ^= w >> 31;
    h ^= w;
    return Rotate(h, 27) * 0xC2B2AE3D27D4EB4Full + 0x165667B19E3779F9ull;
}

}  // namespace

// ------------------------------------------------------------------ hash

void M4ASaveGuard::Hash::Add(const uint8_t* bytes, size_t n) {
    length += n;
    size_t i = 0;
    // pendingCount stays below 8 (the mask says so to the compiler too).
    while (pendingCount != 0 && i < n) {
        pending[pendingCount++ & 7] = bytes[i++];
        if (pendingCount == 8) {
            value = MixWord(value, LittleEndian64(pending));
            pendingCount = 0;
        }
    }
    for (; i + 8 <= n; i += 8) value = MixWord(value, LittleEndian64(bytes + i));
    while (i < n) pending[pendingCount++ & 7] = bytes[i++];
}

uint64_t M4ASaveGuard::Hash::Final() const {
    uint64_t h = value;
    if (pendingCount != 0) {
        uint8_t last[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(last, pending, pendingCount);
        h = MixWord(h, LittleEndian64(last));
    }
    h = MixWord(h, length);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// ------------------------------------------------------------------ guard

void M4ASaveGuard::SetOpened(const platform::FileIdentity& identity) {
    opened_ = identity;
    haveOpened_ = true;
    recorded_ = false;
    rangeCount_ = 0;
    freeSpace_.count = 0;
}

void M4ASaveGuard::AddFreeSpace(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Span span;
    span.start = start;
    span.end = end;
    freeSpace_.Add(span);
}

bool M4ASaveGuard::MeasureFreeSpace(platform::File* f, uint64_t size, uint8_t* block,
                                    uint64_t* hash) const {
    Hash h;
    for (uint32_t i = 0; i < freeSpace_.count; ++i) {
        uint64_t start = freeSpace_.elements[i].start;
        uint64_t end = freeSpace_.elements[i].end;
        if (end > size) return false;
        if (!platform::Seek(f, start)) return false;
        for (uint64_t left = end - start; left > 0;) {
            size_t want = left < kReadBlock ? static_cast<size_t>(left) : kReadBlock;
            if (platform::Read(f, block, want) != static_cast<long long>(want)) return false;
            h.Add(block, want);
            left -= want;
        }
    }
    *hash = h.Final();
    return true;
}

void M4ASaveGuard::AddRange(uint64_t start, uint64_t end, const uint8_t* expected) {
    if (end <= start) return;
    if (rangeCount_ == kMaxRanges) ThrowEmpty();
    ranges_[rangeCount_].start = start;
    ranges_[rangeCount_].end = end;
    ranges_[rangeCount_].expected = end == UINT64_MAX ? nullptr : expected;
    ++rangeCount_;
}

bool M4ASaveGuard::Measure(const PathChar* path, platform::FileIdentity* identity,
                           uint64_t* hashes, bool compareExpected) const {
    // hashes[kMaxRanges] is the hash of the free space.
    platform::File* f = platform::Open(path, "rb");
    if (!f) return false;
    uint8_t* block = static_cast<uint8_t*>(platform::HeapAllocate(kReadBlock));
    bool ok = block && platform::Identify(f, identity);
    for (uint32_t r = 0; ok && r < rangeCount_; ++r) {
        uint64_t start = ranges_[r].start;
        uint64_t end = ranges_[r].end == UINT64_MAX ? identity->size : ranges_[r].end;
        const uint8_t* expected = ranges_[r].expected;
        Hash hash;
        hashes[r] = 0;
        if (expected && !compareExpected) continue;
        // Expected bytes are compared in full: the file must hold them all.
        if (expected && end > identity->size) ok = false;
        if (ok && end > start) {
            // A range that reaches past the end of the file compares its bytes
            // up to the end; the sizes are compared separately.
            if (end > identity->size) end = identity->size > start ? identity->size : start;
            ok = platform::Seek(f, start);
            uint64_t left = end - start;
            while (ok && left > 0) {
                size_t want = left < kReadBlock ? static_cast<size_t>(left) : kReadBlock;
                long long got = platform::Read(f, block, want);
                if (got != static_cast<long long>(want)) {
                    ok = false;
                    break;
                }
                if (expected) {
                    if (std::memcmp(block, expected, want) != 0) ok = false;
                    expected += want;
                } else {
                    hash.Add(block, want);
                }
                left -= want;
            }
        }
        if (!ranges_[r].expected) hashes[r] = hash.Final();
    }
    if (ok) ok = MeasureFreeSpace(f, identity->size, block, &hashes[kMaxRanges]);
    platform::HeapRelease(block);
    platform::Close(f);
    return ok;
}

bool M4ASaveGuard::Record(const PathChar* path) {
    recorded_ = false;
    if (!haveOpened_) return false;
    platform::FileIdentity now;
    uint64_t hashes[kMaxRanges + 1] = {0, 0, 0, 0};
    if (!Measure(path, &now, hashes, false) || !platform::SameState(now, opened_))
        return false;
    identity_ = now;
    std::memcpy(hashes_, hashes, sizeof hashes_);
    freeHash_ = hashes[kMaxRanges];
    recorded_ = true;
    return true;
}

bool M4ASaveGuard::Unchanged(const PathChar* path) const {
    if (!recorded_) return false;
    platform::FileIdentity now;
    uint64_t hashes[kMaxRanges + 1] = {0, 0, 0, 0};
    if (!Measure(path, &now, hashes, true) || !platform::SameState(now, identity_))
        return false;
    return std::memcmp(hashes, hashes_, sizeof hashes_) == 0 && hashes[kMaxRanges] == freeHash_;
}

bool M4ASaveGuard::RecordAfterOwnWrites(const PathChar* path) {
    if (!recorded_) return false;
    recorded_ = false;
    // The save's own writes may have reached the kept bytes' place.
    for (uint32_t r = 0; r < rangeCount_; ++r) ranges_[r].expected = nullptr;
    platform::FileIdentity now;
    uint64_t hashes[kMaxRanges + 1] = {0, 0, 0, 0};
    // The failed attempt may have written anywhere in the free space, and
    // may have cut the file shorter than some of it: the free space is no
    // longer compared, only the ranges.
    freeSpace_.count = 0;
    if (!Measure(path, &now, hashes, false) || !platform::SameFile(now, identity_)) return false;
    identity_ = now;
    std::memcpy(hashes_, hashes, sizeof hashes_);
    freeHash_ = hashes[kMaxRanges];
    recorded_ = true;
    return true;
}

// ------------------------------------------------------------------ file object

bool M4AFile::TakeSaveLock(platform::File* f) {
    platform::SaveLock* lock = nullptr;
    switch (platform::LockForSaving(f, &lock)) {
    case platform::LockOutcome::kLocked:
        break;
    case platform::LockOutcome::kUnsupported:
        // Where the file system has no locks, the save goes ahead without
        // one; the comparison before writing still protects the file.
        break;
    case platform::LockOutcome::kHeld:
    case platform::LockOutcome::kFailed:
        return false;
    }
    // The state once no other save can change it any more.
    platform::FileIdentity identity;
    if (!platform::Identify(f, &identity)) {
        platform::Unlock(lock);
        return false;
    }
    ReleaseSaveLock();
    saveLock = lock;
    saveGuard.SetOpened(identity);
    return true;
}

void M4AFile::ReleaseSaveLock() {
    platform::Unlock(saveLock);
    saveLock = nullptr;
}

bool M4AFile::RecordSaveSource() {
    const SavePlan& plan = savePlan;
    if (!plan.prepared) return false;
    // The movie atom as it was read, compared with the bytes kept of it when
    // there are any. The save writes over the old movie atom (its header
    // becomes free), into free atoms inside the file (whose headers it
    // rereads when it closes), from markerPosition on, where the space that
    // holds nothing at the end of the file begins, and possibly the size
    // field of the atom at the end that runs to the end of the file.
    uint64_t movieLength = plan.movieEnd - plan.movieStart;
    const uint8_t* kept =
        sourceBytes ? sourceBytes->Find(plan.movieStart, movieLength) : nullptr;
    saveGuard.AddRange(plan.movieStart, plan.movieEnd, kept);
    saveGuard.AddRange(plan.markerPosition, UINT64_MAX);
    if (plan.patchSize) saveGuard.AddRange(plan.patchPosition, plan.patchPosition + 16);
    return saveGuard.Record(path);
}

void M4AFile::GuardSave() {
    // Only a planned save writes the file.
    if (!savePlan.prepared || saveGuard.Unchanged(path)) return;
    // Another program changed the file: nothing of this save may reach it.
    // The stream is dropped without writing what it may still buffer from
    // an earlier failed attempt, and the lock goes with the handle.
    delete stream;
    stream = nullptr;
    ReleaseSaveLock();
    sourceChanged = true;
    ThrowEmpty();
}

void M4AFile::RecordOwnWrites() { saveGuard.RecordAfterOwnWrites(path); }

void M4AFile::CheckSavedFileIsNamed() {
    platform::FileIdentity opened;
    if (!saveGuard.Opened(&opened)) return;
    platform::FileIdentity now;
    if (platform::IdentifyPath(path, &now) && platform::SameFile(now, opened)) return;
    // Another program put a file of its own at the path (or removed it)
    // while the save wrote: the new tags went into the file that is no
    // longer there, and the other program's file stays as it is.
    ReleaseSaveLock();
    sourceChanged = true;
    status = kStatusOpenFailed;
    ThrowEmpty();
}

void M4AFile::FinishAfterSave(AfterSave* after) {
    // Temporaries that killed optimizations of this file left; the lock
    // keeps any optimization of it from running now.
    platform::RemoveStaleTemporaries(path);
    if (!after) return;
    after->saved = true;
    if (!after->optimize || !after->movieWasFirst || after->movieIsFirst) return;
    // The save moved the movie atom behind the media: the file is
    // optimized while this object still holds the lock, so that no other
    // save comes between the two and is lost by the rename.
    M4AFile* copy = nullptr;
    try {
        copy = new M4AFile();
        copy->status = kStatusNone;
        after->optimized = Optimize(copy, path, nullptr, this);
        after->optimizeStatus = copy->status;
    } catch (M4AError* error) {
        M4AError::Release(error);
        after->optimized = false;
        after->optimizeStatus = copy ? copy->status : 0;
    } catch (...) {
        after->optimized = false;
    }
    if (copy) {
        copy->CloseStream();
        delete copy;
    }
}

}  // namespace velmor
