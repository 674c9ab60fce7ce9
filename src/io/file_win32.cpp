// Files, save locks and temporary files on Windows (Win32 file handles).
// Paths arrive as UTF-16, which the wide functions take as they are; a
// path with an unpaired surrogate names no file.
#include "io/file.h"

#include "io/file_shared.h"

#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velmor {
namespace platform {

static_assert(sizeof(wchar_t) == sizeof(PathChar), "UTF-16 wchar_t");

struct File {
    HANDLE handle;
};

namespace {

const wchar_t* Wide(const PathChar* path) {
    return reinterpret_cast<const wchar_t*>(path);
}

// A disk file, not a directory; for writing, also not marked read-only
// (checked here as well because a privileged process may get write access
// to a read-only file from the system).
bool IsUsableFile(HANDLE h, bool forWriting) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    return !forWriting || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

}  // namespace

File* Open(const PathChar* path, const char* mode) {
    Mode m = ParseMode(mode);
    if (!path || !*path || m == Mode::kInvalid || !WellFormed(path)) return nullptr;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (m == Mode::kUpdate) access = GENERIC_READ | GENERIC_WRITE;
    if (m == Mode::kWrite) {
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;  // truncated below, once it is known to be a file
    }
    // The sharing of the C runtime's own streams: others may read and write.
    HANDLE h = CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (!IsUsableFile(h, m != Mode::kRead)) {
        CloseHandle(h);
        return nullptr;
    }
    if (m == Mode::kWrite) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
            CloseHandle(h);
            return nullptr;
        }
    }
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        CloseHandle(h);
        return nullptr;
    }
    f->handle = h;
    return f;
}

long long Read(File* f, void* buffer, size_t n) {
    if (!f) return -1;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        size_t left = n - done;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(f->handle, out + done, chunk, &got, nullptr)) return -1;
        if (got == 0) break;
        done += got;
    }
    return static_cast<long long>(done);
}

size_t Write(File* f, const void* buffer, size_t n) {
    if (!f) return 0;
    uint64_t at = 0;
    if (FaultHooksActive() && !Tell(f, &at)) return 0;
    size_t allowed = FaultHooksActive() ? HookWrite(f, at, buffer, n) : n;
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < allowed) {
        size_t left = allowed - done;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD put = 0;
        if (!WriteFile(f->handle, in + done, chunk, &put, nullptr) || put == 0) break;
        done += put;
    }
    HookWritten(done);
    return done;
}

bool CopyRange(File*, uint64_t, File*, uint64_t, uint64_t, uint64_t* copied) {
    if (copied) *copied = 0;
    return false;
}

bool Seek(File* f, uint64_t position) {
    if (!f || position > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(f->handle, to, nullptr, FILE_BEGIN) != 0;
}

bool Tell(File* f, uint64_t* position) {
    if (!f || !position) return false;
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(f->handle, zero, &at, FILE_CURRENT)) return false;
    *position = static_cast<uint64_t>(at.QuadPart);
    return true;
}

bool Size(File* f, uint64_t* size) {
    if (!f || !size) return false;
    LARGE_INTEGER s;
    if (!GetFileSizeEx(f->handle, &s)) return false;
    *size = static_cast<uint64_t>(s.QuadPart);
    return true;
}

bool Flush(File* f) {
    bool skip = false;
    if (!f || !HookSync(f, &skip)) return false;
    if (skip) return true;
    if (FlushFileBuffers(f->handle)) return true;
    // A handle opened only for reading has nothing to flush.
    return GetLastError() == ERROR_ACCESS_DENIED;
}

bool SetSize(File* f, uint64_t size) {
    if (!f || size > static_cast<uint64_t>(INT64_MAX) || !HookSetSize(f, size)) return false;
    LARGE_INTEGER to, keep, zero;
    to.QuadPart = static_cast<LONGLONG>(size);
    zero.QuadPart = 0;
    if (!SetFilePointerEx(f->handle, zero, &keep, FILE_CURRENT)) return false;
    bool ok = SetFilePointerEx(f->handle, to, nullptr, FILE_BEGIN) && SetEndOfFile(f->handle);
    SetFilePointerEx(f->handle, keep, nullptr, FILE_BEGIN);
    return ok;
}

bool Close(File* f) {
    if (!f) return false;
    bool ok = CloseHandle(f->handle) != 0;
    HeapRelease(f);
    return ok;
}

bool Remove(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return false;
    return DeleteFileW(Wide(path)) != 0;
}

bool Rename(const PathChar* from, const PathChar* to) {
    if (!from || !to || !*from || !*to || !WellFormed(from) || !WellFormed(to))
        return false;
    if (!HookRename()) return false;
    return MoveFileExW(Wide(from), Wide(to),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool IsWritable(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return false;
    DWORD attributes = GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

struct SaveLock {
    HANDLE handle;
};

namespace {

// The locked byte: far beyond the end of any file, so that the lock stands
// in no read's or write's way, and below 2^63 for file systems that take
// offsets as signed.
const DWORD kLockOffsetHigh = 0x40000000u;
const DWORD kLockOffsetLow = 0;

}  // namespace

bool Identify(File* f, FileIdentity* identity) {
    if (!f || !identity) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f->handle, &info)) return false;
    identity->device = info.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100-nanosecond units since 1601.
    uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
    identity->modifiedSeconds = static_cast<int64_t>(ticks / 10000000u);
    identity->modifiedNanoseconds = static_cast<uint32_t>((ticks % 10000000u) * 100u);
    return true;
}

bool IdentifyPath(const PathChar* path, FileIdentity* identity) {
    if (!path || !*path || !identity || !WellFormed(path)) return false;
    if (!HookIdentityCheck()) return false;
    HANDLE h = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    File f;
    f.handle = h;
    bool ok = Identify(&f, identity);
    CloseHandle(h);
    return ok;
}

LockOutcome LockForSaving(File* f, SaveLock** lock) {
    if (!f || !lock) return LockOutcome::kFailed;
    HANDLE process = GetCurrentProcess();
    HANDLE own = nullptr;
    if (!DuplicateHandle(process, f->handle, process, &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return LockOutcome::kFailed;
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(own, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
        DWORD error = GetLastError();
        CloseHandle(own);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ||
            error == ERROR_IO_PENDING)
            return LockOutcome::kHeld;
        // A file system that has no locks, or none so far out (a network
        // share may refuse the offset).
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_INVALID_PARAMETER)
            return LockOutcome::kUnsupported;
        return LockOutcome::kFailed;
    }
    SaveLock* held = static_cast<SaveLock*>(HeapAllocate(sizeof(SaveLock)));
    if (!held) {
        UnlockFileEx(own, 0, 1, 0, &at);
        CloseHandle(own);
        return LockOutcome::kFailed;
    }
    held->handle = own;
    *lock = held;
    return LockOutcome::kLocked;
}

void Unlock(SaveLock* lock) {
    if (!lock) return;
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(lock->handle, 0, 1, 0, &at);
    CloseHandle(lock->handle);
    HeapRelease(lock);
}

struct Temporary {
    HANDLE claim;
    PathChar* path;
};

namespace {

typedef DWORD(WINAPI* FinalPathFunction)(HANDLE, LPWSTR, DWORD, DWORD);

// A copy of a UTF-16 text in a new block from HeapAllocate.
PathChar* CopyPath(const PathChar* path, size_t length) {
    PathChar* out = static_cast<PathChar*>(HeapAllocate((length + 1) * sizeof(PathChar)));
    if (!out) return nullptr;
    for (size_t i = 0; i < length; ++i) out[i] = path[i];
    out[length] = 0;
    return out;
}

}  // namespace

PathChar* ResolveLinks(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return nullptr;
    DWORD attributes = GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return CopyPath(path, PathLength(path));
    // A symbolic link or junction: its final path, asked of a handle opened
    // through it. The function is looked up because older systems lack it.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FinalPathFunction finalPath =
        kernel ? reinterpret_cast<FinalPathFunction>(reinterpret_cast<void*>(
                     GetProcAddress(kernel, "GetFinalPathNameByHandleW")))
               : nullptr;
    if (!finalPath) return nullptr;
    HANDLE h = CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const DWORD capacity = 32768;
    wchar_t* buffer = static_cast<wchar_t*>(HeapAllocate(capacity * sizeof(wchar_t)));
    DWORD n = buffer ? finalPath(h, buffer, capacity - 1, 0) : 0;  // normalized, drive letter
    CloseHandle(h);
    PathChar* out = nullptr;
    if (n > 0 && n < capacity - 1) {
        buffer[n] = 0;
        const PathChar* text = reinterpret_cast<const PathChar*>(buffer);
        // "\\?\C:\..." is kept as "C:\...", the form every other function
        // takes; other forms ("\\?\UNC\...") stay as they are.
        bool drive = n >= 6 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' &&
                     text[3] == u'\\' && text[5] == u':';
        out = drive ? CopyPath(text + 4, n - 4) : CopyPath(text, n);
    }
    HeapRelease(buffer);
    return out;
}

bool LinkCount(const PathChar* path, uint32_t* count) {
    if (!path || !*path || !count || !WellFormed(path)) return false;
    HANDLE h = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (ok) *count = info.nNumberOfLinks;
    return ok;
}

namespace {

// The attributes of an open file; INVALID_FILE_ATTRIBUTES when unknown.
DWORD AttributesOf(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return INVALID_FILE_ATTRIBUTES;
    return info.dwFileAttributes;
}

}  // namespace

bool CopyIdentityByName(const PathChar* source, const PathChar* target) {
    if (!source || !target || !WellFormed(source) || !WellFormed(target)) return false;
    DWORD from = GetFileAttributesW(Wide(source));
    DWORD to = GetFileAttributesW(Wide(target));
    if (from == INVALID_FILE_ATTRIBUTES || to == INVALID_FILE_ATTRIBUTES) return false;
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD wanted = (to & ~kept) | (from & kept);
    if (wanted == to) return true;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(Wide(target), wanted) != 0;
}

bool CopyIdentity(File* source, Temporary* target) {
    if (!source || !target || target->claim == INVALID_HANDLE_VALUE) return false;
    DWORD from = AttributesOf(source->handle);
    DWORD to = AttributesOf(target->claim);
    if (from == INVALID_FILE_ATTRIBUTES || to == INVALID_FILE_ATTRIBUTES) return false;
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD wanted = (to & ~kept) | (from & kept);
    if (wanted == to) return true;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    // By name while the claim is held: the claim shares no delete access,
    // so the name cannot have been given to another file in between.
    return SetFileAttributesW(Wide(target->path), wanted) != 0;
}

Temporary* CreateTemporaryBeside(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return nullptr;
    size_t folder = 0;
    PathChar* name = TemporaryPrefix(path, &folder);
    if (!name) return nullptr;
    size_t at = PathLength(name);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        RandomPart(name + at, name + folder, GetCurrentProcessId());
        // CREATE_NEW: a name another file (or a link) has is never taken
        // over. No delete sharing: nobody removes or renames the file while
        // this handle is open. The contents are written through it.
        HANDLE h = CreateFileW(Wide(name), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            Temporary* t = static_cast<Temporary*>(HeapAllocate(sizeof(Temporary)));
            if (!t) {
                CloseHandle(h);
                DeleteFileW(Wide(name));
                break;
            }
            t->claim = h;
            t->path = name;
            return t;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    HeapRelease(name);
    return nullptr;
}

const PathChar* TemporaryPath(const Temporary* temporary) {
    return temporary ? temporary->path : nullptr;
}

File* OpenTemporary(Temporary* temporary) {
    if (!temporary || temporary->claim == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE process = GetCurrentProcess();
    HANDLE own = nullptr;
    if (!DuplicateHandle(process, temporary->claim, process, &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        CloseHandle(own);
        return nullptr;
    }
    f->handle = own;
    return f;
}

namespace {

// A file with an open handle that shares no delete access cannot be
// renamed: the claim ends just before the rename.
void EndClaim(Temporary* temporary) {
    if (!temporary || temporary->claim == INVALID_HANDLE_VALUE) return;
    CloseHandle(temporary->claim);
    temporary->claim = INVALID_HANDLE_VALUE;
}

// The identity of the file a path names, without following a link there.
bool IdentifyName(const PathChar* path, FileIdentity* identity) {
    HANDLE h = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    File f;
    f.handle = h;
    bool ok = Identify(&f, identity);
    CloseHandle(h);
    return ok;
}

}  // namespace

// The lock's handle would stop the replacement: it goes last.
void UnlockBeforeReplacing(SaveLock** lock) {
    if (lock && *lock) {
        Unlock(*lock);
        *lock = nullptr;
    }
}

ReplaceOutcome ReplaceWithTemporary(Temporary* temporary, const PathChar* sourcePath,
                                    const FileIdentity& source, SaveLock** lock) {
    if (!temporary || !sourcePath || !WellFormed(sourcePath)) return ReplaceOutcome::kFailed;
    FileIdentity now;
    bool hook = HookIdentityCheck();
    if (!hook || !IdentifyName(sourcePath, &now) || !SameState(now, source))
        return ReplaceOutcome::kSourceChanged;
    UnlockBeforeReplacing(lock);
    EndClaim(temporary);
    if (!HookRename()) return ReplaceOutcome::kFailed;
    return MoveFileExW(Wide(temporary->path), Wide(sourcePath),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
               ? ReplaceOutcome::kReplaced
               : ReplaceOutcome::kFailed;
}

void CloseTemporary(Temporary* temporary, bool remove) {
    if (!temporary) return;
    EndClaim(temporary);
    if (remove) DeleteFileW(Wide(temporary->path));
    HeapRelease(temporary->path);
    HeapRelease(temporary);
}

uint32_t RemoveStaleTemporaries(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return 0;
    size_t folder = 0;
    PathChar* prefix = TemporaryPrefix(path, &folder);
    if (!prefix) return 0;
    size_t prefixLength = PathLength(prefix);
    // The folder, the prefix and "*" as the pattern of the search.
    PathChar* pattern =
        static_cast<PathChar*>(HeapAllocate((prefixLength + 2) * sizeof(PathChar)));
    uint32_t removed = 0;
    if (pattern) {
        for (size_t i = 0; i < prefixLength; ++i) pattern[i] = prefix[i];
        pattern[prefixLength] = u'*';
        pattern[prefixLength + 1] = 0;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(Wide(pattern), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const PathChar* entry = reinterpret_cast<const PathChar*>(found.cFileName);
                if (found.dwFileAttributes &
                    (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                    continue;
                if (!IsTemporaryName(entry, prefix + folder)) continue;
                size_t entryLength = PathLength(entry);
                PathChar* full = static_cast<PathChar*>(
                    HeapAllocate((folder + entryLength + 1) * sizeof(PathChar)));
                if (!full) continue;
                for (size_t i = 0; i < folder; ++i) full[i] = prefix[i];
                for (size_t i = 0; i <= entryLength; ++i) full[folder + i] = entry[i];
                // A temporary still claimed shares no delete access: the
                // removal fails with a sharing violation and it stays.
                if (DeleteFileW(Wide(full))) ++removed;
                HeapRelease(full);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        HeapRelease(pattern);
    }
    HeapRelease(prefix);
    return removed;
}

bool SyncFolderOf(const PathChar*) { return true; }

// Windows offers no copy inside the system or sharing of blocks here: the
// callers copy.

uint32_t SharedBlockSize(File*) { return 0; }

bool ShareRange(File*, uint64_t, File*, uint64_t, uint64_t) { return false; }

}  // namespace platform
}  // namespace velmor
