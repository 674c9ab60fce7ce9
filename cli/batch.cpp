#include "cli/batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli/files.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velmor_cli {

namespace {

const char* const kMediaExtensions[] = {".m4a", ".m4b", ".m4p", ".m4r",
                                        ".mp4", ".m4v", ".mov", ".3gp"};

bool IsMediaName(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const char* e : kMediaExtensions)
        if (ext == e) return true;
    return false;
}

const unsigned kMaxJobs = 64;  // also what one wait on Windows can watch

#if defined(_WIN32)
std::wstring Wide(const std::string& utf8) {
    std::u16string w = Utf16(utf8);
    return std::wstring(w.begin(), w.end());
}

std::string Narrow(const wchar_t* w) { return Utf8(std::u16string(w, w + wcslen(w))); }

// The entries of a folder, sorted: false when it cannot be read.
bool FolderEntries(const std::string& dir, std::vector<std::pair<std::string, bool>>* out) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((Wide(dir) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
        std::string name = Narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        // Junctions and links to folders are not followed.
        bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        bool file = !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        if (folder || file) out->push_back({name, folder});
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

const char kSeparator = '\\';

unsigned Processors() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors ? unsigned(si.dwNumberOfProcessors) : 1;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
bool FolderEntries(const std::string& dir, std::vector<std::pair<std::string, bool>>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out->push_back({name, true});
        } else if (S_ISREG(st.st_mode)) {
            out->push_back({name, false});
        } else if (S_ISLNK(st.st_mode) && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out->push_back({name, false});  // a link to a file; links to folders are not followed
        }
    }
    closedir(d);
    return true;
}

const char kSeparator = '/';

unsigned Processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

bool StderrIsTerminal() { return isatty(2) != 0; }
#endif

// Adds the media files under `dir`; false after the failure line when the
// folder itself cannot be read (a sub-folder that cannot is reported and
// skipped).
bool AddFolder(const std::string& dir, int depth, std::vector<std::string>* files, bool* skipped) {
    std::vector<std::pair<std::string, bool>> entries;
    if (!FolderEntries(dir, &entries)) {
        Fail(dir, IsDirectory(dir) ? "the folder could not be read"
                  : Exists(dir)    ? "is not a folder"
                                   : "no such folder");
        return false;
    }
    std::sort(entries.begin(), entries.end());
    std::string base = dir;
    if (!base.empty() && base.back() != '/' && base.back() != kSeparator) base += kSeparator;
    for (const auto& e : entries) {
        std::string path = base + e.first;
        if (e.second) {
            if (depth >= 256) {
                Fail(path, "folders nested too deeply; skipped");
                *skipped = true;
            } else if (!AddFolder(path, depth + 1, files, skipped)) {
                *skipped = true;
            }
        } else if (IsMediaName(e.first)) {
            files->push_back(path);
        }
    }
    return true;
}

// ------------------------------------------------------------ the progress

struct Progress {
    bool shown = false;  // on a terminal, for several files
    bool drawn = false;
    size_t total = 0, done = 0, failed = 0;

    void Clear() {
        if (!drawn) return;
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
        drawn = false;
    }
    void Draw() {
        if (!shown) return;
        std::fprintf(stderr, "\rvelmor: %zu done, %zu failed, %zu left ", done, failed,
                     total - done - failed);
        std::fflush(stderr);
        drawn = true;
    }
};

// ------------------------------------------------------------ the workers

struct Outcome {
    bool finished = false;
    int status = 1;
    size_t count = 0;  // files in the share
    std::string out, err, report;
};

std::string ReadAndRemove(const std::string& path) {
    Bytes b;
    std::string why;
    ReadWholeFile(path, &b, &why);
    RemoveFile(path);
    return std::string(b.begin(), b.end());
}

#if defined(_WIN32)
std::string SelfPath() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    if (n == 0 || n >= 32768) return std::string();
    buf[n] = 0;
    return Narrow(buf);
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == a.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(a[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

bool MakeTemporaryFolder(std::string* out) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring dir = std::wstring(base) + L"velmor-" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount() + attempt);
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            *out = Narrow(dir.c_str());
            return true;
        }
    }
    return false;
}

void RemoveFolder(const std::string& dir) { RemoveDirectoryW(Wide(dir).c_str()); }

struct Running {
    HANDLE process;
    size_t index;
    std::string outPath, errPath, reportPath;
};

HANDLE InheritableFile(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Start(const std::string& self, const std::vector<std::string>& args, Running* r) {
    std::wstring program = Wide(self);
    std::wstring line = QuoteArgument(program);
    for (const std::string& a : args) line += L" " + QuoteArgument(Wide(a));
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    HANDLE out = InheritableFile(r->outPath, true);
    HANDLE err = InheritableFile(r->errPath, true);
    HANDLE in = InheritableFile("NUL", false);
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof(pi));
    BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &si, &pi);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!started) return false;
    CloseHandle(pi.hThread);
    r->process = pi.hProcess;
    return true;
}

// Waits for one of the workers; its position in `running` and its status.
size_t WaitForOne(const std::vector<Running>& running, int* status) {
    std::vector<HANDLE> handles;
    for (const Running& r : running) handles.push_back(r.process);
    DWORD w = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE, INFINITE);
    size_t at = (w >= WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + handles.size()) ? size_t(w - WAIT_OBJECT_0) : 0;
    if (w == WAIT_FAILED) WaitForSingleObject(handles[0], INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(running[at].process, &code);
    CloseHandle(running[at].process);
    *status = int(code);
    return at;
}
#else
std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    return buf;
}

bool MakeTemporaryFolder(std::string* out) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmor-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return false;
    *out = buf.data();
    return true;
}

void RemoveFolder(const std::string& dir) { rmdir(dir.c_str()); }

struct Running {
    pid_t process;
    size_t index;
    std::string outPath, errPath, reportPath;
};

bool Start(const std::string& self, const std::vector<std::string>& args, Running* r) {
    std::vector<std::string> all;
    all.push_back(self);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, r->outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, r->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    r->process = pid;
    return true;
}

size_t WaitForOne(const std::vector<Running>& running, int* status) {
    while (true) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            // No child left to wait for: should not happen; count the first as failed.
            *status = 1;
            return 0;
        }
        for (size_t i = 0; i < running.size(); ++i)
            if (running[i].process == pid) {
                *status = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
                return i;
            }
    }
}
#endif

}  // namespace

int NoOptionValues(const std::string&) { return 0; }

int ParseBatch(const std::string& command, const std::vector<std::string>& args,
               ValueCount values, bool filesFirst, Batch* out) {
    out->command = command;
    std::vector<std::string> folders;
    bool optionsSeen = false;
    for (size_t a = 0; a < args.size(); ++a) {
        const std::string& arg = args[a];
        if (arg == "--") {
            out->files.insert(out->files.end(), args.begin() + long(a) + 1, args.end());
            break;
        }
        if (arg == "--worker") {
            out->worker = true;
            continue;
        }
        if (arg == "--worker-report" && a + 1 < args.size()) {
            out->report = args[++a];
            continue;
        }
        if (arg == "-r" || arg == "-j") {
            if (a + 1 >= args.size()) return Usage(arg + (arg == "-r" ? " takes a folder" : " takes a number"));
            const std::string& value = args[++a];
            if (arg == "-r") {
                folders.push_back(value);
            } else if (!ParseUnsigned(value, 1000, &out->jobs) || out->jobs == 0) {
                return Usage("-j takes a number of jobs from 1 to 1000, not '" + value + "'");
            }
            continue;
        }
        if (IsOption(arg)) {
            optionsSeen = true;
            out->options.push_back(arg);
            int n = arg.find('=') == std::string::npos ? values(arg) : 0;
            for (int k = 0; (n == kValuesUntilOption || k < n) && a + 1 < args.size(); ++k) {
                const std::string& next = args[a + 1];
                if (IsOption(next) || next == "-r" || next == "-j") break;
                out->options.push_back(next);
                ++a;
            }
            continue;
        }
        if (filesFirst && optionsSeen)
            return Usage("unexpected argument '" + arg + "' for " + command +
                         " (files come first, or after --)");
        out->files.push_back(arg);
    }
    out->folders = !folders.empty();
    bool skipped = false;
    for (const std::string& dir : folders)
        if (!AddFolder(dir, 0, &out->files, &skipped)) return 1;
    out->several = out->worker || out->folders || out->files.size() > 1;
    if (skipped) return 1;
    return 0;
}

std::string BatchTemporary(Batch* batch, const std::string& bytes) {
    std::string dir;
    if (!MakeTemporaryFolder(&dir)) return std::string();
    std::string path = dir + kSeparator + "input";
    std::string why;
    if (!WriteWholeFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &why)) {
        RemoveFolder(dir);
        return std::string();
    }
    batch->temporaries.push_back(path);
    batch->temporaries.push_back(dir);
    return path;
}

int RunBatch(Batch* batch, const std::function<bool(const std::string& file, bool anyBefore)>& one,
             const char* separator, bool printsOnFailure) {
    const std::vector<std::string>& files = batch->files;
    Progress progress;
    progress.total = files.size();
    progress.shown = batch->several && !batch->worker && StderrIsTerminal();
    unsigned jobs = batch->jobs ? batch->jobs : Processors();
    jobs = std::min(jobs, kMaxJobs);
    std::string self = SelfPath();
    std::string scratch;
    bool workers = !batch->worker && files.size() > 1 && jobs > 1 && !self.empty() &&
                   MakeTemporaryFolder(&scratch);
    int status = 0;
    bool anyPrinted = false;
    progress.Draw();
    if (!workers) {
        std::string report;
        for (const std::string& file : files) {
            progress.Clear();
            bool ok = one(file, anyPrinted);
            report += ok ? '0' : '1';
            std::fflush(stdout);
            anyPrinted = anyPrinted || ok || printsOnFailure;
            if (ok) {
                ++progress.done;
            } else {
                ++progress.failed;
                status = 1;
            }
            progress.Draw();
        }
        if (!batch->report.empty()) {
            std::string why;
            WriteWholeFile(batch->report, reinterpret_cast<const uint8_t*>(report.data()),
                           report.size(), &why);
        }
    } else {
        // Each worker takes a run of neighbouring files, so that a process is
        // started per share rather than per file, and its output is that of
        // its files in their order. Four shares per job even out files that
        // take longer than others.
        size_t shares = std::min(files.size(), size_t(jobs) * 4);
        size_t per = (files.size() + shares - 1) / shares;
        shares = (files.size() + per - 1) / per;
        std::vector<Outcome> outcomes(shares);
        std::vector<Running> running;
        size_t next = 0, shown = 0;
        while (shown < shares) {
            while (next < shares && running.size() < jobs) {
                size_t first = next * per, count = std::min(per, files.size() - first);
                Running r;
                r.index = next;
                std::string stem = scratch + kSeparator + std::to_string(next);
                r.outPath = stem + ".out";
                r.errPath = stem + ".err";
                r.reportPath = stem + ".report";
                std::vector<std::string> args = {batch->command, "--worker", "--worker-report",
                                                 r.reportPath};
                args.insert(args.end(), batch->options.begin(), batch->options.end());
                args.insert(args.end(), batch->fixed.begin(), batch->fixed.end());
                args.push_back("--");
                args.insert(args.end(), files.begin() + long(first), files.begin() + long(first + count));
                outcomes[next].count = count;
                if (Start(self, args, &r)) {
                    running.push_back(r);
                } else {
                    outcomes[next].finished = true;
                    for (size_t i = first; i < first + count; ++i)
                        outcomes[next].err += "velmor: " + ShownName(files[i]) +
                                              ": could not start a worker process\n";
                    RemoveFile(r.outPath);
                    RemoveFile(r.errPath);
                }
                ++next;
            }
            if (!running.empty() && !outcomes[shown].finished) {
                int code = 1;
                size_t at = WaitForOne(running, &code);
                Outcome& o = outcomes[running[at].index];
                o.finished = true;
                o.status = code;
                o.out = ReadAndRemove(running[at].outPath);
                o.err = ReadAndRemove(running[at].errPath);
                o.report = ReadAndRemove(running[at].reportPath);
                running.erase(running.begin() + long(at));
            }
            // What finished is shown in the order of the files.
            while (shown < shares && outcomes[shown].finished) {
                Outcome& o = outcomes[shown];
                progress.Clear();
                if (!o.out.empty()) {
                    if (anyPrinted) std::fputs(separator, stdout);
                    std::fwrite(o.out.data(), 1, o.out.size(), stdout);
                    std::fflush(stdout);
                    anyPrinted = true;
                }
                if (!o.err.empty()) {
                    std::fwrite(o.err.data(), 1, o.err.size(), stderr);
                    std::fflush(stderr);
                }
                // The report has a 0 for each file that went well, a 1 for
                // each that failed; a worker that died left files unreported.
                size_t good = 0;
                for (size_t i = 0; i < o.count; ++i)
                    if (i < o.report.size() && o.report[i] == '0') ++good;
                progress.done += good;
                progress.failed += o.count - good;
                if (o.status != 0 || good != o.count) status = std::max(status, o.status == 2 ? 2 : 1);
                o.out.clear();
                o.err.clear();
                ++shown;
                progress.Draw();
            }
        }
        RemoveFolder(scratch);
    }
    progress.Clear();
    if (progress.shown)
        std::fprintf(stderr, "velmor: %zu file%s: %zu done, %zu failed\n", files.size(),
                     files.size() == 1 ? "" : "s", progress.done, progress.failed);
    for (const std::string& t : batch->temporaries) {
        if (!RemoveFile(t)) RemoveFolder(t);
    }
    batch->temporaries.clear();
    return status;
}

}  // namespace velmor_cli
