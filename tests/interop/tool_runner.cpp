/*
 * Runs shell scripts in a temporary folder and hands back their output and exit status, with file
 * helpers beside it. A ToolDir holds one folder under two spellings: the native path this program
 * opens and the Unix path that goes into scripts. RunShell writes a script into that folder,
 * starts /bin/sh on it, waits for a status file and then reads the output files. The ffmpeg and
 * mutagen functions build command lines on top of it and split what comes back per input name.
 * Callers need a ToolDir whose ok() is true, as RunShell returns -1 without one.
 */
#include "interop/tool_runner.h"

#include "support/scratch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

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

namespace velmor_interop {

namespace {

// Numbers the ToolDir objects of this process, so that two alive at once get different folder
// names on Windows; the other branch leaves naming to mkdtemp.
int g_counter = 0;

#if defined(_WIN32)
// Wine shows the machine's root as drive Z:.
std::string NativeOfUnix(const std::string& unix) {
    // For example "/tmp/a" becomes "Z:\tmp\a".
    std::string s = "Z:" + unix;
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Attributes can be read for files and folders alike, so this answers for both.
bool Exists(const std::string& native) {
    return GetFileAttributesA(native.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deletes depth first, because RemoveDirectoryA refuses a folder that still has entries. Failures
// are passed over without a report.
void RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            // The listing includes the folder itself and its parent; following ".." would delete
            // outside the tree.
            if (name == "." || name == "..") continue;
            std::string full = path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                // DeleteFileA fails on a read-only file, so the attribute is cleared first.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(h, &data));
        // The search handle is closed before the folder is removed, since an open one can keep the
        // folder in use.
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
}
#else
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The same depth-first removal for the other platforms; rmdir too needs an empty folder.
void RemoveTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            struct stat st;
            // lstat looks at the entry itself, so a symbolic link to a folder is unlinked as a
            // link and the folder behind it is not entered.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(full);
            } else {
                chmod(full.c_str(), 0600);
                unlink(full.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}
#endif

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode keeps "\n" as it is on Windows; a "\r" before it would become part of the shell's
// commands. A failed open also ends in false, since the stream stays in its failed state.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// Reads the items of files given on the command line; see MutagenItems.
const char kMutagenDump[] = R"PY(
import sys
try:
    import mutagen.mp4 as mp4
except Exception:
    sys.exit(3)

def key(k):
    try:
        return k.encode('latin-1').hex()
    except UnicodeEncodeError:
        return k.encode('utf-8', 'surrogateescape').hex()

def value(v):
    if isinstance(v, mp4.MP4Cover):
        return 'cover %d %s' % (int(v.imageformat), bytes(v).hex())
    if isinstance(v, mp4.MP4FreeForm):
        return 'free %d %s' % (int(v.dataformat), bytes(v).hex())
    if isinstance(v, bool):
        return 'bool %d' % int(v)
    if isinstance(v, int):
        return 'int %d' % v
    if isinstance(v, tuple):
        return 'pair ' + ' '.join(str(x) for x in v)
    if isinstance(v, bytes):
        return 'bytes ' + v.hex()
    if isinstance(v, str):
        return 'text ' + v.encode('utf-8', 'surrogateescape').hex()
    return 'other ' + repr(v)

for path in sys.argv[1:]:
    print('=== ' + path)
    try:
        f = mp4.MP4(path)
    except Exception as e:
        print('error ' + type(e).__name__)
        continue
    lines = []
    tags = f.tags if f.tags is not None else {}
    for k in tags.keys():
        vs = tags[k]
        if not isinstance(vs, list):
            vs = [vs]
        for i, v in enumerate(vs):
            lines.append('%s %d %s' % (key(k), i, value(v)))
    # The item atoms as mutagen's atom reader finds them, with the children
    # of each split here: "atom <item> <n> <child> ...".
    try:
        with open(path, 'rb') as fo:
            ilst = mp4.Atoms(fo).path(b'moov', b'udta', b'meta', b'ilst')[-1]
            for item in ilst.children or []:
                ok, body = item.read(fo)
                n, pos = 0, 0
                while ok and pos + 8 <= len(body):
                    size = int.from_bytes(body[pos:pos + 4], 'big')
                    kind = body[pos + 4:pos + 8]
                    if size < 8 or pos + size > len(body):
                        break
                    payload = body[pos + 8:pos + size]
                    if kind == b'data' and len(payload) >= 8:
                        desc = 'data %d %s' % (int.from_bytes(payload[1:4], 'big'), payload[8:].hex())
                    elif kind in (b'mean', b'name') and len(payload) >= 4:
                        desc = '%s %s' % (kind.decode('latin-1'), payload[4:].hex())
                    else:
                        desc = 'other ' + kind.hex()
                    lines.append('atom %s %d %s' % (item.name.hex(), n, desc))
                    n += 1
                    pos += size
    except Exception as e:
        lines.append('atoms-error ' + type(e).__name__)
    for line in sorted(lines):
        print(line)
)PY";

}  // namespace

ToolDir::ToolDir() {
    int n = ++g_counter;
#if defined(_WIN32)
    // Without these paths there is no Unix shell to reach. Returning here leaves native_ empty and
    // ok_ false.
    if (!Exists("Z:\\bin\\sh") || !Exists("Z:\\tmp")) return;
    // CreateDirectoryA fails on a name that exists, so the last number goes up until a new folder
    // is made. Process 412 with its first ToolDir tries "/tmp/velmor-interop-412-1-0", then "-1-1"
    // at the end, and gives up after 1000 tries.
    for (int i = 0; i < 1000 && native_.empty(); ++i) {
        std::string u = "/tmp/velmor-interop-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(n) + "-" + std::to_string(i);
        if (CreateDirectoryA(NativeOfUnix(u).c_str(), nullptr)) {
            unix_ = u;
            native_ = NativeOfUnix(u);
        }
    }
#else
    (void)n;
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmor-interop-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable buffer with a closing NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) native_ = unix_ = buffer.data();
#endif
    // The folder may exist while the shell does not; ok_ needs both.
    ok_ = !native_.empty() && Exists(
#if defined(_WIN32)
                                  std::string("Z:\\bin\\sh")
#else
                                  std::string("/bin/sh")
#endif
                              );
}

ToolDir::~ToolDir() {
    // Tests native_ and not ok_, so a folder made on a machine without the shell is removed too.
    // The test also matters for the path: on Windows an empty one would turn into "\*", the root
    // of the current drive.
    if (!native_.empty()) RemoveTree(native_);
}

std::string ToolDir::Native(const std::string& name) const {
#if defined(_WIN32)
    return native_ + "\\" + name;
#else
    return native_ + "/" + name;
#endif
}

// With an empty name this gives the folder with a trailing slash, which RunShell uses as the
// target of its cd.
std::string ToolDir::Unix(const std::string& name) const { return unix_ + "/" + name; }

// Within single quotes the shell expands nothing, and a single quote itself can't appear there.
// Each one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', still one word.
std::string Quote(const std::string& text) {
    std::string s = "'";
    for (char c : text) {
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

// The script's output goes to files in the folder, not through pipes, so the same method works
// where the child can't be waited for. The files stay there until the ToolDir is destroyed.
int RunShell(const ToolDir& dir, const std::string& script, std::string* out,
             std::string* err, int timeoutSeconds) {
    if (!dir.ok()) return -1;
    // Counts over the whole program, so a second run in the same folder can't take the status file
    // of the first for its own.
    static int runs = 0;
    std::string id = std::to_string(++runs);
    std::string outName = "run-" + id + ".out", errName = "run-" + id + ".err";
    std::string rcName = "run-" + id + ".rc";
    // The parentheses make a subshell: an "exit" in the script ends that subshell and the status
    // is still written. Input from /dev/null keeps a tool from waiting for the keyboard. The
    // status is written under a ".part" name and then renamed, so the waiting loop can't see the
    // file before its number is in it.
    std::string body = "PATH=/usr/bin:/bin; export PATH\ncd " + Quote(dir.Unix("")) +
                       " || exit 1\n(\n" + script + "\n) >" + outName + " 2>" + errName +
                       " </dev/null\necho $? >" + rcName + ".part\nmv " + rcName + ".part " +
                       rcName + "\n";
    std::string scriptName = "run-" + id + ".sh";
    if (!WriteText(dir.Native(scriptName), body)) return -1;
    std::string command = "/bin/sh " + dir.Unix(scriptName);
#if defined(_WIN32)
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    // CreateProcessA takes the command line as a non-const pointer, hence the copy with its own
    // NUL.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return -1;
    // Closing the handles does not end the process; its end is seen through the status file.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    // std::system returns after the shell has ended, so here the loop below normally finds the
    // file at its first look.
    if (std::system(command.c_str()) == -1) return -1;
#endif
    // The exit status file appears (renamed into place) when the script is
    // done; under Wine that is the only sign of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!Exists(dir.Native(rcName))) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read after the status file exists: by then the subshell has ended and its output is
    // complete.
    if (out) *out = ReadText(dir.Native(outName));
    if (err) *err = ReadText(dir.Native(errName));
    // The file holds a number and a line end, such as "1\n"; atoi stops at the line end.
    return std::atoi(ReadText(dir.Native(rcName)).c_str());
}

// known is -1 before the first call, then 0 or 1, so a failed lookup is remembered as well and no
// later call starts a process.
bool HaveFfmpeg() {
    static int known = -1;
    if (known < 0) {
        ToolDir dir;
        known = dir.ok() && RunShell(dir, "/usr/bin/ffmpeg -hide_banner -version", nullptr,
                                     nullptr, 60) == 0;
    }
    return known == 1;
}

bool HaveMutagen() {
    static int known = -1;
    if (known < 0) {
        ToolDir dir;
        // Importing the module tests python3 and mutagen in one go, as either one missing gives a
        // nonzero status.
        known = dir.ok() && RunShell(dir, "/usr/bin/python3 -c 'import mutagen.mp4'", nullptr,
                                     nullptr, 60) == 0;
    }
    return known == 1;
}

namespace {
// prefix carries the path from the starting folder down: for "a/b.mp4" the inner call gets "a/"
// and adds "a/b.mp4". A folder that can't be opened adds nothing.
void ListInto(const std::string& folder, const std::string& prefix,
              std::vector<std::string>* out) {
#if defined(_WIN32)
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListInto(folder + "\\" + name, prefix + name + "/", out);
        else
            out->push_back(prefix + name);
    } while (FindNextFileA(h, &data));
    FindClose(h);
#else
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = folder + "/" + name;
        struct stat st;
        // stat follows links, unlike RemoveTree: a link to a file is listed, and one that leads
        // nowhere is skipped.
        if (stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            ListInto(full, prefix + name + "/", out);
        else if (S_ISREG(st.st_mode))
            out->push_back(prefix + name);
    }
    closedir(d);
#endif
}
}  // namespace

std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> out;
    ListInto(folder, "", &out);
    // The system gives entries in no fixed order; sorting makes lists comparable. The order is by
    // byte value, so "B" comes before "a".
    std::sort(out.begin(), out.end());
    return out;
}

// Gives an empty vector both for an empty file and for one that can't be opened.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool CopyAll(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    // Tells a missing source from an empty one, which ReadAll would not.
    if (!in) return false;
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WriteAll(to, b);
}

std::u16string ToUtf16(const std::string& utf8) { return velmor_test::FromUtf8(utf8); }

// With "-c copy" the packets are hashed as stored, without decoding. Error text goes to a separate
// file and can't mix with the hashes. On success `why` is left as it was.
std::string FrameMd5(const ToolDir& dir, const std::string& name, std::string* why) {
    std::string out, err;
    int rc = RunShell(dir,
                      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i " +
                          Quote(dir.Unix(name)) + " -map 0 -c copy -f framemd5 -",
                      &out, &err);
    if (rc != 0) {
        if (why) *why = "ffmpeg exit " + std::to_string(rc) + ": " + err;
        return std::string();
    }
    return out;
}

// One script runs ffmpeg on the names in turn, with output, errors and status in files numbered by
// index, so a file that fails doesn't stop those after it. For two names the files start with
// "framemd5-0" and "framemd5-1".
std::vector<std::string> FrameMd5All(const ToolDir& dir, const std::vector<std::string>& names,
                                     std::vector<std::string>* why) {
    std::string script;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string base = "framemd5-" + std::to_string(i);
        script += "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i " +
                  Quote(dir.Unix(names[i])) + " -map 0 -c copy -f framemd5 - >" + base +
                  ".out 2>" + base + ".err; echo $? >" + base + ".rc\n";
    }
    // Sized up front so that result[i] belongs to names[i]; a failed entry stays empty.
    std::vector<std::string> result(names.size());
    if (why) why->assign(names.size(), std::string());
    // The script ends with an echo, so an ffmpeg failure does not show here; those are read from
    // the ".rc" files below.
    if (RunShell(dir, script) != 0) {
        if (why) why->assign(names.size(), "the shell failed");
        return result;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::string base = "framemd5-" + std::to_string(i);
        int rc = std::atoi(ReadText(dir.Native(base + ".rc")).c_str());
        if (rc == 0)
            result[i] = ReadText(dir.Native(base + ".out"));
        else if (why)
            (*why)[i] = "ffmpeg exit " + std::to_string(rc) + ": " +
                        ReadText(dir.Native(base + ".err"));
    }
    return result;
}

// One python process reads the whole list of files, and its output is split again per file. The
// result has one entry per name, also on failure.
std::vector<std::vector<std::string>> MutagenItems(const ToolDir& dir,
                                                   const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> result(names.size());
    if (names.empty()) return result;
    WriteText(dir.Native("mutagen_dump.py"), kMutagenDump);
    // The relative script name works because RunShell changes into the folder first.
    std::string command = "/usr/bin/python3 mutagen_dump.py";
    for (const std::string& n : names) command += " " + Quote(dir.Unix(n));
    std::string out;
    // Reached for instance when mutagen can't be imported, where the script exits with 3. A file
    // that mutagen can't read does not lead here: it gets its own "error" line.
    if (RunShell(dir, command, &out) != 0) {
        for (auto& r : result) r.push_back("error dump failed");
        return result;
    }
    // Blocks in the order of the names, each after its "=== path" line.
    int current = -1;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without a line end runs to the end of the text; pos then passes out.size()
        // and the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Item lines begin with a hex key, "atom" or an error word, so they can't be taken for a
        // header. The first header moves current from -1 to 0, the index of the first name.
        if (line.compare(0, 4, "=== ") == 0) {
            ++current;
            continue;
        }
        // Drops lines before the first header and keeps the index inside result.
        if (current >= 0 && current < static_cast<int>(result.size()))
            result[current].push_back(line);
    }
    return result;
}

std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    // unsigned char keeps bytes from 0x80 up from turning into negative indexes: 0xa9 gives 10 and
    // 9, hence "a9". The digits are lowercase, as python's hex() writes them, so the two forms
    // compare equal.
    for (unsigned char c : bytes) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

}  // namespace velmor_interop
