/*
 * Words the tool's messages and sends them, with stored bytes, to the printing functions of the
 * console. Names of files pass through ShownName first, so that one message stays on one line.
 * OpenFailureText builds on StatusText: it puts a reason drawn from the status and the file's
 * first atom before the library's own text.
 */
#include "cli/output.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/files.h"

namespace velmor_cli {

using velmor::Status;
using velmor::StatusMessage;

// Only prints; the caller still has to return its own failure.
void Fail(const std::string& file, const std::string& what) {
    PrintError("velmor: %s: %s\n", ShownName(file).c_str(), what.c_str());
}

void Note(const std::string& file, const std::string& what) {
    PrintError("velmor: %s: note: %s\n", ShownName(file).c_str(), what.c_str());
}

std::string ShownName(const std::string& file) {
    std::string out;
    // The named escapes come before the range test, which would otherwise catch them as \x0A and
    // the like. Bytes from 0x80 up pass unchanged, so names in UTF-8 stay readable; 0x1B becomes
    // \x1B.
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
        // Goes out by length and not through "%s", which would stop at a zero byte within the
        // line.
        PrintBytes(name + ": would change " + line);
        Print("\n");
    }
}

int Usage(const std::string& what) {
    PrintError("velmor: %s (see velmor --help)\n", what.c_str());
    return 2;
}

std::string StatusText(Status status) {
    // A failure for which the library recorded no code.
    if (status == Status::Ok) return "the file could not be read";
    if (status == Status::CheckOnly) return StatusMessage(status);
    return "status " + std::to_string(unsigned(status)) + ": " + StatusMessage(status);
}

// Picks the words by `status` and, where one status can have several causes, by what FirstAtomKind
// says of the file. NoMovie, for example, is "damaged: it has no movie atom" for kind 1, but "not
// an MPEG-4 file" for kind 2.
std::string OpenFailureText(const std::string& file, bool forWriting, Status status) {
    std::string what;
    // A file that did not open is not examined for its atoms; WhyNotOpened finds the reason below.
    int first = status == Status::OpenFailed ? 1 : FirstAtomKind(file);
    const char* notMp4 = first == 0 ? "empty or too short, not an MPEG-4 file" : "not an MPEG-4 file";
    // A file cut short is reported as that alone: the status then tells
    // only what the library missed in the part that is there, so its code is
    // given without its meaning.
    if (first == 3 && status != Status::OpenFailed && status != Status::NoSize &&
        status != Status::FragmentsFollow && status != Status::ReadOnlyMode) {
        return "damaged: cut short, an atom runs past the end of the file (status " +
               std::to_string(unsigned(status)) + ")";
    }
    switch (status) {
        case Status::OpenFailed: what = WhyNotOpened(file, forWriting); break;
        case Status::NoModificationTime:
        case Status::NoTimeScale:
        case Status::NoDuration:
        case Status::TrackFailed:
        case Status::SecondMovie:
        case Status::DescriptorOverrun: what = "damaged"; break;
        case Status::NoSize: what = "its size could not be read"; break;
        case Status::FragmentsFollow:
            what = "fragmented, with positions velmor cannot move, which velmor cannot save";
            break;
        case Status::NoMovie: what = first == 1 ? "damaged: it has no movie atom" : notMp4; break;
        case Status::NoSuchTrack: what = "no audio track is found by its own track ID"; break;
        case Status::ReadOnlyMode: what = "open for reading only"; break;
        case Status::ReadError: what = first == 1 ? "damaged" : notMp4; break;
        case Status::NoTrack:
            what = first == 1 ? "has no track, not an MPEG-4 audio file" : notMp4;
            break;
        case Status::MediaOutside:
            what = "damaged: its media lies outside its media atoms, which velmor does not save";
            break;
        // A status without a case of its own is still told apart by the number and message added
        // below.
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
