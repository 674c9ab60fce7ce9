// Reading the tags of an open file through the library's exports, in the
// forms that the commands show and compare.
#ifndef VELMOR_CLI_TAGS_H
#define VELMOR_CLI_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/files.h"

namespace velmor_cli {

// A text item; false when it is absent.
bool GetText(void* handle, uint8_t code, std::string* out);

// A number, flag or N/TOTAL pair. Absent numbers read as 0 (99 for the media
// kind), which is also what removes them: false when the number reads as
// that value, so that it is not shown.
bool GetNumber(void* handle, uint8_t code, unsigned* value, unsigned* total);

struct Genre {
    bool present = false;
    bool isNumber = false;
    unsigned number = 0;
    std::string text;
};

Genre GetGenre(void* handle);

struct Picture {
    uint32_t size = 0;
    const char* type = "unknown";  // sniffed from the bytes: JPEG, PNG, GIF, BMP
    Bytes data;                     // only when asked for
};

std::vector<Picture> GetPictures(void* handle, bool withData);

// The file name extension for a picture's type: jpg, png, gif, bmp or bin.
const char* ImageExtension(const char* type);

// The library finds a freeform item by the first stored name that begins
// with the requested name. The index of the item a request reaches among
// `names` (in search order), or -1 when none.
int FreeformTarget(const std::vector<std::string>& names, const std::string& request);

struct Freeform {
    std::string name;
    bool reachable = false;  // false: an earlier item's longer name hides it
    std::string hiddenBy;
    std::string value;
};

// Each freeform name of the file (at `path`) once, in the library's search
// order, with its value or the item that hides it.
std::vector<Freeform> GetFreeform(void* handle, const std::u16string& path);

}  // namespace velmor_cli

#endif
