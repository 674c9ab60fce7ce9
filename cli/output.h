// Output of the command-line tool: the one line on standard error that every
// failure prints, the library's status codes in words, and stored bytes on
// standard output.
#ifndef VELMOR_CLI_OUTPUT_H
#define VELMOR_CLI_OUTPUT_H

#include <string>

namespace velmor_cli {

// "velmor: FILE: WHAT" on standard error.
void Fail(const std::string& file, const std::string& what);

// "velmor: WHAT (see velmor --help)" on standard error; returns 2, the exit
// status of a usage error.
int Usage(const std::string& what);

// A status code that ReadM4A or WriteM4A leaves in `channels`, as
// "status N: what it means".
std::string StatusText(unsigned status);

// True, after the failure line "is a directory", when `path` names a
// directory: it opens as a stream on some systems, but is never a file here.
bool RefuseDirectory(const std::string& path);

// Writes the bytes to standard output as they are.
void PrintBytes(const std::string& bytes);

}  // namespace velmor_cli

#endif
