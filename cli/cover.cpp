// velmor cover: adds, replaces, deletes and extracts the pictures.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "cli/tagset.h"

namespace velmor_cli {

namespace {

// Loads a picture given on the command line. `out` is usable only when this returns true;
// otherwise the failure line has already been printed.
bool ReadPicture(const std::string& path, Bytes* out) {
    std::string why;
    if (!ReadWholeFile(path, out, &why)) {
        Fail(path, "not a readable picture file: " + why);
        return false;
    }
    if (out->empty()) {
        Fail(path, "the picture file is empty");
        return false;
    }
    // Keeps the length within 32 bits, since ChangePictures stores it in a uint32_t and a longer
    // one would be cut off there.
    if (out->size() > 0xFFFFFFF0u) {
        Fail(path, "the picture file is too large");
        return false;
    }
    return true;
}

// Picture N, from 1 to 255 (positions pass through the library as 8 bits);
// 0, or 2 after the usage line.
int PictureNumber(const std::string& action, const std::string& text, unsigned* index) {
    // Zero parses as a number but is refused here, because the callers subtract 1 to get a
    // position and 0 would wrap around to a huge one.
    if (ParseUnsigned(text, 255, index) && *index != 0) return 0;
    return Usage(action + " takes a picture number from 1 to 255, not '" + text + "'");
}

// What the options of one `cover` ask for.
struct CoverPlan {
    // The option as typed, dashes included, such as "--add". Empty means that no action has been
    // seen yet, which is how CoverCommand notices a second one.
    std::string action;
    // Counted from 1 for --replace and --delete; stays 0 for the other two actions, which do not
    // read it.
    unsigned index = 0;
    // The new pictures for --add, in the order given, or exactly one for --replace. They are
    // loaded before the batch starts and shared by its files.
    std::vector<Bytes> pictures;
    std::string folder;  // --extract
    bool force = false;
    bool dryRun = false;
    bool fastStart = true;
};

// The name a picture is extracted to: cover-N.EXT, or for several files
// STEM-cover-N.EXT with the stem of the file's name.
std::string ExtractName(const std::string& file, bool several, size_t n, const char* type) {
    // With n = 2 and the extension png this gives "cover-2.png"; for "music/song.m4a" among
    // several files it becomes "song-cover-2.png".
    std::string name = "cover-" + std::to_string(n) + "." + ImageExtension(type);
    if (!several) return name;
    size_t slash = file.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? file : file.substr(slash + 1);
    size_t dot = stem.rfind('.');
    // Only the last extension goes, so "a.b.m4a" gives "a.b". A dot at the very start is part of
    // the name: ".hidden" stays whole instead of leaving an empty stem.
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    return stem + "-" + name;
}

// Works in two passes: the first settles the names and looks for files in the way, the second
// writes. A name already taken is thus found before the first picture is written. A dry run goes
// through the same check and reports the same refusal.
bool ExtractPictures(const std::string& file, const CoverPlan& plan, bool several) {
    Handle h;
    if (!Open(file, false, &h)) return false;
    std::vector<Picture> pictures = GetPictures(*h.file, true);
    // The pictures are held in memory from here on, so the handle is given up before the writing
    // starts.
    h.file.reset();
    std::string base = plan.folder;
    // back() needs a folder that is not empty, which CoverCommand makes sure of before the batch
    // runs.
    if (base.back() != '/' && base.back() != '\\') base += '/';
    std::vector<std::string> outs;
    for (size_t p = 0; p < pictures.size(); ++p) {
        outs.push_back(base + ExtractName(file, several, p + 1, pictures[p].type));
        // A file already there is somebody's: kept unless --force.
        if (!plan.force && Exists(outs.back())) {
            Fail(outs.back(), "already exists (--force overwrites it); nothing was extracted from " +
                                  ShownName(file));
            return false;
        }
    }
    for (size_t p = 0; p < pictures.size(); ++p) {
        if (plan.dryRun) {
            Print("%s: would write %s (%s, %u bytes)\n", ShownName(file).c_str(),
                        ShownName(outs[p]).c_str(), pictures[p].type, pictures[p].size);
            continue;
        }
        // Created anew, never through a link planted at the name after the
        // check above; --force replaces what is there by a rename.
        std::string why;
        if (!WriteNewFile(outs[p], pictures[p].data.data(), pictures[p].data.size(), plan.force,
                          &why)) {
            // "exists" is the exact word WriteNewFile sets when the name is taken, so the two must
            // change together. It gets here when a file appeared after the first pass, and
            // pictures written earlier in this loop stay on disk.
            if (why == "exists")
                Fail(outs[p], "already exists (--force overwrites it); the pictures before it "
                              "were extracted from " + ShownName(file));
            else
                Fail(outs[p], "could not write the picture: " + why);
            return false;
        }
        PrintBytes(outs[p]);
        Print("\n");
    }
    return true;
}

// The pictures a change gives a file that has `pictures`; false after the
// failure line when it cannot apply.
bool ChangePictures(const std::string& file, const CoverPlan& plan, std::vector<Picture>* pictures) {
    // Only the list in memory is changed. CoverOne uses that for the preview of a dry run and,
    // before a real change, to find out whether the change applies.
    if (plan.action == "--add") {
        // Picture positions pass through the library as 8 bits.
        if (pictures->size() + plan.pictures.size() > 255) {
            // A file with 250 pictures can take 5 more (255) but not 6 (256). The whole addition
            // is refused, not just the pictures beyond the limit.
            Fail(file, "a file holds at most 255 pictures; the file was left unchanged");
            return false;
        }
        for (const Bytes& b : plan.pictures) {
            Picture p;
            p.size = uint32_t(b.size());
            p.type = ImageType(b);
            p.data = b;
            pictures->push_back(p);
        }
        return true;
    }
    // The number counts from 1, so one equal to the size is the last picture. An empty list
    // refuses every number, since PictureNumber lets no 0 through.
    if (plan.index > pictures->size()) {
        Fail(file, "there is no picture " + std::to_string(plan.index) + " (the file has " +
                       std::to_string(pictures->size()) + "); the file was left unchanged");
        return false;
    }
    Picture& target = (*pictures)[plan.index - 1];
    if (plan.action == "--replace") {
        target.size = uint32_t(plan.pictures[0].size());
        target.type = ImageType(plan.pictures[0]);
        target.data = plan.pictures[0];
    } else {
        // Later pictures move down by one: after deleting 2 of 3, the former picture 3 is number
        // 2.
        pictures->erase(pictures->begin() + long(plan.index - 1));
    }
    return true;
}

// Runs the plan on one file. Extraction and dry runs open it for reading only; a real change opens
// it for writing, edits the handle and saves once.
bool CoverOne(const std::string& file, const CoverPlan& plan, bool several) {
    if (plan.action == "--extract") return ExtractPictures(file, plan, several);
    if (plan.dryRun) {
        Handle h;
        if (!Open(file, false, &h)) return false;
        TagSet before;
        before.withPictures = true;
        before.pictures = GetPictures(*h.file, false);
        h.file.reset();
        // The change is made on a copy, so that the difference between the two sets is exactly
        // what a real run would alter.
        TagSet after = before;
        if (!ChangePictures(file, plan, &after.pictures)) return false;
        PrintDifferences(file, Differences(before, after));
        return true;
    }
    Handle h;
    if (!Open(file, true, &h)) return false;
    unsigned count = h.file->PictureCount();
    // Blank entries stand in for the file's pictures: the check needs only how many there are, and
    // the changed list is thrown away. It must come before the first SetPicture, so that a wrong
    // number or too many pictures is reported by its own message.
    std::vector<Picture> check(count);
    if (!ChangePictures(file, plan, &check)) {
        Abandon(&h);
        return false;
    }
    bool ok = true;
    if (plan.action == "--add") {
        for (const Bytes& b : plan.pictures) {
            // A position equal to the count is one past the last picture and appends. With 2
            // pictures present, two new ones go to positions 2 and 3, which is why the count grows
            // after each success.
            ok = SetPicture(*h.file, count, b);
            if (!ok) break;
            ++count;
        }
    } else if (plan.action == "--replace") {
        ok = SetPicture(*h.file, plan.index - 1, plan.pictures[0]);
    } else {
        // Setting empty bytes deletes the picture at that position. ReadPicture refuses empty
        // files, so --add and --replace cannot delete by accident.
        ok = SetPicture(*h.file, plan.index - 1, Bytes());
    }
    if (!ok) {
        Abandon(&h);
        Fail(file, "could not change the pictures; the file was left unchanged");
        return false;
    }
    return SaveKeepingFastStart(file, &h, plan.fastStart);
}

// Tells ParseBatch how many of the following arguments belong to an option, so that picture paths
// and numbers are not taken for files to change.
int CoverOptionValues(const std::string& option) {
    if (option == "--add") return kValuesUntilOption;
    if (option == "--replace") return 2;
    if (option == "--delete" || option == "--extract") return 1;
    return 0;
}

const char* kCoverHelp =
    "usage: velmor cover FILE... --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "                   [--dry-run] [--force] [--no-fast-start] [-r DIR] [-j N]\n"
    "\n"
    "  --add PIC...     appends the pictures\n"
    "  --replace N PIC  replaces picture N\n"
    "  --delete N       removes picture N\n"
    "  --extract DIR    writes every picture to DIR as cover-N.jpg/.png/.gif/.bmp\n"
    "                   (.bin when the type is not recognised) and prints the paths;\n"
    "                   DIR/ (ending in /) is created when it does not exist.\n"
    "                   For several files the names are STEM-cover-N.EXT, STEM\n"
    "                   the file's name without its extension. A file already\n"
    "                   there is kept, and nothing is extracted from that FILE,\n"
    "                   unless --force.\n"
    "  --force          takes a PIC that is not a JPEG, PNG, BMP or GIF (by its\n"
    "                   bytes), which is refused otherwise; --extract overwrites\n"
    "  --dry-run        prints what would change and writes nothing\n"
    "  --no-fast-start  see below\n"
    "Pictures are numbered from 1, as 'velmor info' lists them. Each file is\n"
    "saved once, and left unchanged when anything fails. When saving moved the\n"
    "movie atom of a file that had it first behind the media, the file is\n"
    "optimized afterwards so that it still starts fast (and the tool says so);\n"
    "--no-fast-start leaves it as saved. -r DIR and -j N: see velmor --help.\n";

}  // namespace

int CoverCommand(const std::vector<std::string>& args) {
    Batch batch;
    if (int status = ParseBatch("cover", args, CoverOptionValues, true, &batch)) return status;
    CoverPlan plan;
    std::vector<std::string> values;
    for (size_t i = 0; i < batch.options.size(); ++i) {
        const std::string& o = batch.options[i];
        if (o == "--force") {
            plan.force = true;
        } else if (o == "--dry-run") {
            plan.dryRun = true;
        } else if (o == "--no-fast-start") {
            plan.fastStart = false;
        } else if (o == "--add" || o == "--replace" || o == "--delete" || o == "--extract") {
            // Also refuses the same action given twice; several pictures go after a single --add.
            if (!plan.action.empty()) return Usage("cover takes one of --add, --replace, --delete, --extract");
            plan.action = o;
            // Takes the values up to the next option and leaves `i` on the last of them, so the
            // loop's own step lands on that option.
            while (i + 1 < batch.options.size() && !IsOption(batch.options[i + 1]))
                values.push_back(batch.options[++i]);
        } else if (IsOption(o)) {
            return Usage("unknown cover action '" + o + "'");
        } else {
            return Usage("unexpected argument '" + o + "' for cover");
        }
    }
    if (batch.files.empty() && !batch.folders) return Usage("cover needs a file");
    const std::string& action = plan.action;
    if (action.empty()) return Usage("cover needs --add, --replace, --delete or --extract");
    if (action == "--extract") {
        if (values.size() != 1 || values[0].empty()) return Usage("--extract takes one directory");
        plan.folder = values[0];
    } else if (action == "--add") {
        if (values.empty()) return Usage("--add takes one or more pictures");
    } else if (action == "--replace") {
        if (values.size() != 2) return Usage("--replace takes N and one picture");
        if (int status = PictureNumber(action, values[0], &plan.index)) return status;
    } else {
        if (values.size() != 1) return Usage("--delete takes N");
        if (int status = PictureNumber(action, values[0], &plan.index)) return status;
    }

    if (action == "--add" || action == "--replace") {
        // For --replace the first value is the picture number, already parsed above, so the
        // pictures start at 1. One that cannot be read or is not recognised ends the command
        // before a file of the batch is opened.
        for (size_t i = action == "--add" ? 0 : 1; i < values.size(); ++i) {
            Bytes b;
            if (!ReadPicture(values[i], &b)) return 1;
            if (!plan.force && std::string(ImageType(b)) == "unknown") {
                Fail(values[i], "is not a JPEG, PNG, BMP or GIF image (by its bytes); --force "
                                "takes it all the same");
                return 1;
            }
            plan.pictures.push_back(std::move(b));
        }
    }
    if (action == "--extract" && !IsDirectory(plan.folder)) {
        std::string why;
        if (Exists(plan.folder)) {
            Fail(plan.folder, "is not a directory");
            return 1;
        }
        // A name ending in a separator says it is a folder to make; any other
        // name that does not exist is more likely a slip of the keyboard.
        char last = plan.folder.back();
        if (last != '/' && last != '\\') {
            Fail(plan.folder, "not a directory (write " + ShownName(plan.folder) +
                                  "/ to have it created)");
            return 1;
        }
        // A dry run gets this far without creating the folder. The extraction still works then,
        // because it only checks names in the folder and writes nothing.
        if (!plan.dryRun && !MakeFolders(plan.folder, &why)) {
            Fail(plan.folder, "the folder could not be created: " + why);
            return 1;
        }
    }
    bool several = batch.several;
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return CoverOne(file, plan, several); }, "",
        false);
}

void CoverHelp() { PrintText(kCoverHelp); }

}  // namespace velmor_cli
