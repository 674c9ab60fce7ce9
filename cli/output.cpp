#include "cli/output.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/files.h"

namespace velmor_cli {

namespace {

const char* StatusMeaning(unsigned status) {
    switch (status) {
        case 1: return "only checked that the file opens for saving";
        case 2: return "root atom already present";
        case 3: return "root atom not created";
        case 4: return "the movie header lacks a modification time";
        case 5: return "the movie header lacks a time scale";
        case 6: return "the movie header lacks a duration";
        case 7: return "the file could not be opened";
        case 8: return "a track summary could not be built";
        case 9: return "the file size is not available";
        case 10: return "saving would move the movie atom behind movie fragments";
        case 11: return "the file has a second movie atom";
        case 12: return "the file has no movie atom";
        case 13: return "no track with the expected ID";
        case 15: return "replacing the source file failed";
        case 16: return "the file is open for reading only";
        case 18: return "a descriptor runs past its declared size";
        case 21: return "a fault found while reading the file";
        case 22: return "the file has no track (not an MPEG-4 audio file?)";
        case 23: return "the media reaches outside its media atoms";
        default: return "the file could not be read";
    }
}

}  // namespace

void Fail(const std::string& file, const std::string& what) {
    PrintError("velmor: %s: %s\n", ShownName(file).c_str(), what.c_str());
}

void Note(const std::string& file, const std::string& what) {
    PrintError("velmor: %s: note: %s\n", ShownName(file).c_str(), what.c_str());
}

std::string ShownName(const std::string& file) {
    std::string out;
    for (char ch : file) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", unsigned(c));
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

void PrintDifferences(const std::string& file, const std::vector<std::string>& lines) {
    std::string name = ShownName(file);
    if (lines.empty()) Print("%s: nothing would change\n", name.c_str());
    for (const std::string& line : lines) {
        PrintBytes(name + ": would change " + line);
        Print("\n");
    }
}

int Usage(const std::string& what) {
    PrintError("velmor: %s (see velmor --help)\n", what.c_str());
    return 2;
}

std::string StatusText(unsigned status) {
    if (status <= 1) return StatusMeaning(status);
    return "status " + std::to_string(status) + ": " + StatusMeaning(status);
}

std::string OpenFailureText(const std::string& file, bool forWriting, unsigned status) {
    std::string what;
    int first = status == 7 ? 1 : FirstAtomKind(file);
    const char* notMp4 = first == 0 ? "empty or too short, not an MPEG-4 file" : "not an MPEG-4 file";
    // A file cut short is reported as that alone: the status then tells
    // only what the library missed in the part that is there, so its code is
    // given without its meaning.
    if (first == 3 && status != 7 && status != 9 && status != 10 && status != 16) {
        return "damaged: cut short, an atom runs past the end of the file (status " +
               std::to_string(status) + ")";
    }
    switch (status) {
        case 7: what = WhyNotOpened(file, forWriting); break;
        case 4: case 5: case 6: case 8: case 11: case 18: what = "damaged"; break;
        case 9: what = "its size could not be read"; break;
        case 10:
            what = "fragmented (movie fragments follow the movie atom), which velmor cannot save";
            break;
        case 12: what = first == 1 ? "damaged: it has no movie atom" : notMp4; break;
        case 13: what = "no audio track is found by its own track ID"; break;
        case 16: what = "open for reading only"; break;
        case 21: what = first == 1 ? "damaged" : notMp4; break;
        case 22: what = first == 1 ? "has no track, not an MPEG-4 audio file" : notMp4; break;
        case 23: what = "damaged: its media lies outside its media atoms, which velmor does not save"; break;
        default: what = "the file could not be read"; break;
    }
    return what + " (" + StatusText(status) + ")";
}

bool RefuseDirectory(const std::string& path) {
    if (!IsDirectory(path)) return false;
    Fail(path, "is a directory");
    return true;
}

void PrintBytes(const std::string& bytes) {
    PrintRaw(bytes.data(), bytes.size());
}

}  // namespace velmor_cli
