// Byte-level input and output of an MPEG-4 file: positions, raw blocks,
// big-endian integers, fixed-point and floating values, three forms of text,
// a bit reader and writer, and the descriptor size code. Atoms, properties
// and descriptors see only this class, never tracks, tags or saving.
#ifndef VELMOR_IO_BYTE_IO_H
#define VELMOR_IO_BYTE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/file.h"

namespace velmor {

class M4ASourceBytes;

// Status codes that the file object records; the host sees them in the
// `channels` field of its record after a failed ReadM4A or WriteM4A.
enum M4AStatus : uint16_t {
    kStatusNone = 0,
    kStatusCheckOnly = 1,
    kStatusRootPresent = 2,
    kStatusRootNotCreated = 3,
    kStatusNoModificationTime = 4,
    kStatusNoTimeScale = 5,
    kStatusNoDuration = 6,
    kStatusOpenFailed = 7,
    kStatusTrackFailed = 8,
    kStatusNoSize = 9,
    // Saving would have to move the movie atom behind movie fragments,
    // where players no longer find the fragments' tracks.
    kStatusFragmentsFollow = 10,
    kStatusSecondMovie = 11,
    kStatusNoMovie = 12,
    kStatusNoSuchTrack = 13,
    kStatusReplaceFailed = 15,
    kStatusReadOnlyMode = 16,
    kStatusDescriptorOverrun = 18,
    kStatusReadError = 21,
    kStatusNoTrack = 22,
    // A track's chunks reach outside the atoms that hold media (beyond a
    // media atom's end, into free space or past the end of a cut-off file):
    // the space a save writes may hold media, so nothing is saved.
    kStatusMediaOutside = 23,
    // (Optimizing) the file's structure is one the copy cannot rewrite
    // faithfully: fragments, a second movie atom, media that no chunk of a
    // track whose tables the copy rewrites accounts for, and the like.
    kStatusNotRewritable = 24,
};

// A platform file with a large buffer of its own, so that byte-at-a-time
// reads of text and bit fields cost no system call each; blocks larger than
// the buffer go straight to the system.
class M4AStream {
public:
    static const size_t kBufferSize = 256 * 1024;
    // The first fill after a move reads this much; each further fill in
    // sequence reads twice as much, up to kLargestFill. Reading the header of
    // an atom that is then passed over (the media data) costs a small read,
    // not a full buffer.
    static const size_t kFirstFill = 4 * 1024;
    // Reads of this size or more go straight into the caller's memory; the
    // buffer serves the small fields in between, so that only its first
    // pages are ever touched by reading.
    static const size_t kLargestFill = 64 * 1024;

    // Takes ownership of an open platform file; null makes a stream that
    // lives in memory only (an atom serialised to learn its bytes first),
    // whose bytes Data() and MemoryLength() give.
    explicit M4AStream(platform::File* file);
    // A stream in memory that holds a copy of `n` bytes, positioned at 0
    // (an atom's kept payload, read again through its fields).
    M4AStream(const uint8_t* bytes, size_t n);
    const uint8_t* Data() const { return buffer_; }
    size_t MemoryLength() const { return length_; }
    bool InMemory() const { return file_ == nullptr; }
    // A stream in memory: room for `n` bytes at once, so that writing about
    // that much grows the buffer (and copies it) no more.
    void ReserveMemory(size_t n);
    ~M4AStream();  // closes without reporting errors; prefer Close()
    M4AStream(const M4AStream&) = delete;
    M4AStream& operator=(const M4AStream&) = delete;

    // Reads up to n bytes; returns how many arrived (fewer only at the end of
    // the file). Raises the empty error when the system reports a failure.
    // Bytes already in the buffer are copied here, without a call.
    size_t Read(void* buffer, size_t n) {
        if (n <= length_ - cursor_) {
            std::memcpy(buffer, buffer_ + cursor_, n);
            cursor_ += n;
            return n;
        }
        return ReadFromSystem(buffer, n);
    }
    // Writes n bytes or raises the empty error.
    void Write(const void* buffer, size_t n);
    // Writes `length` bytes of another platform file, read from position
    // `from` there, at the current position, moving past them. The bytes go
    // from file to file inside the system where it offers that; false when
    // it does not, and nothing has been written (the caller then reads and
    // writes them itself). Raises the empty error when the copy fails or the
    // source ends early.
    bool CopyFrom(platform::File* source, uint64_t from, uint64_t length);
    // The same by sharing the source's blocks (platform::ShareRange): the
    // current position and `from` must lie on block boundaries and `length`
    // be whole blocks or reach the source's end. False, having done
    // nothing, when the file system cannot share them.
    bool ShareFrom(platform::File* source, uint64_t from, uint64_t length);
    uint64_t Tell() const { return base_ + cursor_; }
    // Moves to any position; beyond the end is allowed.
    void Seek(uint64_t position);
    // Writes out buffered bytes and asks the system to sync them (when
    // anything was written since the last sync); raises on failure.
    void Flush();
    // Writes out buffered bytes without asking for a sync; raises on
    // failure. The next Flush syncs them.
    void WriteOut() { FlushDirty(); }
    // Size of the file including bytes still in the buffer.
    bool Size(uint64_t* size);
    // A number no other stream of this process has had: what was read from
    // a stream can tell whether it is still that stream.
    uint64_t Serial() const { return serial_; }
    // Forgets buffered bytes, written or not, so that a write that failed is
    // not tried again by a later flush; what is read next comes from the file.
    // The position goes back to 0.
    void Discard();
    // Writes out buffered bytes, then cuts or extends the file to `size`
    // (the next Flush syncs it); raises on failure. The position goes back
    // to 0.
    void SetSize(uint64_t size);
    // Flushes and closes; false when anything failed. The stream is unusable
    // afterwards.
    bool Close();

private:
    size_t ReadFromSystem(void* buffer, size_t n);
    // Writes out what is buffered, forgets the buffer and puts the system's
    // position where the cursor stands.
    void RestartAtCursor();
    void Fill();
    void FlushDirty();
    void WriteToMemory(const uint8_t* src, size_t n);

    platform::File* file_;
    uint64_t serial_;
    uint8_t* buffer_ = nullptr;
    size_t capacity_ = 0;    // bytes allocated for the buffer
    uint64_t base_ = 0;      // file position of buffer_[0]
    size_t length_ = 0;      // valid bytes in the buffer
    size_t cursor_ = 0;      // current position inside the buffer
    size_t dirtyFrom_ = 0;   // modified range [dirtyFrom_, dirtyTo_)
    size_t dirtyTo_ = 0;
    size_t fillSize_ = kFirstFill;  // bytes the next fill asks for
    bool unsynced_ = false;  // written since the last Flush reached the system
    uint64_t systemPosition_ = 0;  // where the platform file stands
    bool systemPositionKnown_ = false;
};

class M4AByteIO {
public:
    M4AByteIO() = default;
    virtual ~M4AByteIO();
    M4AByteIO(const M4AByteIO&) = delete;
    M4AByteIO& operator=(const M4AByteIO&) = delete;

    uint16_t status = 0;
    M4AStream* stream = nullptr;
    char mode = 0;  // 'r' or 'w'
    uint64_t currentSize = 0;
    uint8_t readBitCount = 0;
    uint8_t readBitBuffer = 0;
    uint8_t writeBitCount = 0;
    uint8_t writeBitBuffer = 0;
    // End of the atom being read: reads of counts and lengths are checked
    // against it before they allocate. UINT64_MAX means the end of the file.
    uint64_t readLimit = UINT64_MAX;
    // The bytes of the file as read, once they are kept (not owned): tables
    // whose rows were left undecoded decode them from here rather than from
    // a file that may since have been written over.
    const M4ASourceBytes* capturedBytes = nullptr;

    // Bytes between the position and the read limit (or the end of file).
    uint64_t Remaining();

    uint64_t GetPosition(M4AStream* s = nullptr);
    void SetPosition(uint64_t position, M4AStream* s = nullptr);
    uint64_t GetSize();

    // n bytes, or 0 when the file ended first (the missing bytes of the
    // buffer are then zero). 0 also when n is 0 or there is no stream.
    uint32_t ReadBytes(void* buffer, uint32_t n, M4AStream* s = nullptr);
    uint32_t PeekBytes(void* buffer, uint32_t n, M4AStream* s = nullptr);
    void WriteBytes(const void* buffer, uint32_t n, M4AStream* s = nullptr);

    // Integer readers deliver zeros for the bytes past the end of the file.
    uint8_t ReadUInt8();
    uint16_t ReadUInt16();
    uint32_t ReadUInt24();
    uint32_t ReadUInt32();
    uint64_t ReadUInt64();
    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value);
    void WriteUInt24(uint32_t value);
    void WriteUInt32(uint32_t value);
    void WriteUInt64(uint64_t value);

    // Fixed-point values with 8 or 16 bits on each side of the point. They
    // are read as the word that holds them (ReadUInt16, ReadUInt32) and
    // converted here, so that the reader can keep the word and write an
    // unchanged value back as the same bits. The writers truncate toward
    // zero and raise the empty error for values the field cannot hold: NaN,
    // -1 or less, and 2^8 (2^16) or more.
    static float Fixed8_8Value(uint16_t word);
    static float Fixed16_16Value(uint32_t word);
    void WriteFixed8_8(float value);
    void WriteFixed16_16(float value);
    void WriteFloat(float value);

    // Reads up to and including a zero byte; the end of the file ends the
    // text as well. When the text would run past the read limit, the
    // position is left one byte past the limit, which fails the atom's read.
    char* ReadString();
    void WriteString(const char* text);
    // A text preceded by its count of characters of charSize bytes: one
    // count byte, or with extendedCount as many as needed, each 255 adding
    // to the next (the end of the atom also ends them). `*length` receives
    // the byte length, as the text may hold zero bytes. A text that would
    // run past the read limit, or of 2^32 - 1 bytes or more, allocates
    // nothing, gives an empty text and fails the read.
    char* ReadCountedString(uint8_t charSize, bool extendedCount,
                            uint32_t* length);
    // Writes `length` bytes of text after their count; raises the empty
    // error when one count byte cannot hold the count.
    void WriteCountedString(const char* text, uint32_t length, uint8_t charSize,
                            bool extendedCount);

    uint64_t ReadBits(uint8_t n);
    void ResetReadBits() { readBitCount = 0; }
    void WriteBits(uint64_t value, uint8_t n);
    void PadWriteBits(bool withOnes);

    uint32_t ReadMpegLength();
    // Writes a descriptor length in exactly `width` bytes (1 to 4), seven
    // bits a byte, the high bit set on all but the last; the value must fit.
    void WriteMpegLengthOfWidth(uint32_t value, uint32_t width);

    // Marks the read of the current atom as failed: the position moves one
    // byte past the read limit, which the atom detects.
    void FailRead();

protected:
    M4AStream* Which(M4AStream* s) { return s ? s : stream; }
};

// Keeps a read limit for the lifetime of a scope and restores the old one.
class M4AReadLimitScope {
public:
    M4AReadLimitScope(M4AByteIO* io, uint64_t limit) : io_(io), old_(0) {
        if (io_) {
            old_ = io_->readLimit;
            if (limit < io_->readLimit) io_->readLimit = limit;
        }
    }
    ~M4AReadLimitScope() {
        if (io_) io_->readLimit = old_;
    }
    M4AReadLimitScope(const M4AReadLimitScope&) = delete;
    M4AReadLimitScope& operator=(const M4AReadLimitScope&) = delete;

private:
    M4AByteIO* io_;
    uint64_t old_;
};

}  // namespace velmor

#endif
