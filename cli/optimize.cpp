// velmor optimize: rewrites a file with the movie atom first and the media
// interleaved, in place or into a copy.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velmor/file.h"

namespace velmor_cli {

namespace {

// Optimizes `target` in place: the library builds the new file beside it
// under a hidden temporary name of its own, removes what an interrupted
// optimize left there, and puts the new file in its place in one rename.
// A copy the tool made (`ownCopy`) is never followed through a link put at
// its name since.
bool OptimizeInPlace(const std::string& target, bool ownCopy, velmor::Status* status) {
    velmor::OptimizeOptions options;
    options.followLinks = !ownCopy;
    try {
        velmor::Optimize(target, options);
        return true;
    } catch (const velmor::WriteError&) {
        *status = velmor::Status::Ok;  // the optimized copy could not be written
    } catch (const velmor::Error& e) {
        *status = e.code();
    }
    return false;
}

// Why optimizing failed with `status`, as far as the tool can tell.
std::string NotOptimized(const std::string& file, velmor::Status status) {
    try {
        velmor::File opened(file);
    } catch (const velmor::Error& e) {
        return "not optimized: " + OpenFailureText(file, false, e.code());
    }
    if (!IsWritableFile(file))
        return "not optimized: " + OpenFailureText(file, true, velmor::Status::OpenFailed);
    if (status == velmor::Status::OpenFailed)
        return "not optimized: another program is saving the file, or changed or replaced it "
               "while it was being copied (status 7)";
    if (status == velmor::Status::ReplaceFailed)
        return "not optimized: the file could not be replaced (it has other hard links, or its "
               "owner, mode or attributes could not be kept) (status 15)";
    if (status == velmor::Status::Ok)
        return "not optimized: writing the optimized copy failed; the disk may be full";
    if (status == velmor::Status::NotRewritable)
        return "not optimized: velmor cannot rewrite this file faithfully (fragments, a second "
               "movie atom, or media it cannot account for) (status 24)";
    return "not optimized (the library could not rewrite it, " + StatusText(status) + ")";
}

const char* kOptimizeHelp =
    "usage: velmor optimize FILE... [--into PATH] [--dry-run] [-r DIR] [-j N]\n"
    "\n"
    "Rewrites FILE with its movie atom before the media data and the media of\n"
    "all tracks interleaved in time order, as streaming players want it. The\n"
    "new file is built beside FILE and then takes its place. With --into (one\n"
    "FILE only), FILE stays as it is and the optimized file is written to PATH,\n"
    "which must not exist yet. --dry-run checks that each FILE reads, says\n"
    "where its movie atom stands now, and writes nothing.\n";

bool OptimizeOne(const std::string& file, const std::string& into, bool dryRun) {
    if (RefuseDirectory(file)) return false;
    if (!IsReadableFile(file)) {
        Fail(file, OpenFailureText(file, false, velmor::Status::OpenFailed));
        return false;
    }
    if (dryRun) {
        Handle h;
        if (!Open(file, false, &h)) return false;
        h.file.reset();
        Print("%s: would be optimized (the movie atom is %s the media now)\n",
                    ShownName(file).c_str(), MovieAtomFirst(file) ? "before" : "behind");
        return true;
    }
    if (into.empty()) {
        // The new file is built beside the old one: the folder must take it.
        std::string folder = FolderOf(file);
        if (!IsWritableFolder(folder)) {
            Fail(file, "the folder " + ShownName(folder) +
                           " is read-only, and the optimized file is built beside FILE; the "
                           "file was left unchanged");
            return false;
        }
        velmor::Status status = velmor::Status::Ok;
        if (OptimizeInPlace(file, false, &status)) return true;
        Fail(file, NotOptimized(file, status) + "; the file was left unchanged");
        return false;
    }
    if (RefuseDirectory(into)) return false;
    if (SameFile(file, into)) {
        Usage("--into names FILE itself; leave --into out to optimize in place");
        return false;
    }
    // A file already at PATH is somebody's data: it is neither overwritten
    // nor removed.
    if (Exists(into)) {
        Fail(into, "already exists; velmor optimize --into writes only a new file");
        return false;
    }
    // FILE stays as it is: a copy at PATH is optimized.
    std::string why;
    if (!CopyWholeFile(file, into, &why)) {
        Fail(into, "could not write the copy: " + why);
        return false;
    }
    velmor::Status status = velmor::Status::Ok;
    if (OptimizeInPlace(into, true, &status)) return true;
    RemoveFile(into);
    Fail(file, NotOptimized(file, status) + "; nothing was written to " + ShownName(into));
    return false;
}

int OptimizeOptionValues(const std::string& option) { return option == "--into" ? 1 : 0; }

}  // namespace

int OptimizeCommand(const std::vector<std::string>& args) {
    Batch batch;
    if (int status = ParseBatch("optimize", args, OptimizeOptionValues, true, &batch))
        return status;
    std::string into;
    bool dryRun = false, intoGiven = false;
    for (size_t i = 0; i < batch.options.size(); ++i) {
        const std::string& o = batch.options[i];
        if (o == "--dry-run") {
            dryRun = true;
        } else if (o == "--into" && !intoGiven && i + 1 < batch.options.size() &&
                   !batch.options[i + 1].empty()) {
            into = batch.options[++i];
            intoGiven = true;
        } else {
            return Usage("optimize takes FILE... [--into PATH] [--dry-run]");
        }
    }
    if (batch.files.empty() && !batch.folders) return Usage("optimize needs a file");
    if (intoGiven && (batch.files.size() != 1 || batch.folders))
        return Usage("--into takes one FILE");
    if (intoGiven && SameFile(batch.files[0], into))
        return Usage("--into names FILE itself; leave --into out to optimize in place");
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return OptimizeOne(file, into, dryRun); }, "",
        false);
}

void OptimizeHelp() { PrintText(kOptimizeHelp); }

}  // namespace velmor_cli
