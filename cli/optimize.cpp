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

enum class Optimized { kDone, kUnchanged, kStranded };

// Optimizes `target` in place. The new file is built beside it (not in the
// current directory, which may be on another file system) and then takes
// its place. kStranded: the old file was removed but the new one could not
// be renamed; `temporary` then names it.
Optimized OptimizeInPlace(const std::string& target, std::string* temporary) {
    *temporary = UnusedNameBeside(target, ".velmor-optimizing");
    std::u16string wideTarget = Utf16(target);
    std::u16string wideTemporary = Utf16(*temporary);
    if (OptimizeM4A(AsHostPath(wideTarget), AsHostPath(wideTemporary))) return Optimized::kDone;
    if (!Exists(target) && Exists(*temporary)) return Optimized::kStranded;
    RemoveFile(*temporary);
    return Optimized::kUnchanged;
}

const char* kNotOptimized = "not optimized (damaged, not an MPEG-4 file, or not writable)";

const char* kOptimizeHelp =
    "usage: velmor optimize FILE [--into PATH]\n"
    "\n"
    "Rewrites FILE with its movie atom before the media data and the media of\n"
    "all tracks interleaved in time order, as streaming players want it. The\n"
    "new file is built beside FILE and then takes its place. With --into, FILE\n"
    "stays as it is and the optimized file is written to PATH.\n";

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
    std::string temporary;
    if (into.empty()) {
        switch (OptimizeInPlace(file, &temporary)) {
            case Optimized::kDone:
                return 0;
            case Optimized::kUnchanged:
                Fail(file, std::string(kNotOptimized) + "; the file was left unchanged");
                return 1;
            case Optimized::kStranded:
                break;
        }
        Fail(file, "the optimized file could not take the place of the old one; it is at " +
                       temporary);
        return 1;
    }
    if (RefuseDirectory(into)) return 1;
    if (SameFile(file, into))
        return Usage("--into names FILE itself; leave --into out to optimize in place");
    // FILE stays as it is: a copy at PATH is optimized.
    std::string why;
    if (!CopyWholeFile(file, into, &why)) {
        RemoveFile(into);
        Fail(into, "could not write the copy: " + why);
        return 1;
    }
    switch (OptimizeInPlace(into, &temporary)) {
        case Optimized::kDone:
            return 0;
        case Optimized::kUnchanged:
            RemoveFile(into);
            Fail(file, std::string(kNotOptimized) + "; nothing was written to " + into);
            return 1;
        case Optimized::kStranded:
            break;
    }
    Fail(into, "the optimized file could not be renamed to this path; it is at " + temporary);
    return 1;
}

void OptimizeHelp() { std::fputs(kOptimizeHelp, stdout); }

}  // namespace velmor_cli
