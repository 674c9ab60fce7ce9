// velmor copy: gives other files exactly the tags of one, pictures included.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tagset.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

const char* kCopyHelp =
    "usage: velmor copy SRC DST... [--dry-run]\n"
    "\n"
    "Gives each DST exactly the tags of SRC: every text item, number, the\n"
    "genre, the freeform items and the pictures; what DST holds beyond them is\n"
    "removed. SRC is only read. The same as\n"
    "  velmor info --json SRC | velmor set DST --from-json -\n"
    "with the pictures copied too. --dry-run prints what would change.\n";

}  // namespace

int CopyCommand(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    std::vector<bool> flags;
    if (int status = FilesAndFlags(args, {"--dry-run"}, &files, &flags)) return status;
    if (files.size() < 2) return Usage("copy needs SRC and at least one DST");
    bool dryRun = flags[0];
    const std::string& source = files[0];
    TagSet tags;
    {
        Handle h;
        if (!Open(source, false, &h)) return 1;
        tags = ReadTagSet(h.handle, h.wide, true);
        CloseM4A(h.handle);
    }
    int status = 0;
    for (size_t i = 1; i < files.size(); ++i) {
        const std::string& file = files[i];
        if (SameFile(source, file)) {
            Fail(file, "is SRC itself; left as it is");
            status = 1;
            continue;
        }
        Handle h;
        if (!Open(file, !dryRun, &h)) {
            status = 1;
            continue;
        }
        TagSet current = ReadTagSet(h.handle, h.wide, true);
        if (dryRun) {
            CloseM4A(h.handle);
            PrintDifferences(file, Differences(current, tags));
            continue;
        }
        std::string failed;
        if (!WriteTagSet(h.handle, current, tags, &failed)) {
            Abandon(&h);
            Fail(file, "could not set " + failed + "; the file was left unchanged");
            status = 1;
            continue;
        }
        if (!Save(file, &h)) status = 1;
    }
    return status;
}

void CopyHelp() { std::fputs(kCopyHelp, stdout); }

}  // namespace velmor_cli
