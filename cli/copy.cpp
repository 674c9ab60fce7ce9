// velmor copy: gives other files exactly the tags of one, pictures included.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/chapters.h"
#include "cli/console.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tagset.h"

namespace velmor_cli {

namespace {

const char* kCopyHelp =
    "usage: velmor copy SRC DST... [--dry-run] [--no-fast-start] [-r DIR] [-j N]\n"
    "\n"
    "Gives each DST exactly the tags of SRC: every text item, number, the\n"
    "genre, the freeform items and the pictures, and its chapters (in both\n"
    "forms, as 'velmor chapters --set' writes them); what DST holds beyond\n"
    "them is removed. SRC is only read. The same as\n"
    "  velmor info --json SRC | velmor set DST --from-json -\n"
    "with the pictures copied too. --dry-run prints what would change and\n"
    "writes nothing; -r DIR adds the files under DIR as DSTs. When saving moved\n"
    "the movie atom of a DST that had it first behind the media, it is\n"
    "optimized afterwards; --no-fast-start leaves it as saved.\n";

// Brings one DST to the tags and chapters already read from SRC. Edits are made on the open handle
// and saved once at the end, so a step that fails abandons the handle before anything is saved.
bool CopyOne(const std::string& source, const TagSet& tags,
             const std::vector<velmor::Chapter>& chapters, const std::string& file, bool dryRun,
             bool fastStart) {
    // Compares the files themselves, not the spelling of their paths, so SRC reached through a
    // link or another relative path is refused too.
    if (SameFile(source, file)) {
        Fail(file, "is SRC itself; left as it is");
        return false;
    }
    Handle h;
    if (!Open(file, !dryRun, &h)) return false;
    TagSet current = ReadTagSet(*h.file, true);
    // A dry run opened the file without write access; it compares the two tag sets and returns
    // before the first call that changes the handle.
    if (dryRun) {
        h.file.reset();
        PrintDifferences(file, Differences(current, tags));
        return true;
    }
    std::string failed;
    if (!WriteTagSet(*h.file, current, tags, &failed)) {
        Abandon(&h);
        Fail(file, "could not set " + failed + "; the file was left unchanged");
        return false;
    }
    // The chapters come after the tags but before the save, so a refusal here drops the tag
    // changes of this DST as well.
    try {
        h.file->SetChapters(chapters);
    } catch (const velmor::Error& e) {
        Abandon(&h);
        Fail(file, std::string("could not set the chapters of SRC (") + e.what() +
                       "); the file was left unchanged");
        return false;
    }
    return SaveKeepingFastStart(file, &h, fastStart);
}

}  // namespace

int CopyCommand(const std::vector<std::string>& args) {
    Batch batch;
    if (int status = ParseBatch("copy", args, NoOptionValues, false, &batch)) return status;
    bool dryRun = false, fastStart = true;
    for (const std::string& o : batch.options) {
        if (o == "--dry-run") dryRun = true;
        else if (o == "--no-fast-start") fastStart = false;
        else return Usage("unknown option " + o + " for copy");
    }
    if (batch.files.empty()) return Usage("copy needs SRC and at least one DST");
    // The first file named is SRC; it is taken out so that the rest of the list holds only DSTs.
    std::string source = batch.files[0];
    batch.files.erase(batch.files.begin());
    if (batch.files.empty() && !batch.folders) return Usage("copy needs SRC and at least one DST");
    // SRC found again in a folder given with -r is not a DST.
    if (batch.folders)
        batch.files.erase(std::remove_if(batch.files.begin(), batch.files.end(),
                                         [&](const std::string& f) { return SameFile(source, f); }),
                          batch.files.end());
    // Counted again now that SRC is gone: `copy a.m4a b.m4a` names two files but has one DST, so
    // this is false. With -r it is true however many files were found.
    batch.several = batch.folders || batch.files.size() > 1;
    TagSet tags;
    std::vector<velmor::Chapter> chapters;
    {
        // SRC is read once, before a DST is opened, and its handle ends with this block. The DSTs
        // then share the two results, which CopyOne takes as const. If SRC cannot be opened or its
        // tags cannot be read, the command ends with status 1 and no DST touched.
        Handle h;
        if (!Open(source, false, &h)) return 1;
        try {
            tags = ReadTagSet(*h.file, true);
        } catch (const velmor::Error& e) {
            Fail(source, std::string(e.what()) + " (" + StatusText(e.code()) + ")");
            return 1;
        }
        chapters = ListChapters(*h.file, nullptr);
        h.file.reset();
    }
    return RunBatch(
        &batch,
        [&](const std::string& file, bool) { return CopyOne(source, tags, chapters, file, dryRun, fastStart);
        },
        "", false);
}

void CopyHelp() { PrintText(kCopyHelp); }

}  // namespace velmor_cli
