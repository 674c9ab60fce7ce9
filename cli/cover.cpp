// velmor cover: adds, replaces, deletes and extracts the pictures.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

// Reads one picture file whole and refuses what SetCustom could not take as a picture. Every false
// comes after a failure line, so the caller only has to return.
bool ReadPicture(const std::string& path, Bytes* out) {
    std::string why;
    if (!ReadWholeFile(path, out, &why)) {
        Fail(path, "not a readable picture file: " + why);
        return false;
    }
    // Length 0 is how --delete asks SetCustom to remove a picture, so an empty file must not get
    // that far as the new content of one.
    if (out->empty()) {
        Fail(path, "the picture file is empty");
        return false;
    }
    // Sizes are handed to SetCustom as uint32_t. The bound lies 15 below the largest such value,
    // so the casts in CoverCommand cannot cut a length.
    if (out->size() > 0xFFFFFFF0u) {
        Fail(path, "the picture file is too large");
        return false;
    }
    return true;
}

// Picture N, from 1 to 255 (positions pass through the library as 8 bits);
// 0, or 2 after the usage line.
int PictureNumber(const std::string& action, const std::string& text, unsigned* index) {
    // The upper bound is left to ParseUnsigned; 0 is a number within it and needs its own test,
    // because the callers subtract 1 to get the library's position.
    if (ParseUnsigned(text, 255, index) && *index != 0) return 0;
    return Usage(action + " takes a picture number from 1 to 255, not '" + text + "'");
}

// Writes picture 1 as cover-1 and so on, replacing files of the same name. The first failed write
// ends the run with status 1, and the pictures written before it stay. A file without pictures
// prints nothing and succeeds.
int ExtractPictures(const std::string& file, const std::string& dir) {
    if (!IsDirectory(dir)) {
        Fail(dir, "not a directory");
        return 1;
    }
    Handle h;
    if (!Open(file, false, &h)) return 1;
    // The bytes themselves are needed here, while velmor info passes false and uses only the size
    // and type. They are held in `pictures`, so the handle can be closed before the writing
    // starts.
    std::vector<Picture> pictures = GetPictures(h.handle, true);
    CloseM4A(h.handle);
    std::string base = dir;
    // A separator is added only when DIR lacks one: `art` and `art/` both give art/cover-1.jpg.
    // Windows accepts the forward slash as well.
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
    for (size_t p = 0; p < pictures.size(); ++p) {
        std::string out =
            base + "cover-" + std::to_string(p + 1) + "." + ImageExtension(pictures[p].type);
        std::string why;
        if (!WriteWholeFile(out, pictures[p].data.data(), pictures[p].data.size(), &why)) {
            Fail(out, "could not write the picture: " + why);
            return 1;
        }
        PrintBytes(out);
        std::printf("\n");
    }
    return 0;
}

const char* kCoverHelp =
    "usage: velmor cover FILE --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "\n"
    "  --add PIC...     appends the pictures (any image file; its bytes are stored)\n"
    "  --replace N PIC  replaces picture N\n"
    "  --delete N       removes picture N\n"
    "  --extract DIR    writes every picture to DIR as cover-N.jpg/.png/.gif/.bmp\n"
    "                   (.bin when the type is not recognised) and prints the paths\n"
    "Pictures are numbered from 1, as 'velmor info' lists them. The file is saved\n"
    "once, and left unchanged when anything fails.\n";

}  // namespace

// Works in three stages: check the arguments, read all new pictures, and only then open FILE for
// writing. A bad argument or an unreadable picture therefore ends the command before the file is
// opened. From there on every failure abandons the handle, and one Save at the end writes all
// changes together.
int CoverCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> options;
    if (int status = FileAndOptions("cover", args, &file, &options)) return status;
    if (options.empty()) return Usage("cover needs --add, --replace, --delete or --extract");
    // A reference into `options`, which must not change while `action` is in use.
    const std::string& action = options[0];
    unsigned index = 0;
    if (action == "--extract") {
        if (options.size() != 2) return Usage("--extract takes one directory");
        return ExtractPictures(file, options[1]);
    } else if (action == "--add") {
        if (options.size() < 2) return Usage("--add takes one or more pictures");
    } else if (action == "--replace") {
        if (options.size() != 3) return Usage("--replace takes N and one picture");
        if (int status = PictureNumber(action, options[1], &index)) return status;
    } else if (action == "--delete") {
        if (options.size() != 2) return Usage("--delete takes N");
        if (int status = PictureNumber(action, options[1], &index)) return status;
    } else {
        return Usage("unknown cover action '" + action + "'");
    }

    std::vector<Bytes> pictures;
    // Where the picture paths start: `--add a b` has them from options[1], `--replace 2 a` has N
    // in between and the path in options[2].
    size_t first = action == "--add" ? 1 : 2;
    if (action != "--delete")
        for (size_t i = first; i < options.size(); ++i) {
            Bytes b;
            if (!ReadPicture(options[i], &b)) return 1;
            pictures.push_back(std::move(b));
        }

    Handle h;
    if (!Open(file, true, &h)) return 1;
    // Besides checking limits, this count is the position of the next appended picture, since the
    // library counts positions from 0.
    uint16_t count = 0;
    GetCoverArtCount(h.handle, &count);
    bool ok = true;
    if (action == "--add") {
        // Picture positions pass through the library as 8 bits.
        if (count + pictures.size() > 255) {
            // With 250 pictures in the file, 5 more are accepted and 6 are refused, before the
            // first of them is added. Abandoning is needed on each of these exits because closing
            // would save.
            Abandon(&h);
            Fail(file, "a file holds at most 255 pictures; the file was left unchanged");
            return 1;
        }
        for (const Bytes& b : pictures) {
            // Each picture goes to the position just past the last one: with 2 in the file, the
            // new ones take positions 2, 3 and so on, in the order given.
            ok = SetCustom(h.handle, "cover", count, uint32_t(b.size()), b.data());
            if (!ok) break;
            ++count;
        }
    } else {
        // `index` is at least 1 here, so `index - 1` below cannot wrap. A file with 3 pictures
        // accepts 1 to 3, which become positions 0 to 2; a file with none refuses every number.
        if (index > count) {
            Abandon(&h);
            Fail(file, "there is no picture " + std::to_string(index) + " (the file has " +
                           std::to_string(count) + "); the file was left unchanged");
            return 1;
        }
        if (action == "--replace")
            ok = SetCustom(h.handle, "cover", index - 1, uint32_t(pictures[0].size()),
                           pictures[0].data());
        else
            ok = SetCustom(h.handle, "cover", index - 1, 0, nullptr);
    }
    // Reached by all three actions. If the third of five added pictures fails, the two before it
    // are dropped too, so the file never gets a part of the request.
    if (!ok) {
        Abandon(&h);
        Fail(file, "could not change the pictures; the file was left unchanged");
        return 1;
    }
    return Save(file, &h) ? 0 : 1;
}

void CoverHelp() { std::fputs(kCoverHelp, stdout); }

}  // namespace velmor_cli
