/*
 * Gives the tool its file access under one set of functions, with a Windows and a POSIX body where
 * the systems differ. On Windows, paths come in as UTF-8 and are turned into UTF-16 for each
 * system call; on POSIX they are passed on as they are. The shared functions lower down read
 * through OpenFile and so need no conversion of their own. New files are created exclusively, so
 * an existing name makes the creation fail instead of being opened. Functions that take `why` set
 * it when they fail, and the caller builds its message from it.
 */
#include "cli/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/text.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor_cli {

#if defined(_WIN32)
namespace {

// A wchar_t has 16 bits on Windows, so each UTF-16 unit is carried over one to one, surrogate
// pairs included.
std::wstring Wide(const std::string& utf8) {
    std::u16string w = Utf16(utf8);
    return std::wstring(w.begin(), w.end());
}

DWORD Attributes(const std::string& path) {
    return GetFileAttributesW(Wide(path).c_str());
}

}  // namespace

// Ignores the narrow argv, which cannot hold every file name, and splits the wide command line
// again. The program name is left out, as in the fallback.
std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // The test on argc keeps the range valid when there is not even a program name.
    if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (int i = 1; i < count; ++i) {
        const wchar_t* a = wide[i];
        out.push_back(Utf8(std::u16string(a, a + wcslen(a))));
    }
    LocalFree(wide);
    return out;
}

// In text mode the C runtime would write each line feed as carriage return and line feed, which
// would damage bytes printed as they are.
void BinaryStdout() {
    _setmode(_fileno(stdout), _O_BINARY);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::string m(mode);
    return _wfopen(Wide(path).c_str(), std::wstring(m.begin(), m.end()).c_str());
}

std::FILE* CreateNewFile(const std::string& path) {
    // CREATE_NEW: nothing that has the name, a link included, is opened.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // Ownership moves up one level at a time: the descriptor takes over the handle, then the
    // stream takes over the descriptor. Each failure therefore closes only the outermost owner;
    // closing the handle as well would close it twice.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

bool IsDirectory(const std::string& path) {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::string& path) {
    return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) {
    return _wremove(Wide(path).c_str()) == 0;
}

// Compares volume and file index, which hard links to one file share, and opening the path follows
// symbolic links. If either file cannot be opened or queried the answer is false, which means "not
// known to be the same".
bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Access 0 asks for attributes only, so a file without read permission can still be
        // compared. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
        HANDLE h = CreateFileW(Wide(*paths[i]).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BOOL ok = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!ok) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}
#else
std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void BinaryStdout() {}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::FILE* CreateNewFile(const std::string& path) {
    // O_EXCL with O_CREAT fails when the name exists, even as a link that leads nowhere. The mode
    // 0666 is narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone still counts as an existing
    // name. IsDirectory uses stat and follows it.
    return lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) {
    return std::remove(path.c_str()) == 0;
}

// Device and inode together identify a file, so hard links and symbolic links to it compare equal.
// A path that cannot be examined gives false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
#endif

#if defined(_WIN32)
// Finds a reason for an open that has already failed, by trying the likely causes one after the
// other. It does not say whether the file can be opened: when every probe succeeds it still
// returns the general message.
std::string WhyNotOpened(const std::string& path, bool forWriting) {
    std::wstring w = Wide(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "no such file";
        if (e == ERROR_ACCESS_DENIED) return "permission denied";
        if (e == ERROR_INVALID_NAME) return "not a valid file name";
        return "the file could not be opened";
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY) return "is a directory";
    if (forWriting && (a & FILE_ATTRIBUTE_READONLY)) return "the file is read-only";
    // The first pass asks for reading only, the second for reading and writing. A refusal in the
    // second one thus means that only the right to write is missing.
    for (int pass = 0; pass < (forWriting ? 2 : 1); ++pass) {
        HANDLE h = CreateFileW(w.c_str(), pass ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_ACCESS_DENIED)
                return pass ? "permission denied (not writable)" : "permission denied";
            if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
                return "is in use by another program";
            if (e == ERROR_WRITE_PROTECT) return "on a write-protected disk";
            return "the file could not be opened";
        }
        CloseHandle(h);
    }
    return "the file could not be opened";
}

bool IsWritableFolder(const std::string& folder) {
    DWORD a = GetFileAttributesW(Wide(folder).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsWritableFile(const std::string& path) {
    DWORD a = GetFileAttributesW(Wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    // OPEN_EXISTING neither creates nor empties the file, so the probe leaves its contents alone.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}
#else
std::string WhyNotOpened(const std::string& path, bool forWriting) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        if (errno == ENOTDIR) return "no such file (a part of the path is not a folder)";
        if (errno == EACCES) return "permission denied (a folder on the way cannot be entered)";
        return std::string("the file could not be opened: ") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a directory";
    // Must come before the open below, which on a named pipe would wait for a writer.
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return "permission denied";
        return std::string("the file could not be opened: ") + std::strerror(errno);
    }
    close(fd);
    if (forWriting) {
        // The library takes a file that nobody may write as read-only, also
        // for the superuser.
        if ((st.st_mode & 0222) == 0) return "the file is read-only";
        fd = open(path.c_str(), O_RDWR);
        if (fd < 0) {
            if (errno == EROFS) return "the file is on a read-only file system";
            if (errno == EACCES || errno == EPERM) return "permission denied (not writable)";
            if (errno == ETXTBSY) return "is in use as a running program";
            return std::string("the file could not be opened for writing: ") + std::strerror(errno);
        }
        close(fd);
    }
    return "the file could not be opened";
}

// A folder whose permission bits let nobody write counts as read-only, also
// for the superuser, as the library counts such files.
bool IsWritableFolder(const std::string& folder) {
    struct stat st;
    // Making a file in a folder takes both the right to write to it and the right to enter it,
    // hence W_OK together with X_OK.
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0 &&
           access(folder.c_str(), W_OK | X_OK) == 0;
}

bool IsWritableFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0)
        return false;
    // Without O_CREAT and O_TRUNC this only tests the permission; the contents stay as they are.
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return true;
}
#endif

// Returns a folder that can be used as a path by itself: "a/b.m4a" gives "a", and a bare name
// gives ".".
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // For "/song.m4a" the separator is the folder, and cutting it off would leave an empty string.
    if (slash == 0) return path.substr(0, 1);
    // "C:\song.m4a" gives "C:\" with its separator, because "C:" alone means the current folder of
    // that drive.
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

// Returns 0 when the file cannot be opened or has fewer than 8 bytes, 2 when its first atom type
// is not in the list, 3 when an atom is cut short, and 1 otherwise. Only headers are read; the
// walk seeks over the contents and ends after 100000 atoms at the latest.
int FirstAtomKind(const std::string& path) {
    static const char* const kFirst[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot",
                                         "uuid", "junk", "pdin", "moof", "styp", "sidx", "meta"};
    std::FILE* f = OpenFile(path, "rb");
    if (!f) return 0;
    uint8_t h[16];
    size_t n = std::fread(h, 1, 8, f);
    if (n < 8) {
        std::fclose(f);
        return 0;
    }
    bool known = false;
    // An atom starts with a 4-byte size followed by its 4-byte type, so the type is at offset 4.
    for (const char* t : kFirst) known = known || std::memcmp(h + 4, t, 4) == 0;
    if (!known) {
        std::fclose(f);
        return 2;
    }
    // Walks the top-level atoms: one that runs past the end was cut short.
#if defined(_WIN32)
    _fseeki64(f, 0, SEEK_END);
    uint64_t end = uint64_t(_ftelli64(f));
#else
    fseeko(f, 0, SEEK_END);
    uint64_t end = uint64_t(ftello(f));
#endif
    uint64_t at = 0;
    int kind = 1;
    for (int atoms = 0; atoms < 100000 && at < end; ++atoms) {
#if defined(_WIN32)
        if (_fseeki64(f, static_cast<long long>(at), SEEK_SET) != 0) break;
#else
        if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) break;
#endif
        // Fewer than 8 bytes are left, too few for a header, so the file ends inside an atom.
        if (std::fread(h, 1, 8, f) != 8) {
            kind = 3;
            break;
        }
        // The size is big-endian and counts the header too: the bytes 00 00 00 20 mean 32, so the
        // next atom starts 32 bytes on.
        uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
        // Size 1 says that the real size follows the type as a 64-bit number, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) {
                kind = 3;
                break;
            }
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
        }
        if (size == 0) break;  // to the end of the file
        // A size below 8 could not even cover its header. The loop keeps `at` below `end`, so the
        // subtraction cannot wrap: with end 100 and at 40, a size of 60 fits and 61 is cut short.
        if (size < 8 || size > end - at) {
            kind = 3;
            break;
        }
        at += size;
    }
    std::fclose(f);
    return kind;
}

// Creates the missing parents first by calling itself: for "a/b/c" it makes "a", then "a/b", then
// the folder itself. Separators at the end are dropped, but a lone "/" is kept.
bool MakeFolders(const std::string& path, std::string* why) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // An existing folder is a success, and this is also what ends the recursion.
    if (p.empty() || IsDirectory(p)) return true;
    size_t slash = p.find_last_of("/\\");
    // Stops at the root of the path: the leading "/" and the "C:" of "C:\x" are not folders to
    // create.
    if (slash != std::string::npos && slash > 0 && !(slash == 2 && p[1] == ':')) {
        if (!MakeFolders(p.substr(0, slash), why)) return false;
    }
#if defined(_WIN32)
    // When creation fails because another thread or program made the folder just before, the
    // second test still counts it as success.
    bool ok = CreateDirectoryW(Wide(p).c_str(), nullptr) != 0 || IsDirectory(p);
    if (!ok) *why = "the folder could not be created";
#else
    bool ok = mkdir(p.c_str(), 0777) == 0 || IsDirectory(p);
    if (!ok) *why = std::strerror(errno);
#endif
    return ok;
}

// Tells whether "moov" comes before "mdat" among the top-level atoms, whatever other atoms stand
// ahead of them. A file that cannot be opened or that ends before either one gives false.
bool MovieAtomFirst(const std::string& path) {
    std::FILE* f = OpenFile(path, "rb");
    if (!f) return false;
    bool first = false;
    uint64_t at = 0;
    for (int atoms = 0; atoms < 100000; ++atoms) {
        uint8_t h[16];
        if (std::fread(h, 1, 8, f) != 8) break;
        uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
        }
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            first = true;
            break;
        }
        if (std::memcmp(h + 4, "mdat", 4) == 0 || size == 0) break;  // size 0: to the end
        // A size below 8 would not get past its own header, and 0 would have been read again and
        // again. The upper bound keeps absurd sizes out of the seek; a seek past the end is caught
        // by the next read, which comes up short.
        if (size < 8 || size > (uint64_t(1) << 62)) break;
        at += size;
#if defined(_WIN32)
        if (_fseeki64(f, static_cast<long long>(at), SEEK_SET) != 0) break;
#else
        if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) break;
#endif
    }
    std::fclose(f);
    return first;
}

bool IsReadableFile(const std::string& path) {
    // Tested separately because on some systems fopen opens a folder for reading without an error.
    if (IsDirectory(path)) return false;
    std::FILE* f = OpenFile(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Collects the file in a local buffer and hands it over only after a complete read, so on failure
// `out` keeps what it held.
bool ReadWholeFile(const std::string& path, Bytes* out, std::string* why) {
    if (IsDirectory(path)) {
        *why = "is a directory";
        return false;
    }
    std::FILE* f = OpenFile(path, "rb");
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    Bytes data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and after an error; ferror tells the two apart.
    bool ok = !std::ferror(f);
    if (!ok) *why = "read error";
    std::fclose(f);
    if (ok) *out = std::move(data);
    return ok;
}

bool ReadStandardInput(Bytes* out, std::string* why) {
#if defined(_WIN32)
    // Text mode would change line ends and stop at a Ctrl-Z byte, so the input is switched to
    // binary before the first read.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    Bytes data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), stdin)) > 0) data.insert(data.end(), buf, buf + n);
    if (std::ferror(stdin)) {
        *why = "read error";
        return false;
    }
    *out = std::move(data);
    return true;
}


namespace {

// Six letters for the name of a file made beside another; the counter keeps
// calls apart.
std::string RandomLetters(unsigned salt) {
    // Atomic because files of a batch may be handled on several threads; two calls within the same
    // second still start from different values.
    static std::atomic<unsigned> counter{0};
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Mixes the time, the caller's process id and the counter. The names need not be impossible to
    // predict: WriteNewFile creates them exclusively and tries again when one is taken.
    unsigned long long x = static_cast<unsigned long long>(std::time(nullptr)) * 2654435761u ^
                           (static_cast<unsigned long long>(salt) << 20) ^ ((counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull);
    std::string out;
    for (int i = 0; i < 6; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The table has 62 characters: 26 capitals, 26 small letters and 10 digits.
        out += kLetters[x % 62];
    }
    return out;
}

}  // namespace

#if defined(_WIN32)
// Without `replace` the file is created directly under its name, and an existing one gives
// "exists". With it, the bytes go to a new file in the same folder, which takes over the name only
// once it is complete, so a failed write leaves the old file in place.
bool WriteNewFile(const std::string& path, const uint8_t* bytes, size_t length, bool replace,
                  std::string* why) {
    size_t slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string made = replace ? folder + name + ".velmor-" + RandomLetters(GetCurrentProcessId()) : path;
        // CREATE_NEW: nothing that has the name, a link included, is opened.
        HANDLE h = CreateFileW(Wide(made).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                if (!replace) {
                    *why = "exists";
                    return false;
                }
                // Only the made-up name was taken, so the next round draws new letters.
                continue;
            }
            *why = "could not be created (error " + std::to_string(error) + ")";
            return false;
        }
        bool ok = true;
        for (size_t done = 0; ok && done < length;) {
            // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 GiB:
            // 2.5 GiB takes three calls.
            DWORD chunk = length - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length - done);
            DWORD put = 0;
            ok = WriteFile(h, bytes + done, chunk, &put, nullptr) && put > 0;
            done += put;
        }
        // CloseHandle stands first so that it also runs after a failed write. It must come before
        // the rename, since the handle was opened without sharing and would block it.
        ok = CloseHandle(h) && ok;
        if (ok && replace)
            ok = MoveFileExW(Wide(made).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        if (!ok) {
            // CREATE_NEW succeeded, so the file under this name was made by this call and removing
            // it loses nobody's data.
            DeleteFileW(Wide(made).c_str());
            *why = "write error";
        }
        return ok;
    }
    *why = "no free name for a new file beside it";
    return false;
}
#else
bool WriteNewFile(const std::string& path, const uint8_t* bytes, size_t length, bool replace,
                  std::string* why) {
    size_t slash = path.rfind('/');
    // For "/cover.jpg" the slash is at 0 and the folder is "/"; a bare name uses the current
    // folder. Only "/" separates here, as a backslash is an ordinary character in a POSIX name.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder is opened once; the new file is made and renamed in it.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = std::strerror(errno);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string made = replace ? "." + name + ".velmor-" + RandomLetters(unsigned(::getpid())) : name;
        // Creating, renaming and removing are relative to `dir`, so they stay in one folder even
        // if its path is renamed or pointed elsewhere in the meantime.
        int fd = ::openat(dir, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        if (fd < 0) {
            int error = errno;
            if (error == EEXIST && replace) continue;
            *why = error == EEXIST ? "exists" : std::strerror(error);
            ::close(dir);
            return false;
        }
        bool ok = true;
        for (size_t done = 0; ok && done < length;) {
            ssize_t put = ::write(fd, bytes + done, length - done);
            // A signal interrupted the call before a byte was written, so the same piece is tried
            // again; other errors end the loop through `put`.
            if (put < 0 && errno == EINTR) continue;
            ok = put > 0;
            if (ok) done += static_cast<size_t>(put);
        }
        // close comes first in the condition so that the descriptor is released after a failed
        // write too. An error it reports counts as a failed write and prevents the rename.
        ok = ::close(fd) == 0 && ok;
        // renameat swaps the name in one step: whoever opens it gets the old file or the complete
        // new one.
        if (ok && replace) ok = ::renameat(dir, made.c_str(), dir, name.c_str()) == 0;
        if (!ok) {
            *why = std::strerror(errno);
            ::unlinkat(dir, made.c_str(), 0);
        }
        ::close(dir);
        return ok;
    }
    ::close(dir);
    *why = "no free name for a new file beside it";
    return false;
}
#endif

// Copies the contents into a file that must not exist yet. On failure after that file was created,
// the partial copy is removed, so `to` is either complete or gone.
bool CopyWholeFile(const std::string& from, const std::string& to, std::string* why) {
    std::FILE* in = OpenFile(from, "rb");
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    // A new file: nothing at the name (a link planted after the caller's
    // check) is written through or removed.
    std::FILE* out = CreateNewFile(to);
    if (!out) {
        *why = errno == EEXIST ? std::string("it exists") : std::strerror(errno);
        std::fclose(in);
        return false;
    }
    // One MiB is taken from the heap, as it could be too much for the stack of a thread.
    std::vector<uint8_t> buf(1 << 20);
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (std::fwrite(buf.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // fclose writes out what is still buffered, so a full disk may show only here; the copy counts
    // as done only after it succeeds.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        *why = "copy failed";
        RemoveFile(to);
    }
    return ok;
}

}  // namespace velmor_cli
