// Files, save locks, temporary files and shared blocks on POSIX systems
// (file descriptors). Paths arrive as UTF-16 and become UTF-8 names here;
// a path with an unpaired surrogate names no file.
#include "io/file.h"

#include "io/file_shared.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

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
#include <dirent.h>
#include <limits.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

namespace velmor {
namespace platform {

struct File {
    int fd;
};

namespace {

// A File for an open descriptor, which it then owns; null (the descriptor
// closed) when there is no memory for it.
File* WrapDescriptor(int fd) {
    File* f = static_cast<File*>(HeapAllocate(sizeof(File)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    return f;
}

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
    return WrapDescriptor(fd);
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
    if (!HookIdentityCheck()) return false;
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

namespace {

// The identity of regular file `s` onto regular file `t` (see CopyIdentity);
// the caller syncs `t` afterwards.
bool CopyIdentityOf(int s, int t) {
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
    return ok && ::fchmod(t, ss.st_mode & 07777) == 0;
}

}  // namespace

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
    bool ok = CopyIdentityOf(s, t);
    if (s >= 0) ::close(s);
    if (t >= 0) ::close(t);
    return ok;
}

bool CopyIdentity(File* source, Temporary* target) {
    if (!source || !target || target->claim < 0) return false;
    return CopyIdentityOf(source->fd, target->claim);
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
    return WrapDescriptor(fd);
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
    bool hook = HookIdentityCheck();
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
            HookFolderSynced();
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

namespace {

// Folders whose listing, at their current state, held no temporary of any
// file: listing them again finds none either, so a batch of saves in one
// folder lists it once instead of once a file. A folder counts as unchanged
// while its device, inode, modification and change times are the same; a
// listing is remembered only when those times lay well before it began, so
// that an entry made within the clock tick of the last change cannot hide
// behind an equal time: a tenth of a second where the times carry fractions
// (the system's timestamps advance by a few milliseconds at most), three
// seconds where they look whole (file systems that keep whole or even
// seconds). Shared by every thread, hence the lock.
struct CleanFolder {
    dev_t device;
    ino_t inode;
    struct timespec modified;
    struct timespec changed;
};
const size_t kCleanFolders = 8;
std::mutex cleanFoldersLock;
CleanFolder cleanFolders[kCleanFolders];
size_t cleanFolderCount = 0;
size_t cleanFolderNext = 0;

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool IsKnownClean(const struct stat& st) {
    std::lock_guard<std::mutex> hold(cleanFoldersLock);
    for (size_t i = 0; i < cleanFolderCount; ++i) {
        const CleanFolder& c = cleanFolders[i];
        if (c.device == st.st_dev && c.inode == st.st_ino && SameTime(c.modified, st.st_mtim) &&
            SameTime(c.changed, st.st_ctim))
            return true;
    }
    return false;
}

// Whether `t` lies at least `margin` nanoseconds before `listed`.
bool WellBefore(const struct timespec& t, const struct timespec& listed, int64_t margin) {
    int64_t gap = (int64_t(listed.tv_sec) - int64_t(t.tv_sec)) * 1000000000 +
                  (int64_t(listed.tv_nsec) - int64_t(t.tv_nsec));
    return gap >= margin;
}

void RememberClean(const struct stat& st, const struct timespec& listed) {
    bool whole = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    int64_t margin = whole ? int64_t(3) * 1000000000 : int64_t(100) * 1000000;
    if (!WellBefore(st.st_mtim, listed, margin) || !WellBefore(st.st_ctim, listed, margin)) return;
    std::lock_guard<std::mutex> hold(cleanFoldersLock);
    for (size_t i = 0; i < cleanFolderCount; ++i) {
        CleanFolder& c = cleanFolders[i];
        if (c.device == st.st_dev && c.inode == st.st_ino) {
            c.modified = st.st_mtim;
            c.changed = st.st_ctim;
            return;
        }
    }
    CleanFolder& c = cleanFolders[cleanFolderNext];
    cleanFolderNext = (cleanFolderNext + 1) % kCleanFolders;
    if (cleanFolderCount < kCleanFolders) ++cleanFolderCount;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    c.modified = st.st_mtim;
    c.changed = st.st_ctim;
}

// Whether an entry's name has the form of a temporary of any file.
bool LooksTemporary(const char* name) { return name[0] == '.' && std::strstr(name, ".velmor-"); }

}  // namespace

uint32_t RemoveStaleTemporaries(const PathChar* path) {
    if (!path || !*path || !WellFormed(path)) return 0;
    size_t folder = 0;
    PathChar* prefix = TemporaryPrefix(path, &folder);
    int folderFd = prefix ? OpenFolder(path) : -1;
    struct stat folderStat;
    struct timespec listedAt = {0, 0};
    bool folderKnown = folderFd >= 0 && ::fstat(folderFd, &folderStat) == 0 &&
                       ::clock_gettime(CLOCK_REALTIME, &listedAt) == 0;
    if (folderKnown && IsKnownClean(folderStat)) {
        ::close(folderFd);
        HeapRelease(prefix);
        return 0;
    }
    bool anyTemporary = false;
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
            if (LooksTemporary(e->d_name)) anyTemporary = true;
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
        if (folderKnown && !anyTemporary) RememberClean(folderStat, listedAt);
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
    if (ok) HookFolderSynced();
    return ok;
}

// ------------------------------------------------- sharing blocks of files

#if defined(__linux__) && defined(FICLONERANGE)

uint32_t SharedBlockSize(File* f) {
    if (!f) return 0;
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || st.st_blksize <= 0) return 0;
    return static_cast<uint32_t>(st.st_blksize);
}

bool ShareRange(File* source, uint64_t from, File* target, uint64_t to, uint64_t length) {
    // The seam may refuse (a test counting the bytes of Write): then the
    // caller's own copies are used.
    if (!source || !target || length == 0 || !HookShare()) return false;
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
    HookShared(length);
    return true;
}

#else

uint32_t SharedBlockSize(File*) { return 0; }

bool ShareRange(File*, uint64_t, File*, uint64_t, uint64_t) { return false; }

#endif

}  // namespace platform
}  // namespace velmor
