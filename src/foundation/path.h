// Dotted path names ("moov.trak[1].mdia"), time-scale conversion and the 1904
// clock.
#ifndef VELMOR_FOUNDATION_PATH_H
#define VELMOR_FOUNDATION_PATH_H

#include <cstdint>

namespace velmor {

// Does the first component of `pattern` match `name`? Case-insensitive over
// the shorter of the two; a leading "*" matches any name.
bool MatchComponent(const char* name, const char* pattern);
// Reads the bracketed index of the first component; false when none.
bool ParseIndex(const char* path, uint32_t* index);
// A new copy (caller frees with Free) of the text before the first "."; null
// for a null path.
char* FirstComponent(const char* path);
// The text after the first "."; null when there is none or it is empty.
const char* NextComponent(const char* path);
// How often 1 must be doubled to reach or pass x (0 for 0 and 1, at most 64).
unsigned Doublings(uint64_t x);
// Converts a count of 1/oldScale second units to 1/newScale units; raises the
// empty error for a zero oldScale.
uint64_t ConvertTimeScale(uint64_t value, uint32_t oldScale, uint32_t newScale);
void GetTimeOfDay(uint64_t* seconds, uint32_t* microseconds);
// Seconds since 1904-01-01 00:00 UTC.
uint64_t GetMp4Time();

const uint64_t kSeconds1904To1970 = 2082844800u;

}  // namespace velmor

#endif
