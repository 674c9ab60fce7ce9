// The platform layer: the only code that touches the C runtime's files, the
// clock or the operating system. Everything above it works through these
// functions and the byte I/O of the file object.
#ifndef VELMOR_FOUNDATION_PLATFORM_H
#define VELMOR_FOUNDATION_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace velmor {

// UTF-16 code unit used for every file path, on every platform.
typedef char16_t PathChar;

namespace platform {

// An open file. Unbuffered at this level: the byte I/O above keeps its own
// large buffer, so every call here is one system call.
struct File;

// Opens a file by UTF-16 path with the mode "rb", "rb+" or "wb". Returns null
// when the system refuses the open, when the path holds an unpaired surrogate,
// or when the path names a directory.
File* Open(const PathChar* path, const char* mode);

// Reads up to n bytes; returns the number read (0 at the end of the file) or
// -1 on an error.
long long Read(File* f, void* buffer, size_t n);

// Writes n bytes; returns the number written, which is less than n on error.
size_t Write(File* f, const void* buffer, size_t n);

// Copies `length` bytes of `source` from position `from` to position `to` of
// `target` inside the system, without passing them through this process
// (copy_file_range on Linux), and leaves both files' positions where they
// were. Returns false, having done nothing, where the system offers no such
// copy for these files (then the caller reads and writes); otherwise true,
// with *copied below length when the source ended or a write failed.
bool CopyRange(File* source, uint64_t from, File* target, uint64_t to,
               uint64_t length, uint64_t* copied);

// 64-bit positions. Seek returns false when the system refuses the move.
bool Seek(File* f, uint64_t position);
bool Tell(File* f, uint64_t* position);

// The 64-bit size of an open file; false when it is not available.
bool Size(File* f, uint64_t* size);

// Flushes what the system holds for the file; false on an error.
bool Flush(File* f);

// Sets the size of the file: cuts it there, or extends it with zero bytes.
// The position stays where it was. False on an error.
bool SetSize(File* f, uint64_t size);

// Closes the file; false when the close reported an error (data not written).
bool Close(File* f);

// Removes a file by UTF-16 path.
bool Remove(const PathChar* path);

// Renames `from` to `to` in one step, replacing `to` when it exists, so that
// `to` is never missing (MoveFileExW with replace-existing on Windows).
bool Rename(const PathChar* from, const PathChar* to);

// Whether the file at `path` may be opened for writing by this process.
bool IsWritable(const PathChar* path);

// Creates a new empty file with a unique name made of `prefix` (three
// letters) and a number in `directory` (a path that may be empty, meaning the
// current directory), and writes its path (zero-terminated) into `out`, which
// holds `capacity` code units. Returns false when no file could be created.
bool CreateUniqueFile(const PathChar* directory, const PathChar* prefix,
                      PathChar* out, size_t capacity);

// The current time: seconds since 1970-01-01 00:00:00 UTC and the
// microseconds of the current second.
void TimeOfDay(uint64_t* seconds, uint32_t* microseconds);

// The process heap: every block of the library comes from here, so that a
// host can give back the text copies it receives (on Windows HeapFree on
// GetProcessHeap(), elsewhere free()).
void* HeapAllocate(size_t size);
// A block whose bytes are all zero.
void* HeapAllocateZeroed(size_t size);
void* HeapReallocate(void* block, size_t size);
void HeapRelease(void* block);

// Asks the system to provide, in one step, the memory pages of a block that
// is about to be filled entirely (where the system offers that), instead of
// one page fault per page as the filling reaches them. Changes no contents.
void Prefault(void* block, size_t size);

// Length of a zero-terminated UTF-16 text.
size_t PathLength(const PathChar* path);

// ================================================================ fault hooks
// For tests: a fault observer sees every Write (with the file position it
// writes at), Flush, Rename and SetSize before it happens, and may cut a
// write short or make the operation fail. CopyRange declines while a hook is
// in force, so that all bytes pass through Write.
class FaultObserver {
public:
    virtual ~FaultObserver();
    // Returns how many of the n bytes may be written (n for all); fewer make
    // the write fail after them.
    virtual size_t OnWrite(File* f, uint64_t offset, const void* data, size_t n) = 0;
    // False makes the sync (Flush), the rename or the size change fail
    // without doing anything.
    virtual bool OnSync(File* f) = 0;
    virtual bool OnRename() = 0;
    virtual bool OnSetSize(File* f, uint64_t size) = 0;
};
// Installs an observer (null removes it); one at a time.
void SetFaultObserver(FaultObserver* observer);
// After `bytes` more bytes have been written through Write, every further
// write fails. A negative value switches the failure off.
void FailWritesAfter(long long bytes);
bool FaultHooksActive();
// ============================================================ end fault hooks

}  // namespace platform
}  // namespace velmor

#endif
