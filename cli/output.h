// Output of the command-line tool: the one line on standard error that every
// failure prints, the library's status codes in words, and stored bytes on
// standard output.
#ifndef VELMOR_CLI_OUTPUT_H
#define VELMOR_CLI_OUTPUT_H

#include <string>
#include <vector>

#include "velmor/status.h"

namespace velmor_cli {

// "velmor: FILE: WHAT" on standard error, the name as ShownName gives it.
void Fail(const std::string& file, const std::string& what);

// "velmor: FILE: note: WHAT" on standard error: something the user should
// know about a command that did what it was asked.
void Note(const std::string& file, const std::string& what);

// A file name for a line of output: control characters (a newline in a name
// would break "one line per failure") are escaped as \n, \t, \r and \xHH;
// every other byte is as it is.
std::string ShownName(const std::string& file);

// The lines of a dry run, "FILE: would change LINE" each, or "FILE: nothing
// would change", on standard output.
void PrintDifferences(const std::string& file, const std::vector<std::string>& lines);

// "velmor: WHAT (see velmor --help)" on standard error; returns 2, the exit
// status of a usage error.
int Usage(const std::string& what);

// The library's status code (velmor/status.h; the number ReadM4A or
// WriteM4A leaves in `channels`), as "status N: " and the library's
// message for it; Status::Ok, a failure without a code, as "the file could
// not be read".
std::string StatusText(velmor::Status status);

// The number in a record's `channels` (or a report's status) as a status.
inline velmor::Status StatusOf(unsigned code) { return static_cast<velmor::Status>(code); }

// Why ReadM4A (or, `forWriting`, WriteM4A) failed on `file` with `status`,
// in words: for Status::OpenFailed the tool looks at the file to tell what
// kept it from opening.
std::string OpenFailureText(const std::string& file, bool forWriting, velmor::Status status);

// True, after the failure line "is a directory", when `path` names a
// directory: it opens as a stream on some systems, but is never a file here.
bool RefuseDirectory(const std::string& path);

// Writes the bytes to standard output as they are.
void PrintBytes(const std::string& bytes);

}  // namespace velmor_cli

#endif
