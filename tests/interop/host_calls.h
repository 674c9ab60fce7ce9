// Calls of the exports, as a host makes them, and ffmpeg's packet listings
// for the tests that check that a call leaves a file that plays the same.
#ifndef VELMOR_TESTS_INTEROP_HOST_CALLS_H
#define VELMOR_TESTS_INTEROP_HOST_CALLS_H

#include <string>
#include <vector>

#include "interop/tool_runner.h"
#include "support/host_library.h"

namespace velmor_interop {

// The exports of the shared library, loaded once as a host loads it; a
// library that does not load fails the test and ends the run.
const velmor_test::HostExports& Host();

// Opens the file (native path) with WriteM4A, sets the title and closes the
// handle with CloseM4A; false when any of the three fails, `why` telling
// which.
bool SaveTitle(const std::string& native, const std::string& title, std::string* why);

// OptimizeM4A on the file in place.
bool OptimizeInPlace(const std::string& native);
// WriteM4A, DeleteMeta, CloseM4A; false with the reason when a step failed.
bool RemoveTags(const std::string& native, std::string* why);

// The lines of a framemd5 listing that describe packets: its comments (the
// lines starting with '#': time bases, codecs, the tool's version) left out.
std::string PacketLines(const std::string& framemd5);

// Where two packet listings part: the first line that differs in each (or
// that one of them ends), with its number; empty when they are equal.
std::string PacketDifference(const std::string& expected, const std::string& actual);

// Whether a trak of the file refers to a chapter track (a "chap" reference
// in its tref). ffmpeg reads a chapter track's first sample only when its
// chunk lies behind the first chunk of the track that refers to it, so that
// an optimize, which orders the chunks by time, can give ffmpeg one packet
// more to read than the source did.
bool HasChapterTrack(const Bytes& file);

// Every packet line of `expected` that `actual` lacks (counting repeats),
// as a text naming the first; empty when none is missing.
std::string MissingPackets(const std::string& expected, const std::string& actual);

// The framemd5 packet lines of every file (names in `dir`), with up to
// `jobs` runs of ffmpeg at a time; an empty text for a file ffmpeg does not
// read, with its error in `why` (when given).
std::vector<std::string> PacketsOfAll(const ToolDir& dir, const std::vector<std::string>& names,
                                      int jobs, std::vector<std::string>* why = nullptr);

}  // namespace velmor_interop

#endif
