// velmor remove: removes all tags.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

const char* kRemoveHelp =
    "usage: velmor remove FILE\n"
    "\n"
    "Removes all tags: the whole moov.udta.meta atom with every item, picture and\n"
    "freeform item. A file without tags is left as it is.\n";

}  // namespace

// Usage is settled before Open. Once the handle is open, each path ends in exactly one of Abandon
// or Save.
int RemoveCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> options;
    if (int status = FileAndOptions("remove", args, &file, &options)) return status;
    if (!options.empty()) return Usage("remove takes only a file");
    Handle h;
    if (!Open(file, true, &h)) return 1;
    // A false result is taken as "no tags", which is no failure: the command says so on standard
    // output and exits with 0.
    if (!DeleteMeta(h.handle)) {
        // No tags: nothing to save, and the file stays as it was.
        Abandon(&h);
        // PrintBytes writes the name byte for byte, without the escapes Fail would use.
        PrintBytes(file);
        std::printf(": no tags to remove\n");
        return 0;
    }
    return Save(file, &h) ? 0 : 1;
}

void RemoveHelp() { std::fputs(kRemoveHelp, stdout); }

}  // namespace velmor_cli
