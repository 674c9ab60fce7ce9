// The parts of the command-line tool that look at the atom objects of the
// core directly: the atom tree listing and the names of freeform items. The
// `tree` command, which prints the listing, is declared in cli/commands.h.
#ifndef VELMOR_CLI_TREE_H
#define VELMOR_CLI_TREE_H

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

}  // namespace velmor_cli

#endif
