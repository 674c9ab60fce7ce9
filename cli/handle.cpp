/*
 * Opens and saves files through the library, turning the library errors and failed allocations it
 * catches into one failure line and a false result. Open empties the handle first, and after a
 * failure leaves it empty with the status and text in a record kept per thread. LastOpenFailure
 * copies that record out, so it has to be asked on the thread that called Open, before the next
 * Open there. SaveKeepingFastStart needs a handle whose file is open, and leaves it closed after a
 * success as after a failure it reports.
 */
#include "cli/handle.h"

#include <cstring>
#include <new>
#include <string>

#include "cli/console.h"
#include "cli/files.h"
#include "cli/output.h"
#include "cli/text.h"

namespace velmor_cli {

namespace {

// Each thread's last open: a batch opens its files on several threads. Kept
// in plain storage: a thread-local object with a destructor (a string) is
// destroyed twice at thread exit by some runtimes (mingw-w64's), so the
// message lives in a fixed buffer, cut at its size.
struct FailureRecord {
    velmor::Status status;
    size_t length;
    char message[2048];
};
// Zeroed when a thread starts, so a thread that has opened nothing yet reads back an empty
// message.
thread_local FailureRecord g_failure;

void Record(velmor::Status status, const std::string& message) {
    g_failure.status = status;
    // No terminator is stored: the length alone says where the text ends. A message of 3000 bytes
    // is kept as its first 2048.
    g_failure.length = message.size() < sizeof(g_failure.message) ? message.size()
                                                                  : sizeof(g_failure.message);
    std::memcpy(g_failure.message, message.data(), g_failure.length);
}

}  // namespace

bool Open(const std::string& file, bool forWriting, Handle* h) {
    // Cleared before anything can fail, so that a success never leaves the previous file's failure
    // behind.
    Record(velmor::Status::Ok, std::string());
    h->file.reset();
    if (IsDirectory(file)) {
        Record(velmor::Status::OpenFailed, "is a directory");
        Fail(file, "is a directory");
        return false;
    }
    velmor::Status status = velmor::Status::Ok;
    try {
        h->file.reset(new velmor::File(file, forWriting ? velmor::File::Mode::Save
                                                        : velmor::File::Mode::Read));
        // GetSummary can throw as well, which is why it stands inside the try. A handle opened for
        // saving keeps whatever summary it held before.
        if (!forWriting) h->summary = h->file->GetSummary();
        return true;
    } catch (const velmor::Error& e) {
        status = e.code();
    } catch (const std::bad_alloc&) {
        status = velmor::Status::ReadError;
    }
    // When the constructor succeeded and GetSummary threw, the file is still open here; this
    // closes it.
    h->file.reset();
    std::string message = OpenFailureText(file, forWriting, status);
    Record(status, message);
    Fail(file, message);
    return false;
}

namespace {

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

const char* const kSaveFailed = "; the file holds its old movie atom or the new one, whole";

}  // namespace

bool SaveKeepingFastStart(const std::string& file, Handle* h, bool fastStart) {
    velmor::SaveOptions options;
    options.keepFastStart = fastStart;
    velmor::SaveReport report;
    try {
        report = h->file->Save(options);
    } catch (const velmor::WriteError&) {
        // Handlers are tried in order, and this one stands before the one for velmor::Error, so a
        // write failure gets its own words.
        Fail(file,
             std::string("saving failed (a write failed; the disk may be full)") + kSaveFailed);
        Abandon(h);
        return false;
    } catch (const velmor::Error& e) {
        // Asked before Abandon, which leaves no file object to ask.
        if (!h->file->IsOpen())
            Fail(file, "saving failed: another program changed or replaced the file after velmor "
                       "opened it, so the change is not in it; the other program's file was left "
                       "as it is");
        else
            Fail(file, "saving failed (" + StatusText(e.code()) + ")" + kSaveFailed);
        Abandon(h);
        return false;
    } catch (const std::bad_alloc&) {
        Fail(file, std::string("saving failed (out of memory: the file's atoms do not fit in the "
                               "memory velmor can use)") +
                       kSaveFailed);
        Abandon(h);
        return false;
    }
    // Closes the file before the outcome is told; the report is a separate object and outlives it.
    h->file.reset();
    std::string name = ShownName(file);
    if (report.optimized) {
        Print("%s: optimized after saving, to keep the movie atom before the media\n",
              name.c_str());
    } else if (report.optimizeRefused) {
        // The change is in the file: that is what the command was asked for.
        Note(file, "saved, but fast start was lost: the movie atom now follows the media, and "
                   "optimizing the file was refused: " +
                       OptimizeRefusalText(report.optimizeStatus));
    } else if (report.movieAfterMedia) {
        Print("%s: the movie atom now follows the media (--no-fast-start; velmor optimize "
              "puts it first)\n",
              name.c_str());
    }
    return true;
}

OpenFailure LastOpenFailure() {
    OpenFailure f;
    f.status = g_failure.status;
    f.message.assign(g_failure.message, g_failure.length);
    return f;
}

void Abandon(Handle* h) { h->file.reset(); }

}  // namespace velmor_cli
