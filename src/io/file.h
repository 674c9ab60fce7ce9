// Files: the only code that opens, reads, writes, locks, renames or removes
// them, for Windows (file_win32.cpp) and for POSIX systems (file_posix.cpp).
// Everything above works through these functions and the byte I/O of the
// file object. Each function acts on the files it is given only, so that
// separate files may be used from separate threads at once.
#ifndef VELMOR_IO_FILE_H
#define VELMOR_IO_FILE_H

#include <cstddef>
#include <cstdint>

#include "foundation/platform.h"

namespace velmor {
namespace platform {

// An open file. Unbuffered at this level: the byte I/O above keeps its own
// large buffer, so every call here is one system call.
struct File;

// Opens a file by UTF-16 path with the mode "rb", "rb+", "wb" or "wx". Returns
// null when the system refuses the open, when the path holds an unpaired
// surrogate, or when the path names a directory. "wx" creates the file or
// opens an empty one with no other names, for writing; it refuses a link (or
// reparse point) at the path and a file that holds data, never truncating it.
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

// ------------------------------------------- identity and temporary files
// What replacing a file in place needs beyond reading and writing: the file
// a path really names, its hard links, its mode, owner and extended
// attributes, a temporary file beside it that other processes can tell from
// an abandoned one, and a folder whose entries survive a power cut.

// The path of the file that `path` names with every symbolic link followed
// (on Windows, a reparse point is followed to its final path), as a new
// zero-terminated block from HeapAllocate; null when the file does not exist
// or its path cannot be expressed in UTF-16.
PathChar* ResolveLinks(const PathChar* path);

// The number of names (hard links) of the file at `path`; false when it is
// not available.
bool LinkCount(const PathChar* path, uint32_t* count);

// Which file an open file is and the state in which it was found: device
// and inode on POSIX systems, volume serial number and file index on
// Windows, with the size and the time of the last change of the contents.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;      // in the system's own epoch
    uint32_t modifiedNanoseconds = 0;
};

// A temporary file claimed by this process for as long as it is open.
struct Temporary;

// Creates a new empty temporary file beside the file at `path`, in its
// folder, named ".NAME.velmor-XXXXXX" on POSIX systems and
// "NAME.velmor-XXXXXX" on Windows (NAME: the file's name, shortened to 64
// code units; XXXXXX: five random letters and digits and one that checks
// them against NAME), readable and writable by its owner only. The name is
// created once, never following a link (O_CREAT|O_EXCL|O_NOFOLLOW in the
// folder's descriptor, opened once; CREATE_NEW on Windows), and everything
// after goes through the temporary's own descriptor and the folder's. It
// stays claimed until CloseTemporary: on POSIX systems by an exclusive flock on a descriptor of its own (where the file system
// offers locks; elsewhere it is never taken for abandoned), on Windows by a
// handle that shares no delete access. Null when it could not be made.
Temporary* CreateTemporaryBeside(const PathChar* path);

// The temporary file's path (zero-terminated), valid until CloseTemporary.
const PathChar* TemporaryPath(const Temporary* temporary);

// A new File that reads and writes the temporary through the descriptor it
// was created with (never by its name again); closed by the caller with
// Close. Null when it cannot be made.
File* OpenTemporary(Temporary* temporary);

// Gives the temporary the identity of the open file `source`: on POSIX
// systems the owner and group (where the process may set them), the
// permission bits and the extended attributes, all through descriptors
// (fchown, fchmod, fsetxattr); on Windows the hidden, system, archive and
// not-indexed attributes, through the temporary's handle (by name where the
// system cannot; access control lists, alternate data streams and the owner
// are not copied there). False when the target would differ from
// the source in a way that cannot be corrected: an owner or group that
// cannot be set and does not already match, permission bits that cannot be
// set, or an extended attribute outside the security and trusted namespaces
// (which the system governs) that cannot be copied. A file system without
// extended attributes has none to copy. The caller syncs the temporary
// afterwards, which makes the new metadata durable with its bytes.
bool CopyIdentity(File* source, Temporary* target);
// The same for a new file named by the caller (OptimizeM4A's second path),
// both opened by their names; the caller syncs it afterwards too.
bool CopyIdentityByName(const PathChar* source, const PathChar* target);

enum class ReplaceOutcome {
    kReplaced,       // the temporary now has the source's name
    kSourceChanged,  // the name no longer names `source` in its state: left
    kFailed,         // the system refused, or the temporary's name was taken
};

// Puts the temporary in the place of `sourcePath` (a name in the same
// folder) in one atomic rename, after checking that the name still names
// the file `source` describes, in the same state (same file, size and time
// of the last change), and that the temporary's name still names the
// temporary; then makes the folder's entries durable. Nothing is renamed
// unless both checks hold. On Windows the rename goes through the
// temporary's handle, so that the file renamed is the one written (by name,
// after the claim ends, where the system cannot); there, where a file with
// an open handle cannot be replaced, the save lock `*lock` (when not null) is
// given up just before the rename; elsewhere it is held through it.
struct SaveLock;
// What ReplaceWithTemporary does with the lock, for a replacement by name:
// on Windows gives up `*lock` (when not null); elsewhere nothing.
void UnlockBeforeReplacing(SaveLock** lock);
ReplaceOutcome ReplaceWithTemporary(Temporary* temporary, const PathChar* sourcePath,
                                    const FileIdentity& source, SaveLock** lock);

// Ends the claim and frees the object; with `remove` the file is removed
// first (on Windows through the claim's handle, or by name right after it is
// closed where the system cannot).
void CloseTemporary(Temporary* temporary, bool remove);

// Removes the temporary files that CreateTemporaryBeside made for the file
// at `path` whose claim has ended (their process ended without removing
// them) and returns how many it removed. Only a regular file (not a link)
// with no other name, owned by the owner of the file at `path`, with a name
// CreateTemporaryBeside could have given it (its check letter included) that
// is not claimed is removed: on POSIX systems while this process holds its
// lock and the name still names the file that was locked; on Windows through
// the handle it was checked on (opened without following a link, sharing no
// reading or writing), whose final path must be its own name (by name while
// that handle is held, where the system cannot remove through it).
uint32_t RemoveStaleTemporaries(const PathChar* path);

// Makes the entries of the folder that holds `path` durable (opens the
// folder and fsyncs it on POSIX systems), so that a rename into it survives
// a power cut. On Windows the rename itself is written through
// (MOVEFILE_WRITE_THROUGH) and nothing is done. False when the sync failed.
bool SyncFolderOf(const PathChar* path);

// ------------------------------------------------------------ save lock
// A save holds an exclusive lock on its file from the moment it opens the
// file until its handle is released, and checks before it writes that the
// file is still the one it read.


// Fills `identity` for an open file; false when the system does not say.
bool Identify(File* f, FileIdentity* identity);

// Fills `identity` for the file that `path` names now (links followed);
// false when it cannot be opened. The seam sees it first
// (HookIdentityCheck, io/file_seam.h).
bool IdentifyPath(const PathChar* path, FileIdentity* identity);

// Whether two identities name the same file (device and inode; volume and
// file index on Windows), whatever its state.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// Whether two identities name the same file in the same state.
bool SameState(const FileIdentity& a, const FileIdentity& b);

// The exclusive lock of one save, held on a descriptor (handle) of its own
// that shares the open file of the File it was taken on: closing that File,
// or any other descriptor of the file in this process, leaves the lock in
// place. Another Open of the same file, in this process or another, finds
// it held. On POSIX systems it is flock's (whole-file, per open file,
// advisory: it stops other savers, not other writers); on Windows LockFileEx
// on one byte far beyond any real file's end, so that no read or write of
// the contents through any handle is refused because of it.
struct SaveLock;

enum class LockOutcome {
    kLocked,       // *lock holds the lock
    kHeld,         // another holder has it: the save must not go ahead
    kUnsupported,  // the file system offers no locks (some network mounts)
    kFailed,       // the system refused for another reason (descriptors)
};

// Takes the lock without waiting. Only kLocked sets *lock.
LockOutcome LockForSaving(File* f, SaveLock** lock);

// Gives the lock up and closes its descriptor; null does nothing.
void Unlock(SaveLock* lock);

// ------------------------------------------------- sharing blocks of files

// The block size of the file's file system: ranges that it can share
// between files start and end on multiples of it. 0 when unknown.
uint32_t SharedBlockSize(File* f);

// Makes `length` bytes of `target` at `to` share the blocks that hold
// `length` bytes of `source` at `from` (FICLONERANGE on Linux, offered by
// XFS and btrfs): no byte is copied, and a later write to either file leaves
// the other as it was. `from`, `to` and `length` must be multiples of the
// block size, except that the range may end at the end of the source.
// Positions of both files stay where they were. False, having done nothing,
// where the system cannot share these ranges (the caller then copies).
bool ShareRange(File* source, uint64_t from, File* target, uint64_t to, uint64_t length);

}  // namespace platform
}  // namespace velmor

#endif
