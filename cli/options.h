// The command line of the tool: the shapes its commands' arguments take and
// the numbers in them. Every function here that can refuse its arguments
// prints the usage line and returns 2 (0 when they are fine), so that usage
// errors are found before any file is opened.
#ifndef VELMOR_CLI_OPTIONS_H
#define VELMOR_CLI_OPTIONS_H

#include <string>
#include <vector>

namespace velmor_cli {

// --help or -h, which every command answers with its help.
bool IsHelp(const std::string& arg);

// Whether the argument begins with "--".
bool IsOption(const std::string& arg);

// A whole number in decimal digits (leading zeros allowed), from 0 to
// `maximum`, which is below a billion.
bool ParseUnsigned(const std::string& text, unsigned maximum, unsigned* out);

// FILE... mixed with flags (info, tree): each argument that is one of
// `known` sets that flag, any other option is refused, the rest are files.
int FilesAndFlags(const std::vector<std::string>& args, const std::vector<const char*>& known,
                  std::vector<std::string>* files, std::vector<bool>* flags);

}  // namespace velmor_cli

#endif
