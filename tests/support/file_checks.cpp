/*
 * Changes and inspects files through direct system calls, and runs the library's optimize on a
 * file object of its own. Paths come in as UTF-8 and are turned into UTF-16 for the library and
 * for the wide Windows calls, while Listing and the POSIX branches pass the bytes on as they are.
 * Failures come back as false or, from Listing, as an empty result, so a test has to check them.
 */
#include "support/file_checks.h"

#include <algorithm>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
// windows.h names one of its functions FindAtom, as the file object does.
#undef FindAtom
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file/file.h"
#include "file/optimize.h"
#include "foundation/error.h"

namespace velmor {
namespace test {

namespace {

#if defined(_WIN32)
// Both types are 16 bits wide on Windows. The pointer is good for as long as the string lives; a
// temporary lasts until the end of the full expression around the call.
const wchar_t* WidePath(const std::u16string& path) {
    return reinterpret_cast<const wchar_t*>(path.c_str());
}
#endif

}  // namespace

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
#if defined(_WIN32)
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = data.cFileName;
            if (n != "." && n != "..") names.push_back(n);
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
#else
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
#endif
    // The system promises no order for folder entries; sorted lists can be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

bool RenameOver(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExW(WidePath(Utf16(from)), WidePath(Utf16(to)), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool RewriteKeepingTime(const std::string& path, uint64_t offset, const Bytes& bytes) {
#if defined(_WIN32)
    HANDLE h = CreateFileW(WidePath(Utf16(path)), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILETIME created, accessed, written;
    // The times must be read before the write, which would move them.
    bool ok = GetFileTime(h, &created, &accessed, &written) != 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD put = 0;
    ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
         put == bytes.size();
    // The null arguments leave the creation and access times alone.
    ok = ok && SetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
    return ok;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Without O_TRUNC the bytes outside the rewritten range stay in place.
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
              static_cast<ssize_t>(bytes.size());
    // The close stands first in the condition so that it runs after a failed write too, and before
    // the times are set back.
    ok = ::close(fd) == 0 && ok;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ok && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// The media is 5 samples of 77 bytes, 385 in all, lying ahead of the movie.
Bytes Unoptimized() {
    AudioFileOptions o;
    o.moovFirst = false;
    o.sampleCount = 5;
    o.sampleSize = 77;
    return AudioFile(o);
}

OptimizeOutcome RunOptimize(const std::string& path, const std::string* second) {
    std::u16string source = Utf16(path);
    std::u16string target = second ? Utf16(*second) : std::u16string();
    M4AFile file;
    bool result = false;
    try {
        result = Optimize(&file, reinterpret_cast<const PathChar*>(source.c_str()),
                          second ? reinterpret_cast<const PathChar*>(target.c_str()) : nullptr);
    } catch (M4AError* e) {
        // The error is thrown as a pointer, so it has to be released here; result then stays
        // false. The stream is closed on this path as well.
        M4AError::Release(e);
    }
    file.CloseStream();
    return {result, file.status, file.sourceChanged};
}

}  // namespace test
}  // namespace velmor
