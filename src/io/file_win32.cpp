// Files, save locks and temporary files on Windows (Win32 file handles).
// Paths arrive as UTF-16, which the wide functions take as they are; a
// path with an unpaired surrogate names no file.
#include "io/file.h"

#include "io/file_shared.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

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

// A File for an open handle; the handle is closed when none can be made.
File* WrapHandle(HANDLE h) {
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        CloseHandle(h);
        return nullptr;
    }
    f->handle = h;
    return f;
}

}  // namespace

File* Open(const PathChar* path, const char* mode) {
    Mode m = ParseMode(mode);
    if (!path || !*path || m == Mode::kInvalid || !WellFormed(path)) return nullptr;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (m == Mode::kUpdate) access = GENERIC_READ | GENERIC_WRITE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (m == Mode::kWrite) {
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;  // truncated below, once it is known to be a file
    }
    if (m == Mode::kFresh) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        // A reparse point put at the name is opened itself, and refused.
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    // The sharing of the C runtime's own streams: others may read and write.
    HANDLE h = CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, flags, nullptr);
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
    if (m == Mode::kFresh) {
        // Only a new or empty file of its own: one that holds data is never
        // truncated, whatever was put at the name after a caller's check.
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nFileSizeLow != 0 ||
            info.nFileSizeHigh != 0 || info.nNumberOfLinks > 1) {
            CloseHandle(h);
            return nullptr;
        }
    }
    return WrapHandle(h);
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

namespace {

bool IdentifyHandle(HANDLE h, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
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

// The identity of the file a path names; with FILE_FLAG_OPEN_REPARSE_POINT
// in `flags`, of a link there itself instead of the file it leads to.
bool IdentifyByName(const PathChar* path, DWORD flags, FileIdentity* identity) {
    HANDLE h = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = IdentifyHandle(h, identity);
    CloseHandle(h);
    return ok;
}

}  // namespace

bool Identify(File* f, FileIdentity* identity) {
    return f && identity && IdentifyHandle(f->handle, identity);
}

bool IdentifyPath(const PathChar* path, FileIdentity* identity) {
    if (!path || !*path || !identity || !WellFormed(path)) return false;
    if (!HookIdentityCheck()) return false;
    return IdentifyByName(path, FILE_ATTRIBUTE_NORMAL, identity);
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

// A copy of a UTF-16 text in a new block from HeapAllocate.
PathChar* CopyPath(const PathChar* path, size_t length) {
    PathChar* out = static_cast<PathChar*>(HeapAllocate((length + 1) * sizeof(PathChar)));
    if (!out) return nullptr;
    for (size_t i = 0; i < length; ++i) out[i] = path[i];
    out[length] = 0;
    return out;
}

// A function of kernel32 that older systems lack, looked up at run time so
// that the library still loads there; null where it is missing.
void* KernelFunction(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<void*>(GetProcAddress(kernel, name)) : nullptr;
}

// The longest path the wide functions take, in code units.
const DWORD kLongestPath = 32768;

// The final path of an open file ("\\?\C:\..." or "\\?\UNC\...": every
// link followed, normalized) as a new block from HeapAllocate, with its
// length; null when the system does not say.
wchar_t* FinalPathOf(HANDLE h, DWORD* length) {
    typedef DWORD(WINAPI * FinalPathFunction)(HANDLE, LPWSTR, DWORD, DWORD);
    FinalPathFunction finalPath =
        reinterpret_cast<FinalPathFunction>(KernelFunction("GetFinalPathNameByHandleW"));
    if (!finalPath) return nullptr;
    wchar_t* buffer = static_cast<wchar_t*>(HeapAllocate(kLongestPath * sizeof(wchar_t)));
    DWORD n = buffer ? finalPath(h, buffer, kLongestPath - 1, 0) : 0;
    if (n == 0 || n >= kLongestPath - 1) {
        HeapRelease(buffer);
        return nullptr;
    }
    buffer[n] = 0;
    *length = n;
    return buffer;
}

enum class HandleCall {
    kDone,
    kRefused,  // the system refused the change
    kMissing,  // the system (or the file's file system) has no such call
};

// Sets one class of information of an open file through its handle, so that
// the file changed is the file that is open whatever its name names by now.
// Where the call is missing (older systems) or does not carry out the class,
// the caller goes by name instead.
HandleCall SetThroughHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
    typedef BOOL(WINAPI * SetFunction)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    SetFunction set = HookHandleCalls() ? reinterpret_cast<SetFunction>(
                                              KernelFunction("SetFileInformationByHandle"))
                                        : nullptr;
    if (!set) return HandleCall::kMissing;
    if (set(h, kind, info, size)) return HandleCall::kDone;
    DWORD error = GetLastError();
    if (error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER)
        return HandleCall::kMissing;
    return HandleCall::kRefused;
}

// Marks the file of a handle opened with DELETE access for removal; it goes
// when its last handle is closed.
HandleCall RemoveThroughHandle(HANDLE h) {
    FILE_DISPOSITION_INFO gone;
    gone.DeleteFile = TRUE;
    return SetThroughHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

// The owner of a file opened with READ_CONTROL, as a copy in a block from
// HeapAllocate (null for a file system that keeps no owners); false when the
// system does not say.
bool OwnerOf(HANDLE h, PSID* owner) {
    *owner = nullptr;
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    if (sid) {
        DWORD length = IsValidSid(sid) ? GetLengthSid(sid) : 0;
        *owner = length ? HeapAllocate(length) : nullptr;
        ok = *owner && CopySid(length, *owner, sid);
        if (!ok) {
            HeapRelease(*owner);
            *owner = nullptr;
        }
    }
    LocalFree(descriptor);
    return ok;
}

bool SameOwner(PSID a, PSID b) { return a && b ? EqualSid(a, b) != 0 : a == b; }

}  // namespace

PathChar* ResolveLinks(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return nullptr;
    DWORD attributes = GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return CopyPath(path, PathLength(path));
    // A symbolic link or junction: its final path, asked of a handle opened
    // through it.
    HANDLE h = CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD n = 0;
    wchar_t* buffer = FinalPathOf(h, &n);
    CloseHandle(h);
    if (!buffer) return nullptr;
    const PathChar* text = reinterpret_cast<const PathChar*>(buffer);
    // "\\?\C:\..." is kept as "C:\...", the form every other function
    // takes; other forms ("\\?\UNC\...") stay as they are.
    bool drive = n >= 6 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' &&
                 text[3] == u'\\' && text[5] == u':';
    PathChar* out = drive ? CopyPath(text + 4, n - 4) : CopyPath(text, n);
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

// The attributes a file with attributes `to` is given so that it has the
// hidden, system, archive and not-indexed ones of `from`; 0 when it has them
// already.
DWORD AttributesToSet(DWORD from, DWORD to) {
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD wanted = (to & ~kept) | (from & kept);
    if (wanted == to) return 0;
    // "Normal" stands only alone, for a file with no other attribute.
    wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    return wanted ? wanted : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

bool CopyIdentityByName(const PathChar* source, const PathChar* target) {
    if (!source || !target || !WellFormed(source) || !WellFormed(target)) return false;
    DWORD from = GetFileAttributesW(Wide(source));
    DWORD to = GetFileAttributesW(Wide(target));
    if (from == INVALID_FILE_ATTRIBUTES || to == INVALID_FILE_ATTRIBUTES) return false;
    DWORD wanted = AttributesToSet(from, to);
    return wanted == 0 || SetFileAttributesW(Wide(target), wanted) != 0;
}

bool CopyIdentity(File* source, Temporary* target) {
    if (!source || !target || target->claim == INVALID_HANDLE_VALUE) return false;
    DWORD from = AttributesOf(source->handle);
    DWORD to = AttributesOf(target->claim);
    if (from == INVALID_FILE_ATTRIBUTES || to == INVALID_FILE_ATTRIBUTES) return false;
    DWORD wanted = AttributesToSet(from, to);
    if (wanted == 0) return true;
    FILE_BASIC_INFO basic;
    std::memset(&basic, 0, sizeof basic);  // times of 0: left as they are
    basic.FileAttributes = wanted;
    switch (SetThroughHandle(target->claim, FileBasicInfo, &basic, sizeof basic)) {
    case HandleCall::kDone:
        return true;
    case HandleCall::kRefused:
        return false;
    case HandleCall::kMissing:
        break;
    }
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
        // over, and a link is never followed. No delete sharing: nobody
        // removes or renames the file while this handle is open. The
        // contents, the attributes, the rename and the removal all go
        // through it (delete access is what the rename needs).
        HANDLE h = CreateFileW(Wide(name), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            Temporary* t = static_cast<Temporary*>(HeapAllocate(sizeof(Temporary)));
            if (!t) {
                bool gone = RemoveThroughHandle(h) == HandleCall::kDone;
                CloseHandle(h);
                if (!gone) DeleteFileW(Wide(name));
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
    return WrapHandle(own);
}

namespace {

void EndClaim(Temporary* temporary) {
    if (!temporary || temporary->claim == INVALID_HANDLE_VALUE) return;
    CloseHandle(temporary->claim);
    temporary->claim = INVALID_HANDLE_VALUE;
}

// Gives the file of the claim the name `to`, replacing the file there: the
// file renamed is the one that was written, whatever its own name names by
// now.
HandleCall RenameThroughHandle(HANDLE claim, const PathChar* to) {
    size_t length = PathLength(to);
    if (length >= kLongestPath) return HandleCall::kRefused;
    DWORD size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) +
                                    (length + 1) * sizeof(WCHAR));
    FILE_RENAME_INFO* rename = static_cast<FILE_RENAME_INFO*>(HeapAllocateZeroed(size));
    if (!rename) return HandleCall::kRefused;
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;  // `to` is a path, as MoveFileExW takes it
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(WCHAR));
    std::memcpy(rename->FileName, to, length * sizeof(WCHAR));
    HandleCall outcome = SetThroughHandle(claim, FileRenameInfo, rename, size);
    HeapRelease(rename);
    return outcome;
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
    // The name itself, not a link put there: it must still name the file
    // that was read, as it was read.
    if (!hook || !IdentifyByName(sourcePath, FILE_FLAG_OPEN_REPARSE_POINT, &now) ||
        !SameState(now, source))
        return ReplaceOutcome::kSourceChanged;
    UnlockBeforeReplacing(lock);
    if (!HookRename()) return ReplaceOutcome::kFailed;
    if (temporary->claim != INVALID_HANDLE_VALUE) {
        switch (RenameThroughHandle(temporary->claim, sourcePath)) {
        case HandleCall::kDone:
            // Written through, as MOVEFILE_WRITE_THROUGH makes a rename by
            // name: a flush of the file commits its new name too.
            FlushFileBuffers(temporary->claim);
            EndClaim(temporary);
            return ReplaceOutcome::kReplaced;
        case HandleCall::kRefused:
            return ReplaceOutcome::kFailed;
        case HandleCall::kMissing:
            break;
        }
    }
    // By name: a file with an open handle that shares no delete access
    // cannot be renamed, so the claim ends just before.
    EndClaim(temporary);
    return MoveFileExW(Wide(temporary->path), Wide(sourcePath),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
               ? ReplaceOutcome::kReplaced
               : ReplaceOutcome::kFailed;
}

void CloseTemporary(Temporary* temporary, bool remove) {
    if (!temporary) return;
    // Through the claim where the system can: the file removed is the one
    // this process made. Otherwise by name, right after the claim ends.
    bool removed = remove && temporary->claim != INVALID_HANDLE_VALUE &&
                   RemoveThroughHandle(temporary->claim) == HandleCall::kDone;
    EndClaim(temporary);
    if (remove && !removed) DeleteFileW(Wide(temporary->path));
    HeapRelease(temporary->path);
    HeapRelease(temporary);
}

namespace {

// Whether the open file `h`, found as `name` in the folder whose final path
// is `folder`, can be a temporary that an ended process left: a regular file
// (no directory, no link or other reparse point) with no other name, owned
// by `owner`, whose own final path is that folder and that name (a system
// that opens a link's target even when asked for the link itself, as Wine
// does with the links of its host, shows the target's path here).
bool IsAbandonedTemporary(HANDLE h, const PathChar* name, const wchar_t* folder,
                          DWORD folderLength, PSID owner) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nNumberOfLinks != 1)
        return false;
    PSID own = nullptr;
    bool sameOwner = OwnerOf(h, &own) && SameOwner(own, owner);
    HeapRelease(own);
    if (!sameOwner) return false;
    DWORD length = 0;
    wchar_t* named = FinalPathOf(h, &length);
    if (!named) return false;
    const wchar_t* wide = Wide(name);
    size_t nameLength = PathLength(name);
    // The folder's final path ends in a separator only at a root.
    bool separator = folderLength > 0 && folder[folderLength - 1] != L'\\';
    bool same = length == folderLength + (separator ? 1 : 0) + nameLength &&
                std::memcmp(named, folder, folderLength * sizeof(wchar_t)) == 0 &&
                (!separator || named[folderLength] == L'\\') &&
                std::memcmp(named + length - nameLength, wide, nameLength * sizeof(wchar_t)) ==
                    0;
    HeapRelease(named);
    return same;
}

}  // namespace

uint32_t RemoveStaleTemporaries(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return 0;
    size_t folder = 0;
    PathChar* prefix = TemporaryPrefix(path, &folder);
    if (!prefix) return 0;
    size_t prefixLength = PathLength(prefix);
    // The owner of the file: only temporaries of that user are taken for
    // ours (in a shared folder another user's file may carry such a name).
    PSID owner = nullptr;
    HANDLE source = CreateFileW(Wide(path), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool haveOwner = source != INVALID_HANDLE_VALUE && OwnerOf(source, &owner);
    if (source != INVALID_HANDLE_VALUE) CloseHandle(source);
    // The folder's final path, to which each temporary's must lead; the
    // folder, the prefix and "*" as the pattern of the search (a bare name's
    // folder is the current one, "."), and room for the full names.
    size_t longest = prefixLength + 2 > folder + MAX_PATH + 1 ? prefixLength + 2
                                                              : folder + MAX_PATH + 1;
    PathChar* pattern = haveOwner ? static_cast<PathChar*>(
                                        HeapAllocate(longest * sizeof(PathChar)))
                                  : nullptr;
    wchar_t* folderPath = nullptr;
    DWORD folderLength = 0;
    if (pattern) {
        for (size_t i = 0; i < folder; ++i) pattern[i] = prefix[i];
        pattern[folder] = u'.';
        pattern[folder + 1] = 0;
        HANDLE h = CreateFileW(Wide(pattern), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            folderPath = FinalPathOf(h, &folderLength);
            CloseHandle(h);
        }
    }
    uint32_t removed = 0;
    if (folderPath) {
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
                if (folder + entryLength >= longest) continue;
                PathChar* full = pattern;  // the search keeps its own copy of the pattern
                for (size_t i = 0; i <= entryLength; ++i) full[folder + i] = entry[i];
                // A temporary still claimed shares no delete access, and a
                // handle of ours shares neither reading nor writing: the
                // open fails with a sharing violation and it stays. A link
                // is opened itself, and refused.
                HANDLE h = CreateFileW(Wide(full), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                if (h == INVALID_HANDLE_VALUE) continue;
                if (IsAbandonedTemporary(h, entry, folderPath, folderLength, owner)) {
                    // Removed through the handle, so that the file checked is
                    // the file removed; by name only where the system cannot
                    // (the handle, held meanwhile, lets nobody write it).
                    switch (RemoveThroughHandle(h)) {
                    case HandleCall::kDone:
                        ++removed;
                        break;
                    case HandleCall::kRefused:
                        break;
                    case HandleCall::kMissing:
                        if (DeleteFileW(Wide(full))) ++removed;
                        break;
                    }
                }
                CloseHandle(h);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    HeapRelease(folderPath);
    HeapRelease(pattern);
    HeapRelease(owner);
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
