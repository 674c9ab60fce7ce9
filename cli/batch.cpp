/*
 * Turns a command line into a list of files and runs one callback on each, in this thread or on
 * several. ParseBatch sorts the arguments into files, folders and the command's own options, and
 * walks the folders through AddFolder only once the whole line has been accepted. RunBatch works
 * from the Batch filled there: it calls the callback directly for a single job, or lets worker
 * threads fill one Outcome per file while the calling thread prints them in file order. One mutex
 * guards the shared counters and outcomes, and only the calling thread draws the progress line.
 */
#include "cli/batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "cli/console.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velmor/status.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor_cli {

namespace {

// Lower case and with the dot, because IsMediaName lowers the extension before it compares.
const char* const kMediaExtensions[] = {".m4a", ".m4b", ".m4p", ".m4r",
                                        ".mp4", ".m4v", ".mov", ".3gp"};

// Looks at the last dot only, so "a.b.MP4" counts and "a.mp4.part" does not. A name that is
// nothing but an extension, such as ".mp4", is refused.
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

// Bounds the threads whatever -j says: ParseBatch takes up to 1000, and RunBatch cuts that down to
// this.
const unsigned kMaxJobs = 64;

#if defined(_WIN32)
std::wstring Wide(const std::string& utf8) {
    // wchar_t is a 16-bit unit on Windows, so the UTF-16 units carry over one by one, surrogate
    // pairs included.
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
        // In a do-while, continue goes on to the FindNextFileW test, so the walk still moves
        // forward. Keeping either name would send AddFolder back into this folder or its parent.
        if (name == "." || name == "..") continue;
        // Junctions and links to folders are not followed.
        bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        bool file = !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        // A link to a folder is neither of the two and is left out; a link to a file lacks the
        // directory attribute and stays in.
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
// Gives the same pairs of name and is-folder as the Windows form, unsorted; AddFolder puts them in
// order.
bool FolderEntries(const std::string& dir, std::vector<std::pair<std::string, bool>>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir + "/" + name;
        struct stat st;
        // An entry that cannot be examined, such as one removed since readdir named it, is passed
        // over without failing the folder.
        if (lstat(full.c_str(), &st) != 0) continue;
        // lstat describes a link itself, so this holds for real folders only. A link to a parent
        // folder therefore cannot send the walk round in circles.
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
    // The system promises no order, so sorting makes the run repeatable. Names compare by bytes:
    // "B.m4a" comes before "a.m4a", and sub-folders fall in among the files.
    std::sort(entries.begin(), entries.end());
    std::string base = dir;
    // Windows takes both slashes, so "music/" stays as it is while "music" gains the platform's
    // separator.
    if (!base.empty() && base.back() != '/' && base.back() != kSeparator) base += kSeparator;
    for (const auto& e : entries) {
        std::string path = base + e.first;
        if (e.second) {
            // The -r folder is depth 0, so folders down to depth 256 are read and deeper ones
            // reported, which also bounds the recursion.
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
        // Nothing is written unless Draw drew, so a redirected standard error gets no control
        // characters.
        if (!drawn) return;
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
        drawn = false;
    }
    void Draw() {
        if (!shown) return;
        // Without a newline, the return at the start lets each drawing replace the last. A file
        // adds to done or failed once, so the count left cannot drop below zero.
        std::fprintf(stderr, "\rvelmor: %zu done, %zu failed, %zu left ", done, failed,
                     total - done - failed);
        std::fflush(stderr);
        drawn = true;
    }
};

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
        // Handled before IsOption, so these two never reach the command's options and do not count
        // as an option for `filesFirst`.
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
            // An option written with '=' carries its value already, so no following argument
            // belongs to it.
            int n = arg.find('=') == std::string::npos ? values(arg) : 0;
            // With n = 1, "--set a.txt b.m4a" takes a.txt and leaves b.m4a as a file. The loop
            // stops early at the next option, so fewer than n values may be stored.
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
    // Walked after all arguments are parsed, so a usage error comes before any disk access and the
    // folders' files follow those named directly.
    for (const std::string& dir : folders)
        if (!AddFolder(dir, 0, &out->files, &skipped)) return 1;
    out->several = out->folders || out->files.size() > 1;
    if (skipped) return 1;
    return 0;
}

// One file of a batch run on a thread: what it printed, and how it went.
struct Outcome {
    bool finished = false;
    bool ok = false;
    CapturedOutput output;
};

// Runs `one` on a file; what the library throws that the command did not
// catch (its items could not be read, say) fails that file with the
// library's reason, and the other files go on.
bool RunOne(const std::function<bool(const std::string&, bool)>& one, const std::string& file,
            bool anyBefore) {
    try {
        return one(file, anyBefore);
    } catch (const velmor::Error& e) {
        Fail(file, std::string(e.what()) + " (" + StatusText(e.code()) + ")");
    }
    return false;
}

// Runs `one` on a file of a thread, what it prints captured; a failure
// that escapes it (memory ran out) fails the file.
bool RunCaptured(const std::function<bool(const std::string&, bool)>& one,
                 const std::string& file, CapturedOutput* output) {
    CaptureOutput(output);
    bool ok = false;
    try {
        ok = RunOne(one, file, false);
    } catch (const std::exception&) {
        Fail(file, "out of memory");
    }
    // Ends the capture only after the catch above, so that its failure line is made while the
    // capture is still set.
    CaptureOutput(nullptr);
    return ok;
}

int RunBatch(Batch* batch, const std::function<bool(const std::string& file, bool anyBefore)>& one,
             const char* separator, bool printsOnFailure) {
    const std::vector<std::string>& files = batch->files;
    Progress progress;
    progress.total = files.size();
    progress.shown = batch->several && StderrIsTerminal();
    unsigned jobs = batch->jobs ? batch->jobs : Processors();
    // With -j 8 and 3 files this gives 3 threads. No files gives 0, which takes the branch below
    // and runs nothing.
    jobs = unsigned(std::min<size_t>(std::min(jobs, kMaxJobs), files.size()));
    int status = 0;
    bool anyPrinted = false;
    progress.Draw();
    if (jobs <= 1) {
        for (const std::string& file : files) {
            progress.Clear();
            bool ok = RunOne(one, file, anyPrinted);
            // Flushed before the progress line is drawn on the other stream, so the two keep their
            // order on a terminal.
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
    } else {
        // Each thread takes the next file not yet taken and keeps what it
        // prints; this thread prints the outcomes in the order of the files,
        // each as soon as it and all before it are done. Threads take files
        // at most `window` ahead of the first one not yet printed, so that
        // a slow file does not leave the output of all the others in memory.
        const size_t window = size_t(jobs) * 16;
        // Sized once and never grown, so an index stays good for the whole run.
        std::vector<Outcome> outcomes(files.size());
        std::mutex lock;
        std::condition_variable changed;
        size_t next = 0, shown = 0;
        auto work = [&] {
            std::unique_lock<std::mutex> hold(lock);
            while (true) {
                changed.wait(hold, [&] { return next >= files.size() || next < shown + window; });
                if (next >= files.size()) return;
                size_t i = next++;
                // The callback runs without the lock; holding it would let only one file run at a
                // time.
                hold.unlock();
                CapturedOutput output;
                bool ok = RunCaptured(one, files[i], &output);
                hold.lock();
                outcomes[i].output = std::move(output);
                outcomes[i].ok = ok;
                outcomes[i].finished = true;
                // Workers and the printing thread wait on the same condition, so waking just one
                // could pick a thread that has nothing to do.
                changed.notify_all();
            }
        };
        std::vector<std::thread> threads;
        for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(work);
        std::unique_lock<std::mutex> hold(lock);
        while (shown < files.size()) {
            changed.wait(hold, [&] { return outcomes[shown].finished; });
            // Moved out so that the text is freed at the end of this turn and not kept until the
            // run ends.
            Outcome o = std::move(outcomes[shown]);
            outcomes[shown].finished = true;
            // Moves the window on by one, which may let a waiting worker take another file.
            ++shown;
            changed.notify_all();
            hold.unlock();
            progress.Clear();
            const std::string& out = o.output.out;
            if (!out.empty()) {
                // Only a file that printed something counts here, so silent files leave no doubled
                // separators.
                if (anyPrinted) std::fputs(separator, stdout);
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fflush(stdout);
                anyPrinted = true;
            }
            const std::string& err = o.output.err;
            if (!err.empty()) {
                std::fwrite(err.data(), 1, err.size(), stderr);
                std::fflush(stderr);
            }
            if (o.ok) {
                ++progress.done;
            } else {
                ++progress.failed;
                status = 1;
            }
            progress.Draw();
            hold.lock();
        }
        // A worker needs the lock to wake and see that no files are left; joining while holding it
        // would never end.
        hold.unlock();
        for (std::thread& t : threads) t.join();
    }
    progress.Clear();
    if (progress.shown)
        std::fprintf(stderr, "velmor: %zu file%s: %zu done, %zu failed\n", files.size(),
                     files.size() == 1 ? "" : "s", progress.done, progress.failed);
    return status;
}

}  // namespace velmor_cli
