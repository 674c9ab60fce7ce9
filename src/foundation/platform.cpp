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
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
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
            return false;
        }
    }
    return true;
}

enum class Mode { kInvalid, kRead, kUpdate, kWrite };

Mode ParseMode(const char* mode) {
    if (!mode) return Mode::kInvalid;
    if (std::strcmp(mode, "rb") == 0) return Mode::kRead;
    if (std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+b") == 0)
        return Mode::kUpdate;
    if (std::strcmp(mode, "wb") == 0) return Mode::kWrite;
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

bool HookSync(File* f) { return !g_observer || g_observer->OnSync(f); }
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
    if (!f || !HookSync(f)) return false;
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

bool CreateUniqueFile(const PathChar* directory, const PathChar* prefix,
                      PathChar* out, size_t capacity) {
    if (!prefix || !out || capacity == 0) return false;
    const wchar_t* dir = (directory && *directory) ? Wide(directory) : L".";
    if (directory && !WellFormed(directory)) return false;
    wchar_t name[MAX_PATH + 1];
    // Creates the file itself, with a number that no file in `dir` has yet.
    if (GetTempFileNameW(dir, Wide(prefix), 0, name) == 0) return false;
    size_t n = 0;
    while (name[n]) ++n;
    if (n + 1 > capacity) {
        DeleteFileW(name);
        return false;
    }
    for (size_t i = 0; i <= n; ++i) out[i] = static_cast<PathChar>(name[i]);
    return true;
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
// when the text holds an unpaired surrogate or memory is short.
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
// fit or the text is not valid UTF-8.
bool FromUtf8(const char* text, PathChar* out, size_t capacity) {
    size_t o = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p++;
        int extra = 0;
        if (c >= 0xF0) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            return false;
        }
        for (int i = 0; i < extra; ++i) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p++ & 0x3F);
        }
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
    if (!f || !HookSync(f)) return false;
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

bool CreateUniqueFile(const PathChar* directory, const PathChar* prefix,
                      PathChar* out, size_t capacity) {
    if (!prefix || !out || capacity == 0) return false;
    char* dir = ToUtf8((directory && *directory) ? directory : u".");
    char* pre = ToUtf8(prefix);
    bool ok = false;
    if (dir && pre) {
        size_t dirLength = std::strlen(dir);
        // Like GetTempFileNameW: at most three prefix characters, then up to
        // four hexadecimal digits and ".tmp".
        size_t preLength = std::strlen(pre);
        if (preLength > 3) preLength = 3;
        size_t size = dirLength + 1 + preLength + 4 + 4 + 1;
        char* name = static_cast<char*>(std::malloc(size));
        if (name) {
            bool slash = dirLength > 0 && dir[dirLength - 1] == '/';
            struct timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            unsigned start = static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(now.tv_nsec);
            for (unsigned i = 0; i < 0x10000u && !ok; ++i) {
                unsigned number = (start + i) & 0xFFFFu;
                if (number == 0) continue;
                std::memcpy(name, dir, dirLength);
                size_t at = dirLength;
                if (!slash) name[at++] = '/';
                std::memcpy(name + at, pre, preLength);
                at += preLength;
                static const char kHex[] = "0123456789ABCDEF";
                char digits[4];
                int count = 0;
                for (unsigned v = number; v; v >>= 4) digits[count++] = kHex[v & 0xF];
                while (count) name[at++] = digits[--count];
                std::memcpy(name + at, ".tmp", 5);
                int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0) {
                    ::close(fd);
                    ok = FromUtf8(name, out, capacity);
                    if (!ok) ::unlink(name);
                    break;
                }
                if (errno != EEXIST) break;
            }
            std::free(name);
        }
    }
    std::free(dir);
    std::free(pre);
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

}  // namespace platform
}  // namespace velmor
