// velmor optimize: rewrites a file with the movie atom first and the media
// interleaved, in place or into a copy.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

// Optimizes `target` in place: the library builds the new file beside it
// under a hidden temporary name of its own, removes what an interrupted
// optimize left there, and puts the new file in its place in one rename.
bool OptimizeInPlace(const std::string& target) {
    std::u16string wideTarget = Utf16(target);
    return OptimizeM4A(AsHostPath(wideTarget), nullptr);
}

const char* kNotOptimized = "not optimized (damaged, not an MPEG-4 file, or not writable)";

const char* kOptimizeHelp =
    "usage: velmor optimize FILE [--into PATH]\n"
    "\n"
    "Rewrites FILE with its movie atom before the media data and the media of\n"
    "all tracks interleaved in time order, as streaming players want it. The\n"
    "new file is built beside FILE and then takes its place. With --into, FILE\n"
    "stays as it is and the optimized file is written to PATH, which must not\n"
    "exist yet.\n";

}  // namespace

int OptimizeCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> options;
    if (int status = FileAndOptions("optimize", args, &file, &options)) return status;
    std::string into;
    if (!options.empty()) {
        if (options[0] != "--into" || options.size() != 2 || options[1].empty())
            return Usage("optimize takes FILE [--into PATH]");
        into = options[1];
    }
    if (RefuseDirectory(file)) return 1;
    if (!IsReadableFile(file)) {
        Fail(file, StatusText(7));
        return 1;
    }
    if (into.empty()) {
        if (OptimizeInPlace(file)) return 0;
        Fail(file, std::string(kNotOptimized) + "; the file was left unchanged");
        return 1;
    }
    if (RefuseDirectory(into)) return 1;
    if (SameFile(file, into))
        return Usage("--into names FILE itself; leave --into out to optimize in place");
    // A file already at PATH is somebody's data: it is neither overwritten
    // nor removed.
    if (Exists(into)) {
        Fail(into, "already exists; velmor optimize --into writes only a new file");
        return 1;
    }
    // FILE stays as it is: a copy at PATH is optimized.
    std::string why;
    if (!CopyWholeFile(file, into, &why)) {
        if (Exists(into)) RemoveFile(into);
        Fail(into, "could not write the copy: " + why);
        return 1;
    }
    if (OptimizeInPlace(into)) return 0;
    RemoveFile(into);
    Fail(file, std::string(kNotOptimized) + "; nothing was written to " + into);
    return 1;
}

void OptimizeHelp() { std::fputs(kOptimizeHelp, stdout); }

}  // namespace velmor_cli
