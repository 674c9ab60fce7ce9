#include "cli/handle.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cli/console.h"
#include "cli/files.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velmor_tool.h"

namespace velmor_cli {

namespace {

// Never freed: a list that outlives every destructor that could run. The
// files of a batch run on several threads, hence the lock.
std::vector<void*>* g_abandoned = new std::vector<void*>();
std::mutex* g_abandonedLock = new std::mutex();

// Each thread's last open: a batch opens its files on several threads.
thread_local OpenFailure g_failure;

}  // namespace

const velmor_char_t* AsHostPath(const std::u16string& s) {
    return reinterpret_cast<const velmor_char_t*>(s.c_str());
}

bool Open(const std::string& file, bool forWriting, Handle* h) {
    h->wide = Utf16(file);
    std::memset(&h->info, 0, sizeof(h->info));
    h->info.path = AsHostPath(h->wide);
    g_failure = OpenFailure();
    if (IsDirectory(file)) {
        g_failure.status = velmor::Status::OpenFailed;
        g_failure.message = "is a directory";
        Fail(file, g_failure.message);
        return false;
    }
    bool ok = forWriting ? WriteM4A(&h->info) : ReadM4A(&h->info);
    if (!ok) {
        g_failure.status = StatusOf(h->info.channels);
        g_failure.message = OpenFailureText(file, forWriting, g_failure.status);
        Fail(file, g_failure.message);
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

namespace {

// Why a save failed, from the close's report.
std::string SaveFailureText(const velmor_save_report_t& report) {
    if (report.replaced)
        return "saving failed: another program changed or replaced the file after velmor opened "
               "it, so the change is not in it; the other program's file was left as it is";
    std::string why = report.out_of_memory
                          ? std::string("out of memory: the file's atoms do not fit in the memory "
                                        "velmor can use")
                      : report.save_status > unsigned(velmor::Status::CheckOnly)
                          ? StatusText(StatusOf(report.save_status))
                          : std::string("a write failed; the disk may be full");
    return "saving failed (" + why + "); the file holds its old movie atom or the new one, whole";
}

// Why the optimization after a save was refused.
std::string OptimizeRefusalText(velmor::Status status) {
    switch (status) {
        case velmor::Status::Ok:
            return "writing the optimized copy failed; the disk may be full, or the folder may "
                   "take no new file";
        case velmor::Status::OpenFailed:
            return "another program changed or replaced the file meanwhile (status 7)";
        case velmor::Status::ReplaceFailed:
            return "the file could not be replaced: it has other hard links, or its owner, mode "
                   "or attributes could not be kept (status 15)";
        default:
            return "velmor cannot rewrite this file faithfully (" + StatusText(status) + ")";
    }
}

}  // namespace

bool Save(const std::string& file, Handle* h) {
    velmor_save_report_t report;
    if (velmor_close_keeping_fast_start(h->handle, 0, &report)) return true;
    Abandon(h);
    Fail(file, SaveFailureText(report));
    return false;
}

bool SaveKeepingFastStart(const std::string& file, Handle* h, bool fastStart) {
    velmor_save_report_t report;
    if (!velmor_close_keeping_fast_start(h->handle, fastStart ? 1 : 0, &report)) {
        Abandon(h);
        Fail(file, SaveFailureText(report));
        return false;
    }
    h->handle = nullptr;
    if (!report.movie_was_first || report.movie_is_first) return true;
    std::string name = ShownName(file);
    if (!fastStart) {
        Print("%s: the movie atom now follows the media (--no-fast-start; velmor optimize "
                    "puts it first)\n", name.c_str());
        return true;
    }
    if (!report.optimized) {
        // The change is in the file: that is what the command was asked for.
        Note(file, "saved, but fast start was lost: the movie atom now follows the media, and "
                   "optimizing the file was refused: " +
                       OptimizeRefusalText(StatusOf(report.optimize_status)));
        return true;
    }
    Print("%s: optimized after saving, to keep the movie atom before the media\n", name.c_str());
    return true;
}

const OpenFailure& LastOpenFailure() { return g_failure; }

void Abandon(Handle* h) {
    std::lock_guard<std::mutex> hold(*g_abandonedLock);
    g_abandoned->push_back(h->handle);
    h->handle = nullptr;
}

}  // namespace velmor_cli
