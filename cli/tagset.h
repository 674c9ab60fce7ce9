// All tags of a file as one value: read from an open file, built from the
// JSON that `velmor info --json` prints, compared, and written so that a
// file ends up with exactly these tags (set --from-json, copy, and every
// --dry-run, which compares what a file has with what it would have).
#ifndef VELMOR_CLI_TAGSET_H
#define VELMOR_CLI_TAGSET_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/json.h"
#include "cli/tags.h"
#include "cli/tree.h"

namespace velmor_cli {

struct TagSet {
    std::vector<std::pair<uint8_t, std::string>> texts;  // by text code, present ones
    bool hasTrack = false, hasDisc = false;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    std::vector<std::pair<uint8_t, unsigned>> numbers;  // by number code, present ones
    Genre genre;
    std::vector<Item> freeform;  // by mean and name, with all their values
    // The items beyond the codes (sort names, IDs, ...), by type with all
    // their values. `withOthers`: `others` is all of them, so that a type
    // missing from it is to go; otherwise only the ones given are set.
    bool withOthers = false;
    std::vector<Item> others;
    // The stored values of the text codes' items (the first item of each
    // type), with their type indicators and second values: a text whose
    // first value they hold is written as these values, byte for byte.
    std::vector<Item> textItems;
    bool withPictures = false;  // whether `pictures` says anything
    std::vector<Picture> pictures;

    const std::string* Text(uint8_t code) const;
    const unsigned* Number(uint8_t code) const;
    const Item* FindFreeform(const std::string& mean, const std::string& name) const;
    const Item* FindOther(const std::string& type) const;
    // The stored values of the code's item when they are what the code's
    // text says (its first value is the text), or null.
    const Item* StoredText(uint8_t code) const;
    void SetText(uint8_t code, const std::string& text);  // "" removes
    void SetNumber(uint8_t code, unsigned value);           // the removal value removes
    // A text value, or "" to remove the item.
    void SetFreeform(const std::string& mean, const std::string& name, const std::string& text);
    void SetOther(const std::string& type, const std::string& text);
};

// The tags of an open file; the pictures' bytes when asked for.
TagSet ReadTagSet(const velmor::File& file, bool pictureData);

// The tags of an object in the form of `velmor info --json`: its "tags"
// (the derived names of numbers, like "genre-name", are skipped), its
// "freeform" items by mean and name with their "values", and, when it has
// them, the "items" beyond the codes with their values. "pictures" are not
// held by value there and are left out. False with the reason in `error`
// for anything else, and for a value that info shows only in part (bytes
// beyond the first 16).
bool TagSetFromJson(const JsonValue& object, TagSet* out, std::string* error);

// What changes from `from` to `to`, one line per item ("title: "a" -> "b"").
// Pictures are compared only when both sides hold them.
std::vector<std::string> Differences(const TagSet& from, const TagSet& to);

// Changes the open file, whose tags are `current`, so that it holds exactly
// `target` (its pictures too when `target` holds them); only the items that
// differ are touched. False with the item that failed in `failed`.
bool WriteTagSet(velmor::File& file, const TagSet& current, const TagSet& target, std::string* failed);

}  // namespace velmor_cli

#endif
