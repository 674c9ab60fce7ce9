// Numeric and flag tags (codes 0 to 11: track and disc numbers, flags,
// ratings, tempo, season and episode, media kind) and the genre (code 12),
// which is either the number of a gnre item or the text of a \xA9gen item.
#ifndef VELMOR_TAGS_NUMERIC_TAGS_H
#define VELMOR_TAGS_NUMERIC_TAGS_H

#include <cstdint>

#include "file/file.h"

namespace velmor {

const uint32_t kLastNumericCode = 11;
const uint32_t kGenreCode = 12;
const uint32_t kMediaKindCode = 10;
// The media kind that stands for none: setting it removes stik, and an
// absent stik reads as it.
const uint16_t kNoMediaKind = 99;

// Reads the item of `code`: `*value1` the number, flag or value, `*value2`
// the total (codes 0 and 1; untouched for the others). False when the code is
// not 0 to 11 or the payload is absent or of a length the item does not
// accept; an absent stik reads as 99 and true.
bool GetNumericTag(M4AFile& file, uint32_t code, uint16_t* value1, uint16_t* value2);

// Writes the item of `code`, whose data atom gets the indicator 21 (integer)
// unless it is trkn or disk (0 when new, else kept); the clearing value (0, both 0 for codes 0 and
// 1, 99 for stik) removes it, and clearing an absent item creates nothing.
// Codes 2 and 3 use the low 8 bits of value1. stik takes 0 to 255; a larger
// value gives false and changes nothing.
bool SetNumericTag(M4AFile& file, uint32_t code, uint16_t value1, uint16_t value2 = 0);

// On success either `*text` is null and `*value` the genre number, or `*text`
// is a new copy of the genre text (from Allocate, followed by one zero byte;
// the caller frees it) and `*value` its byte count. A gnre whose payload is
// not 2 bytes long gives false without looking at the text.
bool GetGenre(M4AFile& file, char** text, uint32_t* value);

// A nonzero number is stored in gnre and removes \xA9gen; number 0 removes
// gnre and stores the text (up to its first zero byte) as the one value of
// \xA9gen, indicator 1 (UTF-8), or removes \xA9gen when the text is empty or
// null.
bool SetGenre(M4AFile& file, const char* text, uint16_t number);

// Whether SetGenre(text, number) would store what the items hold now: a
// nonzero number that gnre holds with no \xA9gen data beside it, or (number
// 0) a text byte-identical to the first value of \xA9gen with no gnre data
// beside it. Further values of \xA9gen are not looked at.
bool GenreHolds(M4AFile& file, const char* text, uint16_t number);

}  // namespace velmor

#endif
