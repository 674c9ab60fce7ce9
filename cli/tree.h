// The parts of the command-line tool that need more than the twelve
// exports, all through the library's C++ interface: the atom tree listing,
// the names of freeform items, every item of the item list with all its
// values, the audio track's own timing and sample entry, and the changes to
// items that the exports cannot make (made on the open handle, so that the
// one CloseM4A saves them). The `tree` command, which prints the listing, is
// declared in cli/commands.h.
#ifndef VELMOR_CLI_TREE_H
#define VELMOR_CLI_TREE_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmor_cli {

// Prints every atom of the file (UTF-8 path) with its offset, size and path;
// with `fields` every property by its path and value. False with a message
// when the file cannot be read or holds no atom at all.
bool PrintTree(const std::string& file, bool fields, bool json, std::string* error);

// The names of the freeform items of moov.udta.meta.ilst in the order in
// which the library searches them by name, repeats included; empty names
// are left out. The search, and so the list, ends at the first `----` item
// without a `name` child.
std::vector<std::string> FreeformNames(const std::u16string& path);

// One value of an item: a data atom's type indicator (the 24 bits behind its
// version byte) and its payload.
struct ItemValue {
    uint32_t indicator = 0;
    std::string bytes;
};

// One child of moov.udta.meta.ilst, in file order.
struct Item {
    std::string type;  // the four bytes as stored
    bool freeform = false;
    std::string mean;  // freeform items only
    std::string name;
    bool hasName = false;  // a name atom is there (it may be empty)
    std::vector<ItemValue> values;  // its data atoms, in order
    // QuickTime keyed metadata (a keys atom beside the item list): the name
    // of the key whose index the type holds, e.g. "com.apple.quicktime.title".
    std::string key;
    // The text code whose standard QuickTime key that is (13 for
    // "com.apple.quicktime.title" or "title"), 0 for any other: its value is
    // the code's, shown under the code's name.
    uint8_t keyCode = 0;
    // The payload holds bytes that form no atom, or a data atom too short
    // for its fields; the values before them are listed.
    bool damaged = false;
};

// Every item of the open handle's item list (only the freeform items "----"
// when `freeformOnly`); empty without one (or when its atoms cannot be read).
std::vector<Item> ListItems(void* handle, bool freeformOnly = false);

// The audio track as its own atoms tell it.
struct TrackDetails {
    bool found = false;
    std::string entry;     // the type of the first sample entry
    uint32_t timeScale = 0;  // ticks per second of the media header
    uint64_t duration = 0;   // in those ticks
    // The ticks its edit list presents (the duration without one), and the
    // encoder delay and padding that the edit list leaves out.
    bool edited = false;
    uint64_t presented = 0;
    uint64_t delay = 0;
    uint64_t padding = 0;
    unsigned objectTypeId = 0;  // of the entry's esds, 0 without one
    // The audio object type of the decoder configuration, with the explicit
    // SBR and PS signalling resolved: 5 HE-AAC, 29 HE-AAC v2.
    unsigned audioObjectType = 0;
};

// `trackPosition` from 1, as the library's summary counts it.
TrackDetails GetTrackDetails(void* handle, unsigned trackPosition);

// Replaces the values of the first item of `type` (four bytes, not ----)
// with `values`, or appends a new item; no values removes every item of
// that type. False with the reason in `error` when the item list cannot be
// changed (an atom on the way kept as raw bytes).
bool WriteItem(void* handle, const std::string& type, const std::vector<ItemValue>& values,
               std::string* error);

// The same for the freeform item with exactly this mean and name.
bool WriteFreeform(void* handle, const std::string& mean, const std::string& name,
                   const std::vector<ItemValue>& values, std::string* error);

}  // namespace velmor_cli

#endif
