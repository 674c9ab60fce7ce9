// velmor remove: removes all tags.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tagset.h"

namespace velmor_cli {

namespace {

const char* kRemoveHelp =
    "usage: velmor remove FILE... [--dry-run] [--no-fast-start] [-r DIR] [-j N]\n"
    "\n"
    "Removes all tags: the whole moov.udta.meta atom with every item, picture and\n"
    "freeform item. A file without tags is left as it is. --dry-run prints what\n"
    "would go and writes nothing. When saving moved the movie atom of a file\n"
    "that had it first behind the media, the file is optimized afterwards so\n"
    "that it still starts fast; --no-fast-start leaves it as saved.\n";

// Goes one of two ways. A dry run reads the tags, compares them with an empty set and prints what
// differs; a real run removes the items on the open handle first and leaves the writing to the
// save at the end.
bool RemoveOne(const std::string& file, bool dryRun, bool fastStart) {
    if (dryRun) {
        Handle h;
        if (!Open(file, false, &h)) return false;
        TagSet before = ReadTagSet(*h.file, false);
        h.file.reset();
        // The empty set speaks for pictures too, so that they can show up among the differences as
        // something that would go.
        TagSet none;
        none.withPictures = true;
        PrintDifferences(file, Differences(before, none));
        return true;
    }
    Handle h;
    if (!Open(file, true, &h)) return false;
    if (!Tried([&] { return h.file->RemoveAllItems(); })) {
        // No tags: nothing to save, and the file stays as it was.
        Abandon(&h);
        Print("%s: no tags to remove\n", ShownName(file).c_str());
        return true;
    }
    return SaveKeepingFastStart(file, &h, fastStart);
}

}  // namespace

int RemoveCommand(const std::vector<std::string>& args) {
    Batch batch;
    // A status other than 0 ends the command here, before RemoveOne is called for any file.
    if (int status = ParseBatch("remove", args, NoOptionValues, false, &batch)) return status;
    bool dryRun = false, fastStart = true;
    for (const std::string& o : batch.options) {
        if (o == "--dry-run") dryRun = true;
        else if (o == "--no-fast-start") fastStart = false;
        else return Usage("unknown option " + o + " for remove");
    }
    // Folders alone are enough: -r DIR may stand without a FILE.
    if (batch.files.empty() && !batch.folders) return Usage("remove needs a file");
    // Both flags are settled by now and the lambda only reads them, so one pair serves every file
    // of the batch.
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return RemoveOne(file, dryRun, fastStart); },
        "", false);
}

void RemoveHelp() { PrintText(kRemoveHelp); }

}  // namespace velmor_cli
