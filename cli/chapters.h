// The chapters of a file as the tool shows and takes them: the list of an
// open handle, the time form H:MM:SS.mmm, and the three forms of a chapter
// list that `velmor chapters --set` reads.
#ifndef VELMOR_CLI_CHAPTERS_H
#define VELMOR_CLI_CHAPTERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/file.h"

namespace velmor_cli {

// The chapters of an open handle and where they come from; empty when the
// file has none or they cannot be read.
std::vector<velmor::Chapter> ListChapters(const velmor::File& file, velmor::ChapterForms* forms);

// Ticks of `scale` as H:MM:SS.mmm (milliseconds rounded to nearest).
std::string ChapterTime(uint64_t ticks, uint32_t scale);
// The same time in seconds with three decimals ("15.000").
std::string ChapterSeconds(uint64_t ticks, uint32_t scale);

// One chapter as given: its start in milliseconds and its title.
struct ChapterEntry {
    uint64_t startMs = 0;
    std::string title;
};

// Reads a chapter list in any of its forms, told apart by their first
// bytes: the JSON that `info --json` prints (an object with "chapters", an
// array of such objects, or the array of chapters itself), ffmpeg's
// FFMETADATA (";FFMETADATA1" and [CHAPTER] sections), or lines of
// "H:MM:SS.mmm Title" (M:SS.mmm and SS.mmm too; empty lines and lines
// starting with '#' skipped). False with the reason in `error`: a line or
// field that does not parse, times out of order, an empty title or one
// that is not UTF-8.
bool ParseChapterList(const std::string& text, std::vector<ChapterEntry>* out,
                      std::string* error);

}  // namespace velmor_cli

#endif
