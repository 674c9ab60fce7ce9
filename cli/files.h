// Files and the command line, for the command-line tool. Paths are UTF-8
// inside the tool; on Windows they are converted to UTF-16 for every call
// into the system, so that names outside the ANSI code page work.
#ifndef VELMOR_CLI_FILES_H
#define VELMOR_CLI_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor_cli {

typedef std::vector<uint8_t> Bytes;

// The program's arguments after its name, UTF-8. On Windows they are taken
// from the UTF-16 command line, not from the ANSI `argv`.
std::vector<std::string> Arguments(int argc, char** argv);

// Puts standard output into binary mode, so that stored bytes (and "\n")
// reach it unchanged on Windows too.
void BinaryStdout();

std::FILE* OpenFile(const std::string& path, const char* mode);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
// Whether a regular (non-directory) file can be opened for reading.
bool IsReadableFile(const std::string& path);
bool RemoveFile(const std::string& path);
// Whether both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Whole-file helpers; false with errno-style text in `why` on failure.
bool ReadWholeFile(const std::string& path, Bytes* out, std::string* why);
bool WriteWholeFile(const std::string& path, const uint8_t* bytes, size_t length,
                    std::string* why);
bool CopyWholeFile(const std::string& from, const std::string& to, std::string* why);

}  // namespace velmor_cli

#endif
