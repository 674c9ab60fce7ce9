// The platform layer for Windows (Win32 file handles, the process heap) and
// for POSIX systems (file descriptors, malloc). Paths arrive as UTF-16 on
// both; a path with an unpaired surrogate names no file on either.
#include "foundation/platform.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#endif
#endif

namespace velmor {
namespace platform {

namespace {

bool IsHighSurrogate(PathChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(PathChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// True when every surrogate of the text belongs to a pair.
bool WellFormed(const PathChar* path) {
    for (const PathChar* p = path; *p; ++p) {
        if (IsHighSurrogate(*p)) {
            if (!IsLowSurrogate(p[1])) return false;
            ++p;
        } else if (IsLowSurrogate(*p)) {
#if !defined(_WIN32)
            // A lone U+DC80..U+DCFF stands for a byte of a POSIX name that is
            // not UTF-8 (see ToUtf8).
            if (*p >= 0xDC80 && *p <= 0xDCFF) continue;
#endif
            return false;
        }
    }
    return true;
}

enum class Mode { kInvalid, kRead, kUpdate, kWrite, kFresh };

Mode ParseMode(const char* mode) {
    if (!mode) return Mode::kInvalid;
    if (std::strcmp(mode, "rb") == 0) return Mode::kRead;
    if (std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+b") == 0)
        return Mode::kUpdate;
    if (std::strcmp(mode, "wb") == 0) return Mode::kWrite;
    if (std::strcmp(mode, "wx") == 0) return Mode::kFresh;
    return Mode::kInvalid;
}

}  // namespace

size_t PathLength(const PathChar* path) {
    if (!path) return 0;
    size_t n = 0;
    while (path[n]) ++n;
    return n;
}

// ================================================================ fault hooks
// Test support only: every write, sync, rename and size change of a file
// passes through these functions, which let a test stop or cut the
// operations and record them. Nothing is installed in normal use, and then
// each costs one comparison.

namespace {

// Bytes that Write may still deliver before it fails; negative means no limit.
long long g_writeBudget = -1;
FaultObserver* g_observer = nullptr;

}  // namespace

FaultObserver::~FaultObserver() {}

void FailWritesAfter(long long bytes) { g_writeBudget = bytes < 0 ? -1 : bytes; }

void SetFaultObserver(FaultObserver* observer) { g_observer = observer; }

bool FaultHooksActive() { return g_writeBudget >= 0 || g_observer != nullptr; }

namespace {

// How many of the n bytes about to be written at `offset` may go.
size_t HookWrite(File* f, uint64_t offset, const void* data, size_t n) {
    size_t allowed = n;
    if (g_writeBudget >= 0 && static_cast<unsigned long long>(g_writeBudget) < allowed)
        allowed = static_cast<size_t>(g_writeBudget);
    if (g_observer) allowed = g_observer->OnWrite(f, offset, data, allowed);
    return allowed;
}

void HookWritten(size_t n) {
    if (g_writeBudget < 0) return;
    g_writeBudget -= static_cast<long long>(n);
    if (g_writeBudget < 0) g_writeBudget = 0;
}

bool HookSync(File* f, bool* skip) {
    *skip = false;
    return !g_observer || g_observer->OnSync(f, skip);
}
bool HookRename() { return !g_observer || g_observer->OnRename(); }
bool HookSetSize(File* f, uint64_t size) { return !g_observer || g_observer->OnSetSize(f, size); }

}  // namespace

// ============================================================ end fault hooks

#if defined(_WIN32)

// ------------------------------------------------------------------ Windows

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

void TimeOfDay(uint64_t* seconds, uint32_t* microseconds) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100-nanosecond units since 1601-01-01; 11644473600 seconds to 1970.
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const uint64_t k1601To1970 = 116444736000000000ull;
    uint64_t since1970 = ticks > k1601To1970 ? ticks - k1601To1970 : 0;
    if (seconds) *seconds = since1970 / 10000000u;
    if (microseconds) *microseconds = static_cast<uint32_t>((since1970 % 10000000u) / 10u);
}

void* HeapAllocate(size_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}
void* HeapAllocateZeroed(size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
}

void* HeapReallocate(void* block, size_t size) {
    if (!block) return HeapAllocate(size);
    return HeapReAlloc(GetProcessHeap(), 0, block, size ? size : 1);
}

void HeapRelease(void* block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}
void Prefault(void*, size_t) {}

#else

// -------------------------------------------------------------------- POSIX

struct File {
    int fd;
};

namespace {

// Appends the UTF-8 form of the UTF-16 text to a new malloc'd buffer; null
// when the text holds an unpaired surrogate or memory is short. A lone
// U+DC80..U+DCFF becomes the byte 0x80..0xFF it stands for, so that names
// that are not valid UTF-8 (FromUtf8 gives them so) reach the same file.
char* ToUtf8(const PathChar* path) {
    if (!path || !WellFormed(path)) return nullptr;
    size_t units = PathLength(path);
    // At most 3 bytes per unit (a pair of units gives 4 bytes).
    char* out = static_cast<char*>(std::malloc(units * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = path[i];
        if (IsHighSurrogate(path[i])) {
            c = 0x10000u + ((c - 0xD800u) << 10) + (path[i + 1] - 0xDC00u);
            ++i;
        } else if (IsLowSurrogate(path[i])) {
            out[o++] = static_cast<char>(c & 0xFF);
            continue;
        }
        if (c < 0x80) {
            out[o++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[o++] = static_cast<char>(0xC0 | (c >> 6));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[o++] = static_cast<char>(0xE0 | (c >> 12));
            out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[o++] = static_cast<char>(0xF0 | (c >> 18));
            out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
    return out;
}

// Writes the UTF-16 form of a UTF-8 text into `out`; false when it does not
// fit. Each byte that is not part of valid UTF-8 (overlong forms, encoded
// surrogates and values past U+10FFFF are not) becomes the lone surrogate
// U+DC00 + byte, which ToUtf8 turns back into that byte.
bool FromUtf8(const char* text, PathChar* out, size_t capacity) {
    size_t o = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        int extra = 0;
        uint32_t minimum = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            c &= 0x1F, extra = 1, minimum = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            c &= 0x0F, extra = 2, minimum = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            c &= 0x07, extra = 3, minimum = 0x10000;
        } else if (c >= 0x80) {
            extra = -1;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                extra = -1;
                break;
            }
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (extra > 0 && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) extra = -1;
        if (extra < 0) {
            c = 0xDC00u + *p;
            extra = 0;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            if (o + 2 >= capacity) return false;
            c -= 0x10000;
            out[o++] = static_cast<PathChar>(0xD800 + (c >> 10));
            out[o++] = static_cast<PathChar>(0xDC00 + (c & 0x3FF));
        } else {
            if (o + 1 >= capacity) return false;
            out[o++] = static_cast<PathChar>(c);
        }
    }
    if (o >= capacity) return false;
    out[o] = 0;
    return true;
}

// A file whose permission bits allow nobody to write counts as read-only,
// also for a process that could write it anyway (the superuser), as the
// read-only attribute does on Windows.
bool ReadOnlyBits(const struct stat& st) { return (st.st_mode & 0222) == 0; }

}  // namespace

File* Open(const PathChar* path, const char* mode) {
    Mode m = ParseMode(mode);
    if (!path || !*path || m == Mode::kInvalid) return nullptr;
    char* name = ToUtf8(path);
    if (!name) return nullptr;
    int flags = O_CLOEXEC | O_NONBLOCK;  // no waiting on a FIFO or device
    if (m == Mode::kRead) flags |= O_RDONLY;
    if (m == Mode::kUpdate) flags |= O_RDWR;
    if (m == Mode::kWrite) flags |= O_WRONLY | O_CREAT;  // truncated below
    // A new or empty file of its own name only, checked below; a link put at
    // the name is not followed.
    if (m == Mode::kFresh) flags |= O_WRONLY | O_CREAT | O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    std::free(name);
    if (fd < 0) return nullptr;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && m != Mode::kRead && ReadOnlyBits(st)) ok = false;
    if (ok) {
        int keep = ::fcntl(fd, F_GETFL);
        ok = keep >= 0 && ::fcntl(fd, F_SETFL, keep & ~O_NONBLOCK) == 0;
    }
    if (ok && m == Mode::kWrite) ok = ::ftruncate(fd, 0) == 0;
    // One that holds data is never truncated, whatever was put at the name
    // after a caller's check.
    if (ok && m == Mode::kFresh) ok = st.st_size == 0 && st.st_nlink == 1;
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    return f;
}

long long Read(File* f, void* buffer, size_t n) {
    if (!f) return -1;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done;
        if (chunk > 0x40000000u) chunk = 0x40000000u;
        ssize_t got = ::read(f->fd, out + done, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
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
        size_t chunk = allowed - done;
        if (chunk > 0x40000000u) chunk = 0x40000000u;
        ssize_t put = ::write(f->fd, in + done, chunk);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (put == 0) break;
        done += static_cast<size_t>(put);
    }
    HookWritten(done);
    return done;
}

bool CopyRange(File* source, uint64_t from, File* target, uint64_t to,
               uint64_t length, uint64_t* copied) {
    *copied = 0;
#if defined(__linux__)
    // The fault hooks see the bytes of Write only: with them in force the
    // caller's own reads and writes are used.
    if (!source || !target || FaultHooksActive()) return false;
    if (from > static_cast<uint64_t>(INT64_MAX) || to > static_cast<uint64_t>(INT64_MAX))
        return false;
    loff_t in = static_cast<loff_t>(from);
    loff_t out = static_cast<loff_t>(to);
    while (*copied < length) {
        uint64_t left = length - *copied;
        size_t chunk = left > 0x40000000u ? 0x40000000u : static_cast<size_t>(left);
        ssize_t n = ::copy_file_range(source->fd, &in, target->fd, &out, chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not offered for these files: nothing has been copied yet.
            if (*copied == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                                 errno == EOPNOTSUPP || errno == EBADF || errno == EPERM))
                return false;
            return true;
        }
        if (n == 0) return true;  // the source ended
        *copied += static_cast<uint64_t>(n);
    }
    return true;
#else
    (void)source;
    (void)from;
    (void)target;
    (void)to;
    (void)length;
    return false;
#endif
}

bool Seek(File* f, uint64_t position) {
    if (!f || position > static_cast<uint64_t>(INT64_MAX)) return false;
    off_t to = static_cast<off_t>(position);
    if (static_cast<uint64_t>(to) != position) return false;  // 32-bit off_t
    return ::lseek(f->fd, to, SEEK_SET) == to;
}

bool Tell(File* f, uint64_t* position) {
    if (!f || !position) return false;
    off_t at = ::lseek(f->fd, 0, SEEK_CUR);
    if (at < 0) return false;
    *position = static_cast<uint64_t>(at);
    return true;
}

bool Size(File* f, uint64_t* size) {
    if (!f || !size) return false;
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || st.st_size < 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool Flush(File* f) {
    bool skip = false;
    if (!f || !HookSync(f, &skip)) return false;
    if (skip) return true;
    if (::fsync(f->fd) == 0) return true;
    // Some file systems (pipes aside, which Open refuses) cannot sync.
    return errno == EINVAL || errno == EROFS;
}

bool SetSize(File* f, uint64_t size) {
    if (!f || size > static_cast<uint64_t>(INT64_MAX) || !HookSetSize(f, size)) return false;
    off_t to = static_cast<off_t>(size);
    if (static_cast<uint64_t>(to) != size) return false;  // 32-bit off_t
    int r;
    do {
        r = ::ftruncate(f->fd, to);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool Close(File* f) {
    if (!f) return false;
    bool ok = ::close(f->fd) == 0;
    HeapRelease(f);
    return ok;
}

bool Remove(const PathChar* path) {
    char* name = ToUtf8(path);
    if (!name) return false;
    bool ok = *name && ::unlink(name) == 0;
    std::free(name);
    return ok;
}

bool Rename(const PathChar* from, const PathChar* to) {
    if (!HookRename()) return false;
    char* a = ToUtf8(from);
    char* b = ToUtf8(to);
    bool ok = a && b && *a && *b && ::rename(a, b) == 0;
    std::free(a);
    std::free(b);
    return ok;
}

bool IsWritable(const PathChar* path) {
    char* name = ToUtf8(path);
    if (!name) return false;
    struct stat st;
    bool ok = *name && ::stat(name, &st) == 0 && S_ISREG(st.st_mode) &&
              !ReadOnlyBits(st) && ::access(name, W_OK) == 0;
    std::free(name);
    return ok;
}

void TimeOfDay(uint64_t* seconds, uint32_t* microseconds) {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    if (seconds) *seconds = now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
    if (microseconds) *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

void* HeapAllocate(size_t size) { return std::malloc(size ? size : 1); }

void* HeapAllocateZeroed(size_t size) { return std::calloc(size ? size : 1, 1); }

void Prefault(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Only whole pages inside the block; below 16 KiB a few faults cost less
    // than the call.
    if (!block || size < 16 * 1024) return;
    const uintptr_t page = 4096;
    uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

void* HeapReallocate(void* block, size_t size) {
    return std::realloc(block, size ? size : 1);
}

void HeapRelease(void* block) { std::free(block); }

#endif


// ------------------------------------------------------------ save lock
// Kept apart from the file functions above: the identity of an open file,
// and the exclusive lock of a save.

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.index == b.index;
}

bool SameState(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.index == b.index && a.size == b.size &&
           a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds;
}

#if defined(_WIN32)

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
    if (g_observer && !g_observer->OnIdentityCheck()) return false;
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

#else

struct SaveLock {
    int fd;
};

bool Identify(File* f, FileIdentity* identity) {
    if (!f || !identity) return false;
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || st.st_size < 0) return false;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->index = static_cast<uint64_t>(st.st_ino);
    identity->size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    identity->modifiedSeconds = static_cast<int64_t>(st.st_mtimespec.tv_sec);
    identity->modifiedNanoseconds = static_cast<uint32_t>(st.st_mtimespec.tv_nsec);
#else
    identity->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    identity->modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
#endif
    return true;
}

bool IdentifyPath(const PathChar* path, FileIdentity* identity) {
    if (!path || !*path || !identity) return false;
    if (g_observer && !g_observer->OnIdentityCheck()) return false;
    char* name = ToUtf8(path);
    if (!name) return false;
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    std::free(name);
    if (fd < 0) return false;
    File f;
    f.fd = fd;
    bool ok = Identify(&f, identity);
    ::close(fd);
    return ok;
}

LockOutcome LockForSaving(File* f, SaveLock** lock) {
    if (!f || !lock) return LockOutcome::kFailed;
    // A duplicate shares the open file, and flock's lock belongs to the open
    // file: it lasts while any of its descriptors does, and an fcntl lock's
    // loss on closing any descriptor of the file does not apply.
    int own = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return LockOutcome::kFailed;
    int result;
    do {
        result = ::flock(own, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        ::close(own);
        // (The two names are one value on some systems, two on others.)
        bool held = error == EWOULDBLOCK;
        if (error == EAGAIN) held = true;
        if (held) return LockOutcome::kHeld;
        if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL)
            return LockOutcome::kUnsupported;
        return LockOutcome::kFailed;
    }
    SaveLock* held = static_cast<SaveLock*>(HeapAllocate(sizeof(SaveLock)));
    if (!held) {
        ::flock(own, LOCK_UN);
        ::close(own);
        return LockOutcome::kFailed;
    }
    held->fd = own;
    *lock = held;
    return LockOutcome::kLocked;
}

void Unlock(SaveLock* lock) {
    if (!lock) return;
    // Released outright: other descriptors of the same open file (a stream
    // not yet closed) would otherwise keep it.
    ::flock(lock->fd, LOCK_UN);
    ::close(lock->fd);
    HeapRelease(lock);
}

#endif

}  // namespace platform
}  // namespace velmor

// ===================================================================
// Identity and temporary files: what replacing a file in place needs
// beyond reading and writing it (see platform.h). A section of its own,
// with its own includes, so that it stays apart from the file functions
// above.

#if !defined(_WIN32)
#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#endif

namespace velmor {
namespace platform {

namespace {

uint64_t g_folderSyncs = 0;

// The longest part of the file's name that a temporary's name repeats, in
// UTF-16 code units: with the rest of the name it stays far below the 255
// bytes a name may have on common file systems.
const size_t kNamePartLimit = 64;

// "-XXXXXX": the random part of a temporary's name.
const size_t kRandomLength = 6;
const char kRandomLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsSeparator(PathChar c) {
#if defined(_WIN32)
    return c == u'\\' || c == u'/' || c == u':';
#else
    return c == u'/';
#endif
}

// The number of code units of `path` that name its folder, the final
// separator included; 0 for a bare name (a file of the current folder).
size_t FolderLength(const PathChar* path) {
    size_t keep = 0;
    for (size_t i = 0; path[i]; ++i)
        if (IsSeparator(path[i])) keep = i + 1;
    return keep;
}

// The start of the name of the temporary files of `path`, as a new block
// from HeapAllocate: its folder, the optional dot, the file's name (at most
// kNamePartLimit units, never half of a surrogate pair) and ".velmor-".
PathChar* TemporaryPrefix(const PathChar* path, size_t* folderLength) {
    size_t length = PathLength(path);
    size_t folder = FolderLength(path);
    size_t name = length - folder;
    if (name == 0) return nullptr;
    if (name > kNamePartLimit) {
        name = kNamePartLimit;
        if (IsHighSurrogate(path[folder + name - 1])) --name;
    }
#if defined(_WIN32)
    static const char16_t kDot[] = u"";
#else
    static const char16_t kDot[] = u".";
#endif
    static const char16_t kTag[] = u".velmor-";
    size_t dot = sizeof(kDot) / sizeof(kDot[0]) - 1;
    size_t tag = sizeof(kTag) / sizeof(kTag[0]) - 1;
    size_t total = folder + dot + name + tag;
    PathChar* out = static_cast<PathChar*>(
        HeapAllocate((total + kRandomLength + 1) * sizeof(PathChar)));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < folder; ++i) out[o++] = path[i];
    for (size_t i = 0; i < dot; ++i) out[o++] = kDot[i];
    for (size_t i = 0; i < name; ++i) out[o++] = path[folder + i];
    for (size_t i = 0; i < tag; ++i) out[o++] = kTag[i];
    out[o] = 0;
    *folderLength = folder;
    return out;
}

bool IsRandomLetter(PathChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// The letter that ends a temporary's random part: a hash of the prefix's
// name and the five letters before it, so that a name someone else chose
// (".song.m4a.velmor-AAAAAA") is, but for one chance in 62, not one of ours.
PathChar CheckLetter(const PathChar* prefixName, size_t prefixLength, const PathChar* random) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < prefixLength; ++i) h = (h ^ prefixName[i]) * 0x100000001B3ull;
    for (size_t k = 0; k + 1 < kRandomLength; ++k) h = (h ^ random[k]) * 0x100000001B3ull;
    h ^= h >> 29;
    return static_cast<PathChar>(kRandomLetters[h % 62]);
}

// Whether a name in the folder is one of the temporaries whose names begin
// with `prefixName` (the prefix without its folder), its check letter
// included.
bool IsTemporaryName(const PathChar* name, const PathChar* prefixName) {
    size_t i = 0;
    for (; prefixName[i]; ++i)
        if (name[i] != prefixName[i]) return false;
    for (size_t k = 0; k < kRandomLength; ++k)
        if (!IsRandomLetter(name[i + k])) return false;
    return name[i + kRandomLength] == 0 &&
           name[i + kRandomLength - 1] == CheckLetter(prefixName, i, name + i);
}

// Five random letters and digits and the check letter, after `prefixName`,
// which `out` follows directly; the counter keeps calls within one clock tick
// apart.
void RandomPart(PathChar* out, const PathChar* prefixName, uint64_t salt) {
    static uint64_t counter = 0;
    uint64_t seconds = 0;
    uint32_t micro = 0;
    TimeOfDay(&seconds, &micro);
    uint64_t x = (seconds * 1000003u) ^ (uint64_t(micro) << 20) ^ salt ^
                 (++counter * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i + 1 < kRandomLength; ++i) {
        // One step of a 64-bit xorshift per letter.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<PathChar>(kRandomLetters[x % 62]);
    }
    out[kRandomLength - 1] = CheckLetter(prefixName, static_cast<size_t>(out - prefixName), out);
    out[kRandomLength] = 0;
}

}  // namespace

uint64_t FolderSyncCount() { return g_folderSyncs; }

#if defined(_WIN32)

// ------------------------------------------------------------------ Windows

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
    bool hook = !g_observer || g_observer->OnIdentityCheck();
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

#else

// -------------------------------------------------------------------- POSIX

struct Temporary {
    int claim;   // the descriptor that holds the flock; -1 once closed
    int folder;  // the folder's descriptor, opened once
    char* name;  // the temporary's name in the folder
    PathChar* path;
};

namespace {

// The UTF-8 form of the folder of `path` ("." for a bare name).
char* FolderUtf8(const PathChar* path) {
    size_t folder = FolderLength(path);
    PathChar* copy = static_cast<PathChar*>(HeapAllocate((folder + 2) * sizeof(PathChar)));
    if (!copy) return nullptr;
    if (folder == 0) {
        copy[0] = u'.';
        copy[1] = 0;
    } else {
        for (size_t i = 0; i < folder; ++i) copy[i] = path[i];
        copy[folder] = 0;
    }
    char* out = ToUtf8(copy);
    HeapRelease(copy);
    return out;
}

// A new block from HeapAllocate with the UTF-16 form of a UTF-8 text.
PathChar* Utf16Block(const char* text) {
    size_t capacity = std::strlen(text) + 1;  // never more units than bytes
    PathChar* out = static_cast<PathChar*>(HeapAllocate(capacity * sizeof(PathChar)));
    if (out && !FromUtf8(text, out, capacity)) {
        HeapRelease(out);
        return nullptr;
    }
    return out;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#if defined(__linux__)
// Attributes the system governs: a new file gets its own security label,
// and the trusted namespace needs a privilege. Those that cannot be copied
// are left; any other attribute must be copied.
bool SystemGoverned(const char* name) {
    return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
}

// Copies every extended attribute of `from` to `to`; false when one that
// must be copied could not be.
bool CopyAttributes(int from, int to) {
    ssize_t size = 0;
    char* names = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        size = ::flistxattr(from, nullptr, 0);
        if (size < 0) {
            std::free(names);
            // A file system without extended attributes has none to copy.
            return errno == ENOTSUP || errno == EOPNOTSUPP;
        }
        if (size == 0) {
            std::free(names);
            return true;
        }
        char* grown = static_cast<char*>(std::realloc(names, static_cast<size_t>(size)));
        if (!grown) {
            std::free(names);
            return false;
        }
        names = grown;
        ssize_t got = ::flistxattr(from, names, static_cast<size_t>(size));
        if (got >= 0) {
            size = got;
            break;
        }
        if (errno != ERANGE) {  // ERANGE: the list grew in between
            std::free(names);
            return false;
        }
        size = -1;
    }
    if (size < 0) {
        std::free(names);
        return false;
    }
    bool ok = true;
    char* value = nullptr;
    for (ssize_t at = 0; ok && at < size;) {
        const char* name = names + at;
        size_t nameLength = ::strnlen(name, static_cast<size_t>(size - at));
        at += static_cast<ssize_t>(nameLength) + 1;
        if (nameLength == 0 || at > size) continue;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        bool copied = false;
        if (length >= 0) {
            char* grown = static_cast<char*>(std::realloc(value, length ? static_cast<size_t>(length) : 1));
            if (grown) {
                value = grown;
                ssize_t got = ::fgetxattr(from, name, value, static_cast<size_t>(length));
                copied = got >= 0 &&
                         ::fsetxattr(to, name, value, static_cast<size_t>(got), 0) == 0;
            }
        }
        if (!copied && !SystemGoverned(name)) ok = false;
    }
    std::free(value);
    std::free(names);
    return ok;
}
#endif

}  // namespace

PathChar* ResolveLinks(const PathChar* path) {
    char* name = ToUtf8(path);
    if (!name || !*name) {
        std::free(name);
        return nullptr;
    }
    char* real = ::realpath(name, nullptr);
    std::free(name);
    if (!real) return nullptr;
    PathChar* out = Utf16Block(real);
    std::free(real);
    return out;
}

bool LinkCount(const PathChar* path, uint32_t* count) {
    char* name = ToUtf8(path);
    if (!name || !count) {
        std::free(name);
        return false;
    }
    struct stat st;
    bool ok = *name && ::stat(name, &st) == 0;
    std::free(name);
    if (ok) *count = st.st_nlink > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_nlink);
    return ok;
}

bool CopyIdentityByName(const PathChar* source, const PathChar* target) {
    char* from = ToUtf8(source);
    char* to = ToUtf8(target);
    int s = from && *from ? ::open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    // The target's name is never followed to another file (a link put there
    // after it was written).
    int t = to && *to ? ::open(to, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)
                      : -1;
    std::free(from);
    std::free(to);
    struct stat ss, ts;
    bool ok = s >= 0 && t >= 0 && ::fstat(s, &ss) == 0 && ::fstat(t, &ts) == 0 &&
              S_ISREG(ss.st_mode) && S_ISREG(ts.st_mode);
#if defined(__linux__)
    // First, while the new file is still this process's with its private
    // mode: a change of owner could take the right to set them away.
    if (ok) ok = CopyAttributes(s, t);
#endif
    if (ok && (ts.st_uid != ss.st_uid || ts.st_gid != ss.st_gid)) {
        if (::fchown(t, ss.st_uid, ss.st_gid) != 0) {
            // A process that may not give a file away may still give it a
            // group it belongs to. What stays different after that refuses
            // the replacement: the file would change hands.
            if (ts.st_gid != ss.st_gid && ::fchown(t, static_cast<uid_t>(-1), ss.st_gid) != 0) {
                // Checked below, with the owner.
            }
            ok = ::fstat(t, &ts) == 0 && ts.st_uid == ss.st_uid && ts.st_gid == ss.st_gid;
        }
    }
    // Last: a change of owner clears the set-user-ID and set-group-ID bits.
    if (ok) ok = ::fchmod(t, ss.st_mode & 07777) == 0;
    if (ok && ::fsync(t) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (s >= 0) ::close(s);
    if (t >= 0) ::close(t);
    return ok;
}

bool CopyIdentity(File* source, Temporary* target) {
    if (!source || !target || target->claim < 0) return false;
    int s = source->fd;
    int t = target->claim;
    struct stat ss, ts;
    bool ok = ::fstat(s, &ss) == 0 && ::fstat(t, &ts) == 0 && S_ISREG(ss.st_mode) &&
              S_ISREG(ts.st_mode);
#if defined(__linux__)
    // First, while the new file is still this process's with its private
    // mode: a change of owner could take the right to set them away.
    if (ok) ok = CopyAttributes(s, t);
#endif
    if (ok && (ts.st_uid != ss.st_uid || ts.st_gid != ss.st_gid)) {
        if (::fchown(t, ss.st_uid, ss.st_gid) != 0) {
            // A process that may not give a file away may still give it a
            // group it belongs to. What stays different after that refuses
            // the replacement: the file would change hands.
            if (ts.st_gid != ss.st_gid && ::fchown(t, static_cast<uid_t>(-1), ss.st_gid) != 0) {
                // Checked below, with the owner.
            }
            ok = ::fstat(t, &ts) == 0 && ts.st_uid == ss.st_uid && ts.st_gid == ss.st_gid;
        }
    }
    // Last: a change of owner clears the set-user-ID and set-group-ID bits.
    if (ok) ok = ::fchmod(t, ss.st_mode & 07777) == 0;
    if (ok && ::fsync(t) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    return ok;
}

namespace {

// The folder of `path`, opened once for every later step in it.
int OpenFolder(const PathChar* path) {
    char* directory = FolderUtf8(path);
    if (!directory) return -1;
    int fd;
    do {
        fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    std::free(directory);
    return fd;
}

// The UTF-8 name of `path` within its folder.
char* NameUtf8(const PathChar* path) { return ToUtf8(path + FolderLength(path)); }

}  // namespace

Temporary* CreateTemporaryBeside(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return nullptr;
    size_t folder = 0;
    PathChar* name = TemporaryPrefix(path, &folder);
    if (!name) return nullptr;
    int folderFd = OpenFolder(path);
    if (folderFd < 0) {
        HeapRelease(name);
        return nullptr;
    }
    size_t at = PathLength(name);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        RandomPart(name + at, name + folder, static_cast<uint64_t>(::getpid()));
        char* native = ToUtf8(name + folder);
        if (!native) break;
        int fd;
        do {
            // Owner only until the source's identity is copied at the end.
            fd = ::openat(folderFd, native,
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        int error = errno;
        if (fd >= 0) {
            // The claim. A file system without locks (where flock fails)
            // leaves the file unclaimed: the removal of abandoned ones then
            // cannot lock it either and leaves it too.
            int locked;
            do {
                locked = ::flock(fd, LOCK_EX | LOCK_NB);
            } while (locked != 0 && errno == EINTR);
            Temporary* t = static_cast<Temporary*>(HeapAllocate(sizeof(Temporary)));
            if (!t) {
                ::unlinkat(folderFd, native, 0);
                ::close(fd);
                std::free(native);
                break;
            }
            t->claim = fd;
            t->folder = folderFd;
            t->name = native;
            t->path = name;
            return t;
        }
        std::free(native);
        if (error != EEXIST) break;
    }
    ::close(folderFd);
    HeapRelease(name);
    return nullptr;
}

const PathChar* TemporaryPath(const Temporary* temporary) {
    return temporary ? temporary->path : nullptr;
}

File* OpenTemporary(Temporary* temporary) {
    if (!temporary || temporary->claim < 0) return nullptr;
    // A duplicate shares the open file and so its lock, which the claim's
    // own descriptor keeps after this one is closed.
    int fd = ::fcntl(temporary->claim, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    return f;
}

namespace {

bool SameState(const struct stat& st, const FileIdentity& identity) {
    FileIdentity now;
    now.device = static_cast<uint64_t>(st.st_dev);
    now.index = static_cast<uint64_t>(st.st_ino);
    now.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    now.modifiedSeconds = static_cast<int64_t>(st.st_mtimespec.tv_sec);
    now.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtimespec.tv_nsec);
#else
    now.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    now.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
#endif
    return platform::SameState(now, identity);
}

}  // namespace

void UnlockBeforeReplacing(SaveLock**) {}

namespace {

// Puts the temporary at `sourceName`. Where the system can exchange two
// names in one step, it does, and then checks that what it took from
// `sourceName` is the file that was read: another program may have renamed
// its own file there after the check before this call, and that file is
// then given its name back, unchanged. Elsewhere a rename replaces it.
ReplaceOutcome SwapInTemporary(Temporary* temporary, const char* sourceName,
                               const FileIdentity& source) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (::renameat2(temporary->folder, temporary->name, temporary->folder, sourceName,
                    RENAME_EXCHANGE) == 0) {
        struct stat taken;
        if (::fstatat(temporary->folder, temporary->name, &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(taken.st_mode) && SameState(taken, source)) {
            // The old file, under the temporary's name: no longer wanted.
            ::unlinkat(temporary->folder, temporary->name, 0);
            return ReplaceOutcome::kReplaced;
        }
        // Put back; the temporary goes when it is closed.
        if (::renameat2(temporary->folder, temporary->name, temporary->folder, sourceName,
                        RENAME_EXCHANGE) == 0)
            return ReplaceOutcome::kSourceChanged;
        return ReplaceOutcome::kFailed;
    }
    // Only a file system that cannot exchange names takes the rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ReplaceOutcome::kFailed;
#else
    (void)source;
#endif
    return ::renameat(temporary->folder, temporary->name, temporary->folder, sourceName) == 0
               ? ReplaceOutcome::kReplaced
               : ReplaceOutcome::kFailed;
}

}  // namespace

ReplaceOutcome ReplaceWithTemporary(Temporary* temporary, const PathChar* sourcePath,
                                    const FileIdentity& source, SaveLock**) {
    if (!temporary || temporary->claim < 0 || !sourcePath) return ReplaceOutcome::kFailed;
    char* sourceName = NameUtf8(sourcePath);
    if (!sourceName || !*sourceName) {
        std::free(sourceName);
        return ReplaceOutcome::kFailed;
    }
    ReplaceOutcome outcome = ReplaceOutcome::kFailed;
    struct stat named, own, ownNamed;
    bool hook = !g_observer || g_observer->OnIdentityCheck();
    // The source's name must still name the file that was read, as it was
    // read: another program's file (put there by a rename) or its changes
    // would otherwise be lost under this one.
    if (!hook || ::fstatat(temporary->folder, sourceName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || !SameState(named, source)) {
        outcome = ReplaceOutcome::kSourceChanged;
    } else if (::fstat(temporary->claim, &own) == 0 &&
               ::fstatat(temporary->folder, temporary->name, &ownNamed, AT_SYMLINK_NOFOLLOW) ==
                   0 &&
               SameFile(own, ownNamed) && HookRename()) {
        outcome = SwapInTemporary(temporary, sourceName, source);
        // The rename is in the folder's entries, which a power cut could
        // still undo: the folder is synced too. The source has been
        // replaced whatever the sync says.
        if (outcome == ReplaceOutcome::kReplaced &&
            (::fsync(temporary->folder) == 0 || errno == EINVAL || errno == EROFS))
            ++g_folderSyncs;
    }
    std::free(sourceName);
    return outcome;
}

void CloseTemporary(Temporary* temporary, bool remove) {
    if (!temporary) return;
    // Removed while still locked, so that no other process takes it for an
    // abandoned one in between; only while its name still names it.
    if (remove && temporary->claim >= 0) {
        struct stat own, named;
        if (::fstat(temporary->claim, &own) == 0 &&
            ::fstatat(temporary->folder, temporary->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(own, named))
            ::unlinkat(temporary->folder, temporary->name, 0);
    }
    if (temporary->claim >= 0) ::close(temporary->claim);
    if (temporary->folder >= 0) ::close(temporary->folder);
    std::free(temporary->name);
    HeapRelease(temporary->path);
    HeapRelease(temporary);
}

uint32_t RemoveStaleTemporaries(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return 0;
    size_t folder = 0;
    PathChar* prefix = TemporaryPrefix(path, &folder);
    int folderFd = prefix ? OpenFolder(path) : -1;
    char* sourceName = prefix ? NameUtf8(path) : nullptr;
    struct stat sourceStat;
    // The owner of the file: only temporaries of that user are taken for
    // ours (in a shared folder another user's file may carry such a name).
    bool haveOwner = folderFd >= 0 && sourceName &&
                     ::fstatat(folderFd, sourceName, &sourceStat, 0) == 0;
    int listed = haveOwner ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing && listed >= 0) ::close(listed);
    uint32_t removed = 0;
    if (listing) {
        PathChar entry[NAME_MAX + 2];
        while (struct dirent* e = ::readdir(listing)) {
            if (!FromUtf8(e->d_name, entry, sizeof(entry) / sizeof(entry[0]))) continue;
            if (!IsTemporaryName(entry, prefix + folder)) continue;
            struct stat named;
            // A temporary of ours has no other name: a hard link under such a
            // name (to a file elsewhere) is not one.
            if (::fstatat(folderFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(named.st_mode) || named.st_uid != sourceStat.st_uid ||
                named.st_nlink != 1)
                continue;
            // For reading and writing: where flock is carried out with
            // record locks (NFS), an exclusive lock needs write access.
            int fd = ::openat(folderFd, e->d_name,
                              O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) continue;
            struct stat held;
            // Unlocked: the process that made it is gone. Removed only while
            // this process holds the lock and the name still names the file
            // that was locked.
            if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                held.st_uid == sourceStat.st_uid && held.st_nlink == 1 &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(folderFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                SameFile(held, named) && ::unlinkat(folderFd, e->d_name, 0) == 0)
                ++removed;
            ::close(fd);
        }
        ::closedir(listing);
    }
    if (folderFd >= 0) ::close(folderFd);
    std::free(sourceName);
    HeapRelease(prefix);
    return removed;
}

bool SyncFolderOf(const PathChar* path) {
    if (!path || !*path) return false;
    char* directory = FolderUtf8(path);
    if (!directory) return false;
    int fd;
    do {
        fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    std::free(directory);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    if (ok) ++g_folderSyncs;
    return ok;
}

#endif

// ------------------------------------------------- sharing blocks of files

namespace {
uint64_t g_sharedBytes = 0;
}  // namespace

uint64_t SharedByteCount() { return g_sharedBytes; }

#if defined(__linux__) && defined(FICLONERANGE)

uint32_t SharedBlockSize(File* f) {
    if (!f) return 0;
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || st.st_blksize <= 0) return 0;
    return static_cast<uint32_t>(st.st_blksize);
}

bool ShareRange(File* source, uint64_t from, File* target, uint64_t to, uint64_t length) {
    // The write-failure hook counts the bytes of Write: with it in force the
    // caller's own copies are used.
    if (!source || !target || length == 0 || g_writeBudget >= 0) return false;
    if (from > static_cast<uint64_t>(INT64_MAX) || to > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(INT64_MAX))
        return false;
    struct file_clone_range range;
    range.src_fd = source->fd;
    range.src_offset = from;
    range.src_length = length;
    range.dest_offset = to;
    int r;
    do {
        r = ::ioctl(target->fd, FICLONERANGE, &range);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    g_sharedBytes += length;
    return true;
}

#else

uint32_t SharedBlockSize(File*) { return 0; }

bool ShareRange(File*, uint64_t, File*, uint64_t, uint64_t) { return false; }

#endif

}  // namespace platform
}  // namespace velmor
