#include "cli/output.h"

#include <cstdio>

#include "cli/files.h"

namespace velmor_cli {

namespace {

const char* StatusMeaning(unsigned status) {
    switch (status) {
        case 2: return "root atom already present";
        case 3: return "root atom not created";
        case 4: return "the movie header lacks a modification time";
        case 5: return "the movie header lacks a time scale";
        case 6: return "the movie header lacks a duration";
        case 7: return "the file could not be opened";
        case 8: return "a track summary could not be built";
        case 9: return "the file size is not available";
        case 11: return "the file has a second movie atom";
        case 12: return "the file has no movie atom";
        case 13: return "no track with the expected ID";
        case 15: return "replacing the source file failed";
        case 16: return "the file is open for reading only";
        case 18: return "a descriptor runs past its declared size";
        case 21: return "the file is damaged or not an MPEG-4 file";
        case 22: return "the file has no track (not an MPEG-4 audio file?)";
        default: return "the file could not be read";
    }
}

}  // namespace

void Fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "velmor: %s: %s\n", file.c_str(), what.c_str());
}

int Usage(const std::string& what) {
    std::fprintf(stderr, "velmor: %s (see velmor --help)\n", what.c_str());
    return 2;
}

std::string StatusText(unsigned status) {
    if (status <= 1) return StatusMeaning(status);
    return "status " + std::to_string(status) + ": " + StatusMeaning(status);
}

bool RefuseDirectory(const std::string& path) {
    if (!IsDirectory(path)) return false;
    Fail(path, "is a directory");
    return true;
}

void PrintBytes(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace velmor_cli
