// The parts of the command-line tool that read atoms and whole items
// through the library's C++ interface: the atom tree listing, every item of
// the item list with all its
// values, the audio track's own timing and sample entry, and the changes to
// whole items. The `tree` command, which prints the listing, is
// declared in cli/commands.h.
#ifndef VELMOR_CLI_TREE_H
#define VELMOR_CLI_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/file.h"

namespace velmor_cli {

// Prints every atom of the file (UTF-8 path) with its offset, size and path;
// with `fields` every property by its path and value. False with a message
// when the file cannot be read or holds no atom at all.
bool PrintTree(const std::string& file, bool fields, bool json, std::string* error);

// One value of an item and one child of moov.udta.meta.ilst, as the
// library's C++ interface gives them (velmor/file.h).
using ItemValue = velmor::Value;
using Item = velmor::Item;

// Every item of the file's item list (only the freeform items "----" when
// `freeformOnly`); empty without one. A list that cannot be read throws the
// library's velmor::Error.
std::vector<Item> ListItems(const velmor::File& file, bool freeformOnly = false);

// The audio track as its own atoms tell it (the library's view of a track:
// its time scale, media duration, codec and edit list); without a track, the
// codec is that of no sample entry.
struct TrackDetails : velmor::Track {
    bool found = false;
};

// `trackPosition` from 1, as the library's summary counts it.
TrackDetails GetTrackDetails(const velmor::File& file, unsigned trackPosition);

// Replaces the values of the first item of `type` (four bytes, not ----)
// with `values`, or appends a new item; no values removes every item of
// that type. False with the reason in `error` when the item list cannot be
// changed (an atom on the way kept as raw bytes).
bool WriteItem(velmor::File& file, const std::string& type, const std::vector<ItemValue>& values,
               std::string* error);

// The same for the freeform item with exactly this mean and name.
bool WriteFreeform(velmor::File& file, const std::string& mean, const std::string& name,
                   const std::vector<ItemValue>& values, std::string* error);

}  // namespace velmor_cli

#endif
