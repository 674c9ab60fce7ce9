/*
 * Wraps the system's file calls so that the rest of the tool can pass UTF-8 paths everywhere. The
 * first half exists twice, once for Windows, where each path goes through Wide into a
 * wide-character call, and once for POSIX, where the bytes are passed as they are. The whole-file
 * helpers after it are common to both and reach the system only through OpenFile and IsDirectory.
 * They report failure by a false result and a text in `why`, and print nothing.
 */
#include "cli/files.h"

#include <cerrno>
#include <cstring>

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
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor_cli {

#if defined(_WIN32)
namespace {

// wchar_t has 16 bits on Windows, so the units are copied one to one and surrogate pairs stay
// intact.
std::wstring Wide(const std::string& utf8) {
    std::u16string w = Utf16(utf8);
    return std::wstring(w.begin(), w.end());
}

DWORD Attributes(const std::string& path) {
    return GetFileAttributesW(Wide(path).c_str());
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // When the system cannot split the command line, the ANSI arguments are better than none. With
    // argc 0 the range is empty instead of starting past its end.
    if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (int i = 1; i < count; ++i) {
        const wchar_t* a = wide[i];
        out.push_back(Utf8(std::u16string(a, a + wcslen(a))));
    }
    // The array and the strings it points to are one block, freed by this one call, so the strings
    // must have been copied by now.
    LocalFree(wide);
    return out;
}

void BinaryStdout() {
    _setmode(_fileno(stdout), _O_BINARY);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::string m(mode);
    // The mode is plain ASCII, so widening it character by character is enough.
    return _wfopen(Wide(path).c_str(), std::wstring(m.begin(), m.end()).c_str());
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

bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Access 0 asks for the file's attributes only, which works while another program has it
        // open. FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened this way.
        HANDLE h = CreateFileW(Wide(*paths[i]).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BOOL ok = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!ok) return false;
    }
    // The volume and the file's index on it identify the file, so two hard links or two spellings
    // of a path compare equal.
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

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone still counts as existing;
    // IsDirectory and SameFile follow links.
    return lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) {
    return std::remove(path.c_str()) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
#endif

bool IsReadableFile(const std::string& path) {
    if (IsDirectory(path)) return false;
    std::FILE* f = OpenFile(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool ReadWholeFile(const std::string& path, Bytes* out, std::string* why) {
    // On POSIX systems fopen can open a folder for reading and only the read fails, so this is
    // tested first to give a clear reason.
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
    bool ok = !std::ferror(f);
    if (!ok) *why = "read error";
    std::fclose(f);
    // `out` is set only after a complete read; on failure it keeps what it held.
    if (ok) *out = std::move(data);
    return ok;
}

bool WriteWholeFile(const std::string& path, const uint8_t* p, size_t n, std::string* why) {
    std::FILE* f = OpenFile(path, "wb");
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    // An empty file is written without calling fwrite, so `p` may be null when `n` is 0.
    bool ok = n == 0 || std::fwrite(p, 1, n, f) == n;
    // Buffered bytes may reach the disk only here, so a full disk can show up first as a failed
    // fclose.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) *why = "write error";
    return ok;
}

bool CopyWholeFile(const std::string& from, const std::string& to, std::string* why) {
    // The source is opened first: if that fails, `to` has not been emptied yet. The two paths must
    // name different files, because opening `to` with "wb" truncates it.
    std::FILE* in = OpenFile(from, "rb");
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    std::FILE* out = OpenFile(to, "wb");
    if (!out) {
        *why = std::strerror(errno);
        std::fclose(in);
        return false;
    }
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
    if (std::fclose(out) != 0) ok = false;
    if (!ok) *why = "copy failed";
    return ok;
}

}  // namespace velmor_cli
