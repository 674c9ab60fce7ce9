/*
 * Gives the tests a folder of their own and native file operations on UTF-16 paths. The folder is
 * made by MakeTempFolder the first time ScratchDir or ScratchPath is called, held by a
 * function-local static, and deleted by that object's destructor at normal program exit. On
 * Windows the UTF-16 text goes to the wide-character calls directly; elsewhere paths pass through
 * ToUtf8 first, and the name that mkdtemp fills in comes back through FromUtf8.
 */
#include "support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor_test {

// Surrogates are not rejected: an unpaired 0xD800 from ToUtf8 becomes ED A0 80, which FromUtf8
// turns back into 0xD800.
void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra
            // increment skips the low half.
            c = 0x10000u + ((c - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        AppendUtf8(c, &out);
    }
    return out;
}

std::u16string FromUtf8(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c = b;
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        // Strips the length bits of the lead byte: 0x3F >> 3 is 0x07 for four bytes, 0x0F for
        // three and 0x1F for two. Lead byte E2 thus leaves 2.
        if (extra) c &= (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

namespace {

#if defined(_WIN32)
// Windows wchar_t is 16 bits wide like char16_t. The pointer belongs to s, so the string has to
// outlive the call that uses it.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

void RemoveTree(const std::u16string& dir) {
    WIN32_FIND_DATAW found;
    std::u16string pattern = dir + u"\\*";
    HANDLE h = FindFirstFileW(W(pattern), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
            // A continue in a do-while jumps to the condition, so FindNextFileW still advances
            // past these two entries.
            if (name == u"." || name == u"..") continue;
            std::u16string full = dir + u"\\" + name;
            SetFileAttributesW(W(full), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else
                DeleteFileW(W(full));
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(W(dir));
}
#else
void RemoveTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = dir + "/" + name;
            struct stat st;
            // lstat does not follow links, so a link to a folder is unlinked itself and what it
            // points to stays untouched.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // Without owner write and search permission on the folder its entries could not be
                // removed.
                chmod(full.c_str(), 0700);
                RemoveTree(full);
            } else {
                unlink(full.c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}
#endif

struct Scratch {
    std::u16string dir;
    Scratch() : dir(MakeTempFolder()) {
        // Stopping here keeps an empty dir from ScratchPath, which would build paths at the root
        // from it, and from RemoveNativeTree in the destructor.
        if (dir.empty()) {
            std::fprintf(stderr, "cannot create a scratch folder\n");
            std::abort();
        }
    }
    ~Scratch() { RemoveNativeTree(dir); }
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

}  // namespace

std::u16string MakeTempFolder() {
#if defined(_WIN32)
    static unsigned counter = 0;
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH, base);
    std::u16string root(reinterpret_cast<const char16_t*>(base), n);
    if (!root.empty() && (root.back() == u'\\' || root.back() == u'/')) root.pop_back();
    for (unsigned tries = 0; tries < 1000; ++tries) {
        std::string tail = "velmor-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
        std::u16string candidate = root + u"\\" + std::u16string(tail.begin(), tail.end());
        // CreateDirectoryW fails for a name that exists, so success means the folder is new. The
        // counter carries on from call to call, so a later call does not start again at names
        // already tried.
        if (CreateDirectoryW(W(candidate), nullptr)) return candidate;
    }
    return std::u16string();
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-test-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::u16string();
    return FromUtf8(buffer.data());
#endif
}

void RemoveNativeTree(const std::u16string& path) {
#if defined(_WIN32)
    RemoveTree(path);
#else
    RemoveTree(ToUtf8(path));
#endif
}

const std::u16string& ScratchDir() { return TheScratch().dir; }

std::u16string ScratchPath(const std::u16string& name) {
    static unsigned counter = 0;
#if defined(_WIN32)
    const char16_t* separator = u"\\";
#else
    const char16_t* separator = u"/";
#endif
    if (!name.empty()) return ScratchDir() + separator + name;
    // The first unnamed path ends in f1.bin; only the text is made, no file.
    std::string n = "f" + std::to_string(++counter) + ".bin";
    return ScratchDir() + separator + std::u16string(n.begin(), n.end());
}

namespace {

// Opens a file by UTF-16 path with a C runtime mode ("rb", "wb").
FILE* OpenNative(const std::u16string& path, const char* mode) {
#if defined(_WIN32)
    std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(W(path), wideMode.c_str());
#else
    return std::fopen(ToUtf8(path).c_str(), mode);
#endif
}

}  // namespace

bool WriteNativeFile(const std::u16string& path, const Bytes& bytes) {
    FILE* f = OpenNative(path, "wb");
    if (!f) return false;
    // fwrite is skipped for an empty vector, whose data() may be null; the file is still created
    // or truncated.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may fail only when flushed.
    return std::fclose(f) == 0 && ok;
}

bool ReadNativeFile(const std::u16string& path, Bytes* bytes) {
    FILE* f = OpenNative(path, "rb");
    if (!f) return false;
    // Cleared only once the file is open, so a failed open leaves the caller's bytes as they were.
    bytes->clear();
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

#if defined(_WIN32)

bool NativeExists(const std::u16string& path) {
    return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES;
}

bool MakeNativeDirectory(const std::u16string& path) {
    return CreateDirectoryW(W(path), nullptr) != 0;
}

bool SetNativeReadOnly(const std::u16string& path, bool readOnly) {
    return SetFileAttributesW(W(path), readOnly ? FILE_ATTRIBUTE_READONLY
                                                : FILE_ATTRIBUTE_NORMAL) != 0;
}

void RemoveNative(const std::u16string& path) {
    // DeleteFileW refuses a read-only file, unlike unlink, which goes by the permissions of the
    // folder.
    SetFileAttributesW(W(path), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(W(path));
}

#else

bool NativeExists(const std::u16string& path) {
    struct stat st;
    return stat(ToUtf8(path).c_str(), &st) == 0;
}

bool MakeNativeDirectory(const std::u16string& path) {
    return mkdir(ToUtf8(path).c_str(), 0700) == 0;
}

bool SetNativeReadOnly(const std::u16string& path, bool readOnly) {
    return chmod(ToUtf8(path).c_str(), readOnly ? 0444 : 0644) == 0;
}

void RemoveNative(const std::u16string& path) { unlink(ToUtf8(path).c_str()); }

#endif

}  // namespace velmor_test
