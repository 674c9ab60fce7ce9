/*
 * Moves bytes between a file, or a block of memory, and the typed values that atoms are made of.
 * M4AStream keeps one buffer as a window on the file: it holds length_ valid bytes from file
 * offset base_, the cursor stands at base_ + cursor_, and the range from dirtyFrom_ to dirtyTo_
 * still has to be written. Reads refill the window and small writes collect in it, while large
 * blocks and system copies bypass it, so each of those writes the dirty range out first. A stream
 * without a file_ works on the buffer alone. M4AByteIO builds big-endian integers, fixed-point
 * numbers, strings, bit fields and packed lengths on such a stream; failed system calls and values
 * that cannot be coded end in ThrowEmpty.
 */
#include "io/byte_io.h"

#include <atomic>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/platform.h"

namespace velmor {

// ---------------------------------------------------------------- M4AStream

namespace {
// Atomic, so that streams made on different threads still get different numbers; counting starts
// at 1.
std::atomic<uint64_t> g_nextStreamSerial(1);
}  // namespace

// The stream owns the file from here on: Close or the destructor closes it.
M4AStream::M4AStream(platform::File* file) : file_(file), serial_(g_nextStreamSerial++) {
    // Reading needs no more than the largest fill; the buffer grows to its
    // full size when the first bytes are written.
    buffer_ = static_cast<uint8_t*>(Allocate(kLargestFill));
    capacity_ = kLargestFill;
}

// Works on a copy, so the caller's bytes need not outlive the call. With n of 0 the copy is
// skipped, as the source pointer may then be null.
M4AStream::M4AStream(const uint8_t* bytes, size_t n)
    : file_(nullptr), serial_(g_nextStreamSerial++) {
    buffer_ = static_cast<uint8_t*>(Allocate(n));
    if (n) std::memcpy(buffer_, bytes, n);
    capacity_ = n;
    length_ = n;
}

// Dirty bytes are not written here, since a failed write could not be reported from a destructor.
// A caller that wants them in the file calls Flush or Close first.
M4AStream::~M4AStream() {
    if (file_) platform::Close(file_);
    Free(buffer_);
}

// Writes the dirty range at its place in the file and marks the buffer as having nothing to write.
// The valid bytes, the cursor and base_ stay as they are, so reading can go on from the same
// window.
void M4AStream::FlushDirty() {
    if (!file_) {
        dirtyFrom_ = dirtyTo_ = 0;
        return;
    }
    if (dirtyTo_ <= dirtyFrom_) return;
    uint64_t at = base_ + dirtyFrom_;
    // The system's own file position is tracked so that consecutive writes need no seek. After a
    // failed call it counts as unknown, which forces a seek the next time.
    if (!systemPositionKnown_ || systemPosition_ != at) {
        if (!platform::Seek(file_, at)) ThrowEmpty();
    }
    size_t n = dirtyTo_ - dirtyFrom_;
    // Set before the write, because even a write that fails halfway may have changed the file.
    unsynced_ = true;
    size_t written = platform::Write(file_, buffer_ + dirtyFrom_, n);
    // The dirty range is kept on failure: a later flush seeks again and writes the whole range
    // once more.
    if (written != n) {
        systemPositionKnown_ = false;
        ThrowEmpty();
    }
    systemPosition_ = at + n;
    systemPositionKnown_ = true;
    dirtyFrom_ = dirtyTo_ = 0;
}

// Goes further than FlushDirty, which only hands the bytes to the system: this also asks the
// system to put them on the disk. unsynced_ is cleared only after that succeeded, so a failed
// flush is asked for again.
void M4AStream::Flush() {
    FlushDirty();
    if (!file_) return;
    // A second flush with nothing written since the first has nothing to
    // hand to the disk; asking the system again would only wait for it.
    if (!unsynced_) return;
    if (!platform::Flush(file_)) ThrowEmpty();
    unsynced_ = false;
}

// Moves the window so that it begins, empty, at the cursor. The dirty bytes must go first, because
// their place in the file is computed from the old base_. The system's position then equals base_,
// as the reads that follow require.
void M4AStream::RestartAtCursor() {
    FlushDirty();
    base_ += cursor_;
    cursor_ = 0;
    length_ = 0;
    if (!systemPositionKnown_ || systemPosition_ != base_) {
        if (!platform::Seek(file_, base_)) ThrowEmpty();
        systemPosition_ = base_;
        systemPositionKnown_ = true;
    }
}

void M4AStream::Fill() {
    // Called when the cursor has reached the end of the valid bytes.
    RestartAtCursor();
    long long got = platform::Read(file_, buffer_, fillSize_);
    if (got < 0) {
        systemPositionKnown_ = false;
        ThrowEmpty();
    }
    // Reading on in sequence doubles the size of the next fill up to the largest, while a seek out
    // of the window drops it back to kFirstFill. Scattered small reads thus fetch little and long
    // runs need few system calls.
    if (fillSize_ < kLargestFill) fillSize_ *= 2;
    length_ = static_cast<size_t>(got);
    systemPosition_ = base_ + length_;
}

// Copies up to n bytes to the caller and returns how many there were; fewer than n means that the
// end was reached. What the window still holds is used up first, and only then is the file asked.
size_t M4AStream::ReadFromSystem(void* out, size_t n) {
    uint8_t* dest = static_cast<uint8_t*>(out);
    size_t done = 0;
    if (!file_) {
        // In memory: what lies before the end is all there is.
        if (cursor_ < length_) {
            done = length_ - cursor_ < n ? length_ - cursor_ : n;
            std::memcpy(dest, buffer_ + cursor_, done);
            cursor_ += done;
        }
        return done;
    }
    while (done < n) {
        if (cursor_ < length_) {
            size_t take = length_ - cursor_;
            if (take > n - done) take = n - done;
            std::memcpy(dest + done, buffer_ + cursor_, take);
            cursor_ += take;
            done += take;
            continue;
        }
        size_t left = n - done;
        // Only the part still missing counts here: a big request whose remainder after the
        // buffered bytes is below the largest fill goes through the buffer.
        if (left >= kLargestFill) {
            // A large block goes straight from the system into the caller's
            // memory, without passing through the buffer.
            RestartAtCursor();
            while (left > 0) {
                long long got = platform::Read(file_, dest + done, left);
                if (got < 0) {
                    systemPositionKnown_ = false;
                    ThrowEmpty();
                }
                if (got == 0) break;
                done += static_cast<size_t>(got);
                left -= static_cast<size_t>(got);
                // The window stays empty and moves along with the bytes read, so the stream's
                // position is right even if a later pass throws.
                base_ += static_cast<uint64_t>(got);
                systemPosition_ = base_;
            }
            return done;
        }
        Fill();
        // An empty window straight after a fill means the end of the file; without this check the
        // loop would never end.
        if (length_ == 0) break;
    }
    return done;
}

// Enlarges the block ahead of a known amount of writing, sparing WriteToMemory its repeated
// growth. Neither the length nor the cursor changes, and a smaller request never shrinks the
// block.
void M4AStream::ReserveMemory(size_t n) {
    if (!InMemory() || n <= capacity_) return;
    buffer_ = static_cast<uint8_t*>(Reallocate(buffer_, n));
    platform::Prefault(buffer_ + capacity_, n - capacity_);
    capacity_ = n;
}

void M4AStream::WriteToMemory(const uint8_t* src, size_t n) {
    // Tested by subtraction, since cursor_ + n could itself wrap round and pass as a small number.
    if (n > SIZE_MAX - cursor_) ThrowEmpty();
    size_t end = cursor_ + n;
    if (end > capacity_) {
        // Doubling keeps the number of reallocations low over many small writes. From a capacity
        // of 100, an end at 150 gives 200, while an end at 500 gives exactly 500.
        size_t grown = capacity_ * 2 > end ? capacity_ * 2 : end;
        buffer_ = static_cast<uint8_t*>(Reallocate(buffer_, grown));
        // The new part's pages at once, rather than one fault at a time.
        platform::Prefault(buffer_ + capacity_, grown - capacity_);
        capacity_ = grown;
    }
    std::memcpy(buffer_ + cursor_, src, n);
    cursor_ = end;
    if (end > length_) length_ = end;
}

// Writes at the cursor along one of three ways: into memory, straight to the file for blocks of at
// least kBufferSize, or into the buffer for smaller ones, which reach the file at a later
// FlushDirty.
void M4AStream::Write(const void* in, size_t n) {
    const uint8_t* src = static_cast<const uint8_t*>(in);
    if (!file_) {
        WriteToMemory(src, n);
        return;
    }
    if (n >= kBufferSize) {
        // Media blocks are written straight through.
        FlushDirty();
        uint64_t at = base_ + cursor_;
        if (!systemPositionKnown_ || systemPosition_ != at) {
            if (!platform::Seek(file_, at)) ThrowEmpty();
        }
        unsynced_ = true;
        size_t written = platform::Write(file_, src, n);
        // The position counts as unknown until the whole block is known to be written, so that a
        // short write leaves no wrong position behind.
        systemPositionKnown_ = false;
        if (written != n) ThrowEmpty();
        systemPosition_ = at + n;
        systemPositionKnown_ = true;
        // The old window may hold bytes this block has just replaced, so an empty one starts after
        // the block.
        base_ = at + n;
        cursor_ = 0;
        length_ = 0;
        return;
    }
    // The first small write enlarges the buffer from the size that reading needs. The window's
    // valid bytes and the cursor keep their offsets.
    if (capacity_ < kBufferSize) {
        buffer_ = static_cast<uint8_t*>(Reallocate(buffer_, kBufferSize));
        capacity_ = kBufferSize;
    }
    size_t done = 0;
    while (done < n) {
        // The buffer is full up to its end: write it out and let the window go on right behind it.
        // FlushDirty comes first because it still needs the old base_.
        if (cursor_ >= kBufferSize) {
            FlushDirty();
            base_ += cursor_;
            cursor_ = 0;
            length_ = 0;
        }
        size_t take = kBufferSize - cursor_;
        if (take > n - done) take = n - done;
        std::memcpy(buffer_ + cursor_, src + done, take);
        // An empty range means nothing is dirty, so the range starts at this piece. Otherwise the
        // one range is stretched over both: writes at 0 to 10 and 100 to 110 give 0 to 110. The
        // bytes between are valid file contents, as the cursor never stands beyond length_, and
        // writing them back changes nothing.
        if (dirtyTo_ <= dirtyFrom_) {
            dirtyFrom_ = cursor_;
            dirtyTo_ = cursor_ + take;
        } else {
            if (cursor_ < dirtyFrom_) dirtyFrom_ = cursor_;
            if (cursor_ + take > dirtyTo_) dirtyTo_ = cursor_ + take;
        }
        cursor_ += take;
        if (cursor_ > length_) length_ = cursor_;
        done += take;
    }
}

// Has the system copy a range of another file to the cursor. False means the system call did not
// succeed, and the cursor is where it was; a copy that ended early moves the position past what
// was copied and then throws.
bool M4AStream::CopyFrom(platform::File* source, uint64_t from, uint64_t length) {
    if (length == 0) return true;
    // Both the source and the target may depend on bytes still in the buffer, and a later flush of
    // them would overwrite what is copied now.
    FlushDirty();
    uint64_t at = base_ + cursor_;
    uint64_t copied = 0;
    unsynced_ = true;
    if (!platform::CopyRange(source, from, file_, at, length, &copied)) return false;
    // The copy wrote behind the buffer's back: whatever it holds of that
    // range is stale, so it starts afresh after the copied bytes. The
    // system's own position did not move.
    base_ = at + copied;
    cursor_ = 0;
    length_ = 0;
    fillSize_ = kFirstFill;
    if (copied != length) ThrowEmpty();
    return true;
}

// Like CopyFrom, but through the platform's range sharing, which takes the whole range or reports
// false. After false the position is unchanged.
bool M4AStream::ShareFrom(platform::File* source, uint64_t from, uint64_t length) {
    if (length == 0) return true;
    FlushDirty();
    uint64_t at = base_ + cursor_;
    if (!platform::ShareRange(source, from, file_, at, length)) return false;
    // As after a system copy: the buffer starts afresh after the range, and
    // the range must reach the disk with the next flush.
    unsynced_ = true;
    base_ = at + length;
    cursor_ = 0;
    length_ = 0;
    fillSize_ = kFirstFill;
    return true;
}

void M4AStream::Seek(uint64_t position) {
    if (!file_) {
        // Where size_t has 32 bits, a position that does not survive the conversion is refused
        // rather than cut down.
        if (static_cast<uint64_t>(static_cast<size_t>(position)) != position) ThrowEmpty();
        size_t at = static_cast<size_t>(position);
        if (at > length_) {
            // Past the end: the bytes in between are zeros, so that the
            // cursor never stands beyond the valid bytes.
            cursor_ = length_;
            while (cursor_ < at) {
                static const uint8_t kZeros[256] = {0};
                size_t n = at - cursor_ < sizeof(kZeros) ? at - cursor_ : sizeof(kZeros);
                WriteToMemory(kZeros, n);
            }
        }
        cursor_ = at;
        return;
    }
    // The end of the window counts as inside: a read from there fills the next window and a write
    // appends to this one. Dirty bytes stay in the buffer, so short moves back and forth cost no
    // system call.
    if (position >= base_ && position <= base_ + length_) {
        cursor_ = static_cast<size_t>(position - base_);
        return;
    }
    // No system seek happens here; the next read or write makes one if the system's position
    // differs.
    FlushDirty();
    base_ = position;
    cursor_ = 0;
    length_ = 0;
    fillSize_ = kFirstFill;
}

bool M4AStream::Size(uint64_t* size) {
    if (!file_) {
        *size = length_;
        return true;
    }
    uint64_t system = 0;
    if (!platform::Size(file_, &system)) return false;
    // Bytes written past the end of the file may still be in the buffer. With 1000 bytes in the
    // file and a window of 300 bytes from 900, the size is 1200.
    uint64_t buffered = base_ + length_;
    *size = buffered > system ? buffered : system;
    return true;
}

// Drops the buffered bytes without writing them. unsynced_ stays as it is, because what the system
// already received still has to reach the disk.
void M4AStream::Discard() {
    if (!file_) return;
    // Nothing buffered counts any more, not even for the size: the position
    // starts again at 0.
    base_ = 0;
    cursor_ = 0;
    length_ = 0;
    dirtyFrom_ = dirtyTo_ = 0;
    fillSize_ = kFirstFill;
    systemPositionKnown_ = false;
}

// Dirty bytes are written before the size changes, so that a cut also applies to them. Afterwards
// the position is 0, and a caller that wants to go on elsewhere must seek.
void M4AStream::SetSize(uint64_t size) {
    if (!file_) ThrowEmpty();
    FlushDirty();
    unsynced_ = true;
    if (!platform::SetSize(file_, size)) ThrowEmpty();
    // The buffer may hold bytes past the new end: it starts afresh, and so
    // does the position.
    base_ = 0;
    cursor_ = 0;
    length_ = 0;
    fillSize_ = kFirstFill;
    systemPositionKnown_ = false;
}

// The file is closed even when the last bytes could not be written, and either failure gives false
// instead of an error thrown. This does not wait for the disk; Flush beforehand does.
bool M4AStream::Close() {
    bool ok = true;
    try {
        FlushDirty();
    } catch (M4AError* e) {
        M4AError::Release(e);
        ok = false;
    }
    if (file_ && !platform::Close(file_)) ok = false;
    // Keeps the destructor from closing the file a second time.
    file_ = nullptr;
    return ok;
}

// ---------------------------------------------------------------- M4AByteIO

M4AByteIO::~M4AByteIO() {}

// The bytes left before the read limit, which in read mode is never taken beyond the file's size.
// A position at or past the limit gives 0 rather than a wrapped difference: at 100 with a limit of
// 120 it is 20, at 130 it is 0.
uint64_t M4AByteIO::Remaining() {
    if (!stream) return 0;
    uint64_t pos = stream->Tell();
    uint64_t limit = readLimit;
    if (mode == 'r' && currentSize < limit) limit = currentSize;
    return limit > pos ? limit - pos : 0;
}

// Marks a failed read by placing the position one byte past the limit, where the check for
// overrunning an atom finds it. Without a limit the file's size stands in, since adding 1 to
// UINT64_MAX would give position 0.
void M4AByteIO::FailRead() {
    uint64_t limit = readLimit;
    if (limit == UINT64_MAX) limit = currentSize;
    SetPosition(limit + 1);
}

uint64_t M4AByteIO::GetPosition(M4AStream* s) {
    M4AStream* st = Which(s);
    if (!st) ThrowEmpty();
    return st->Tell();
}

void M4AByteIO::SetPosition(uint64_t position, M4AStream* s) {
    M4AStream* st = Which(s);
    if (!st) ThrowEmpty();
    st->Seek(position);
}

// While writing, the size is the current position, so it is the end of the output only when the
// position stands there.
uint64_t M4AByteIO::GetSize() {
    if (mode == 'w') currentSize = GetPosition();
    return currentSize;
}

// Returns n or 0, never a partial count, so callers need only tell the two apart.
uint32_t M4AByteIO::ReadBytes(void* buffer, uint32_t n, M4AStream* s) {
    M4AStream* st = Which(s);
    if (n == 0 || !st) return 0;
    uint64_t at = st->Tell();
    size_t got = st->Read(buffer, n);
    if (got < n) {
        // The file ended inside the value: the missing bytes read as zeros
        // and the position still moves past the whole value, so that the
        // atom being read sees that it ran past its end.
        std::memset(static_cast<uint8_t*>(buffer) + got, 0, n - got);
        st->Seek(at + n);
        return 0;
    }
    return n;
}

// Reads and then returns to the old position, also when the file ended early and the missing bytes
// became zeros. The result is n in either case.
uint32_t M4AByteIO::PeekBytes(void* buffer, uint32_t n, M4AStream* s) {
    uint64_t at = GetPosition(s);
    ReadBytes(buffer, n, s);
    SetPosition(at, s);
    return n;
}

void M4AByteIO::WriteBytes(const void* buffer, uint32_t n, M4AStream* s) {
    if (!buffer || n == 0) return;
    M4AStream* st = Which(s);
    if (!st) ThrowEmpty();
    st->Write(buffer, n);
}

uint8_t M4AByteIO::ReadUInt8() {
    uint8_t b[1] = {0};
    ReadBytes(b, 1);
    return b[0];
}

// Big-endian, like all the integers here: the bytes 12 34 in hexadecimal give 0x1234. The buffer
// starts as zeros, so that without a stream the value is 0.
uint16_t M4AByteIO::ReadUInt16() {
    uint8_t b[2] = {0, 0};
    ReadBytes(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t M4AByteIO::ReadUInt24() {
    uint8_t b[3] = {0, 0, 0};
    ReadBytes(b, 3);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

uint32_t M4AByteIO::ReadUInt32() {
    uint8_t b[4] = {0, 0, 0, 0};
    ReadBytes(b, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
           (uint32_t(b[2]) << 8) | b[3];
}

uint64_t M4AByteIO::ReadUInt64() {
    uint8_t b[8] = {0};
    ReadBytes(b, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

void M4AByteIO::WriteUInt8(uint8_t value) { WriteBytes(&value, 1); }

void M4AByteIO::WriteUInt16(uint16_t value) {
    uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(b, 2);
}

void M4AByteIO::WriteUInt24(uint32_t value) {
    uint8_t b[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(b, 3);
}

void M4AByteIO::WriteUInt32(uint32_t value) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16),
                    uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(b, 4);
}

void M4AByteIO::WriteUInt64(uint64_t value) {
    uint8_t b[8] = {0};
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(value >> (56 - 8 * i));
    WriteBytes(b, 8);
}

// The high byte is the whole part and the low byte counts 256ths: 0x0180 gives 1.5.
float M4AByteIO::Fixed8_8Value(uint16_t word) {
    return static_cast<float>((word >> 8) + (word & 0xFFu) / 256.0);
}

float M4AByteIO::Fixed16_16Value(uint32_t word) {
    return static_cast<float>((word >> 16) + (word & 0xFFFFu) / 65536.0);
}

namespace {

// The whole and fraction parts of an unsigned fixed-point field with `bits`
// bits on each side of the point. Values from 2^bits up, and NaN, cannot be
// coded; values between -1 and 0 give zero.
void SplitFixed(float value, int bits, uint32_t* whole, uint32_t* fraction) {
    double scale = double(1u << bits);
    // Both tests are negated so that NaN, for which every comparison is false, is refused too.
    if (!(value < scale) || !(value > -1.0f)) ThrowEmpty();
    *whole = *fraction = 0;
    if (value < 0) return;
    // Worked out in double, so the scaling loses nothing. What is finer than one step is cut off,
    // not rounded: 1.5 with 8 bits gives whole 1 and fraction 128.
    double v = value;
    double w = std::trunc(v);
    *whole = uint32_t(w);
    *fraction = uint32_t((v - w) * scale);
}

}  // namespace

void M4AByteIO::WriteFixed8_8(float value) {
    uint32_t whole, fraction;
    SplitFixed(value, 8, &whole, &fraction);
    uint8_t b[2] = {uint8_t(whole), uint8_t(fraction)};
    WriteBytes(b, 2);
}

void M4AByteIO::WriteFixed16_16(float value) {
    uint32_t whole, fraction;
    SplitFixed(value, 16, &whole, &fraction);
    WriteUInt16(uint16_t(whole));
    WriteUInt16(uint16_t(fraction));
}

// Writes the float's own 32 bits in big-endian order, copied with memcpy because reading them
// through a pointer of another type is not allowed by the language.
void M4AByteIO::WriteFloat(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    WriteUInt32(bits);
}

// Reads up to and including a zero byte and returns a block cut to the text's size, which the
// caller owns. At the top of each pass used is below capacity, so there is room for a terminator
// wherever the text ends.
char* M4AByteIO::ReadString() {
    uint64_t room = Remaining();
    uint32_t capacity = 64;
    uint32_t used = 0;
    char* text = static_cast<char*>(Allocate(capacity));
    try {
        for (;;) {
            if (room == 0) {
                // No terminator before the limit: end the text here and mark
                // the read as having run past the atom.
                text[used] = '\0';
                FailRead();
                break;
            }
            uint8_t b;
            if (ReadBytes(&b, 1) == 0) {
                text[used] = '\0';
                break;
            }
            --room;
            text[used++] = static_cast<char>(b);
            if (b == 0) break;
            if (used == capacity) {
                text = static_cast<char*>(Reallocate(text, capacity * 2));
                capacity *= 2;
            }
        }
        // The size includes the terminator. The text abc with its zero byte has used at 4 and
        // stays at 4; abc cut off by the limit has used at 3, and the zero put behind it makes 4.
        uint32_t size = used;
        if (size == 0 || text[size - 1] != '\0') ++size;
        return static_cast<char*>(Reallocate(text, size));
    } catch (...) {
        Free(text);
        throw;
    }
}

void M4AByteIO::WriteString(const char* text) {
    if (!text) {
        WriteUInt8(0);
        return;
    }
    WriteBytes(text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Reads a count of characters and then that many characters of charSize bytes. The result is the
// caller's, with a zero byte added, and length is given in bytes.
char* M4AByteIO::ReadCountedString(uint8_t charSize, bool extendedCount,
                                   uint32_t* length) {
    *length = 0;
    uint64_t count = 0;
    if (extendedCount) {
        // An extended count is a sum of bytes that goes on as long as they are 255: 255 and 45
        // make 300. The check of the remaining bytes ends a run of 255s at the limit.
        for (;;) {
            uint8_t b = ReadUInt8();
            count += b;
            if (b != 255 || Remaining() == 0) break;
        }
    } else {
        count = ReadUInt8();
    }
    uint64_t bytes = count * charSize;
    if (bytes > Remaining() || bytes >= UINT32_MAX) {
        // The text would run past the atom, or is longer than a 32-bit
        // length (and the terminator) can hold: allocate nothing for it.
        FailRead();
        char* empty = static_cast<char*>(Allocate(1));
        empty[0] = '\0';
        return empty;
    }
    char* text = static_cast<char*>(Allocate(static_cast<size_t>(bytes) + 1));
    try {
        ReadBytes(text, static_cast<uint32_t>(bytes));
    } catch (...) {
        Free(text);
        throw;
    }
    text[bytes] = '\0';
    *length = static_cast<uint32_t>(bytes);
    return text;
}

void M4AByteIO::WriteCountedString(const char* text, uint32_t length,
                                   uint8_t charSize, bool extendedCount) {
    // length counts bytes and the stored count characters: 10 bytes of 2-byte characters are
    // stored as 5. A null text is written as a count of 0.
    if (!text) length = 0;
    if (charSize == 0) charSize = 1;
    uint32_t count = length / charSize;
    if (!extendedCount) {
        // A plain count has one byte; a longer text is refused before anything is written.
        if (count > 255) ThrowEmpty();
        WriteUInt8(static_cast<uint8_t>(count));
    } else {
        for (uint32_t i = 0; i < count / 255; ++i) WriteUInt8(255);
        // The last byte is below 255 and ends the count, so it is needed even when it is 0: a
        // count of 255 is written as 255 and 0.
        WriteUInt8(static_cast<uint8_t>(count % 255));
    }
    WriteBytes(text, length);
}

// Takes bits from the highest of each byte down and keeps unused ones for the next call. From the
// byte 0xB0, reading 3 bits gives 5 and then 2 bits give 2. Whole-byte reads do not look at the
// kept bits.
uint64_t M4AByteIO::ReadBits(uint8_t n) {
    uint64_t value = 0;
    for (uint8_t i = 0; i < n; ++i) {
        if (readBitCount == 0) {
            readBitBuffer = ReadUInt8();
            readBitCount = 8;
        }
        --readBitCount;
        value = (value << 1) | ((readBitBuffer >> readBitCount) & 1u);
    }
    return value;
}

// Collects the low n bits of the value, highest first, and writes a byte once 8 are together. Bits
// short of a full byte stay in writeBitBuffer until PadWriteBits completes it.
void M4AByteIO::WriteBits(uint64_t value, uint8_t n) {
    for (int i = n - 1; i >= 0; --i) {
        uint8_t bit = static_cast<uint8_t>((value >> i) & 1u);
        writeBitBuffer |= static_cast<uint8_t>(bit << (7 - writeBitCount));
        ++writeBitCount;
        if (writeBitCount == 8) {
            uint8_t byte = writeBitBuffer;
            // Cleared before the write, so that an error thrown there leaves no full byte behind
            // in the bit state.
            writeBitBuffer = 0;
            writeBitCount = 0;
            WriteBytes(&byte, 1);
        }
    }
}

// Fills up the started byte, which makes WriteBits write it. After the 3 bits 101 the byte is 0xA0
// with zeros and 0xBF with ones; on a byte boundary nothing is written.
void M4AByteIO::PadWriteBits(bool withOnes) {
    if (writeBitCount == 0) return;
    uint8_t n = static_cast<uint8_t>(8 - writeBitCount);
    WriteBits(withOnes ? 0xFFu : 0u, n);
}

// Each byte gives 7 bits, and its top bit says that another follows: 0x81 0x00 is 128. Reading
// stops after four bytes, even if the fourth has its top bit set.
uint32_t M4AByteIO::ReadMpegLength() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = ReadUInt8();
        value = (value << 7) | (b & 0x7Fu);
        if (!(b & 0x80u)) break;
    }
    return value;
}

// Writes the length in exactly the given number of bytes, filling up in front with bytes that
// carry only the continuation bit. 128 in four bytes is 0x80 0x80 0x81 0x00, which ReadMpegLength
// reads back as 128.
void M4AByteIO::WriteMpegLengthOfWidth(uint32_t value, uint32_t bytes) {
    // The width is checked first, which keeps the shift at 28 bits or less. Four bytes hold values
    // up to 2^28 - 1.
    if (bytes < 1 || bytes > 4 || value >= (uint32_t(1) << (7 * bytes))) ThrowEmpty();
    uint8_t b[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < bytes; ++i) {
        uint32_t shift = 7 * (bytes - 1 - i);
        b[i] = static_cast<uint8_t>((value >> shift) & 0x7Fu);
        if (i != bytes - 1) b[i] |= 0x80u;
    }
    WriteBytes(b, bytes);
}

}  // namespace velmor
