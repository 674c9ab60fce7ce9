// What a save compares before it writes: the file at the path must still be
// the file WriteM4A opened, with the size and modification time it had then,
// and the same bytes where the movie atom was read and where the save will
// write. Another program that replaced, truncated, extended or rewrote the
// file in between makes the save give up instead of destroying its work.
#ifndef VELMOR_FILE_SAVE_GUARD_H
#define VELMOR_FILE_SAVE_GUARD_H

#include <cstdint>

#include "foundation/array.h"
#include "io/file.h"

namespace velmor {

class M4ASaveGuard {
public:
    static const uint32_t kMaxRanges = 3;

    // The file as it was opened for saving (from the descriptor the save
    // lock is held on), before anything was read from it.
    void SetOpened(const platform::FileIdentity& identity);
    // The identity given to SetOpened; false before it.
    bool Opened(platform::FileIdentity* identity) const {
        if (haveOpened_) *identity = opened_;
        return haveOpened_;
    }

    // Adds a range of bytes to compare, [start, end); an `end` of UINT64_MAX
    // means to the end of the file. With `expected` (bytes kept when the
    // file was read, which must outlive the guard's use) the range is
    // compared with those bytes; without, with a hash of its bytes now.
    // Empty ranges are not kept.
    void AddRange(uint64_t start, uint64_t end, const uint8_t* expected = nullptr);

    // Adds a range of free space the save may write into, [start, end):
    // all of them are compared together, by one hash of their bytes.
    void AddFreeSpace(uint64_t start, uint64_t end);

    // Reads the file at `path` and records the hashes of the ranges without
    // expected bytes. False when it cannot be read or is no longer the file
    // of SetOpened, in the same state.
    bool Record(const PathChar* path);

    // Whether the file at `path` is the recorded file in the recorded state
    // with the recorded bytes in every range.
    bool Unchanged(const PathChar* path) const;

    // After a save that wrote part of its bytes and then failed: records the
    // file as that save left it (every range by its hash from then on), so
    // that another attempt compares against the save's own writes. The file must still be the same file; false
    // (and every later Unchanged false) otherwise or when it cannot be read.
    bool RecordAfterOwnWrites(const PathChar* path);

    // 64-bit hash of a block of bytes; `state` carries it from one block to
    // the next of the same range, in blocks of any length.
    struct Hash {
        uint64_t value = 0x243F6A8885A308D3ull;
        uint64_t length = 0;
        uint8_t pending[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        uint32_t pendingCount = 0;
        void Add(const uint8_t* bytes, size_t n);
        uint64_t Final() const;
    };

private:
    struct Range {
        uint64_t start = 0;
        uint64_t end = 0;
        const uint8_t* expected = nullptr;
    };
    // Opens the file, identifies it and hashes the ranges into `hashes`;
    // with `compareExpected` a range with expected bytes is compared with
    // them instead (false when they differ), otherwise passed over.
    bool Measure(const PathChar* path, platform::FileIdentity* identity, uint64_t* hashes,
                 bool compareExpected) const;
    // Hashes the free space into `hash`; false when the file ends before it.
    bool MeasureFreeSpace(platform::File* f, uint64_t size, uint8_t* block,
                          uint64_t* hash) const;

    platform::FileIdentity opened_;
    bool haveOpened_ = false;
    bool recorded_ = false;
    platform::FileIdentity identity_;
    Range ranges_[kMaxRanges];
    uint64_t hashes_[kMaxRanges] = {0, 0, 0};
    uint32_t rangeCount_ = 0;
    struct Span {
        uint64_t start;
        uint64_t end;
    };
    M4AArray<Span> freeSpace_;
    uint64_t freeHash_ = 0;
};

}  // namespace velmor

#endif
