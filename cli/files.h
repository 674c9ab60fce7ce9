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
// Creates a file for writing where no file or link has the name yet.
std::FILE* CreateNewFile(const std::string& path);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
// Whether a regular (non-directory) file can be opened for reading.
bool IsReadableFile(const std::string& path);
bool RemoveFile(const std::string& path);
// Whether both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Why a file that the library could not open did not open, in words: "no
// such file", "is a directory", "permission denied", "the file is
// read-only" (for writing), ...
std::string WhyNotOpened(const std::string& path, bool forWriting);

// What the first bytes say: 0 the file is shorter than an atom header, 1 it
// begins with an atom of a type that MPEG-4 files begin with, 2 it does not,
// 3 it begins like an MPEG-4 file but a top-level atom runs past its end.
int FirstAtomKind(const std::string& path);

// The folder of a path ("." for a bare name), and whether new files can be
// made in a folder or an existing file written.
std::string FolderOf(const std::string& path);
bool IsWritableFolder(const std::string& folder);
bool IsWritableFile(const std::string& path);

// Creates the folder and the folders above it that are missing; false with
// errno-style text in `why`.
bool MakeFolders(const std::string& path, std::string* why);

// Whether the file's top-level movie atom comes before its first media data
// atom, read from the atom headers.
bool MovieAtomFirst(const std::string& path);

// The whole file; false with errno-style text in `why` on failure.
bool ReadWholeFile(const std::string& path, Bytes* out, std::string* why);
// Writes a new file at `path` that never follows a link there: without
// `replace`, created only when nothing (no file, no link) has the name;
// with `replace`, written to a new file beside it and renamed over the
// name, so that a link there is replaced, never written through. False with
// errno-style text in `why` ("exists" when the name is taken and not
// `replace`).
bool WriteNewFile(const std::string& path, const uint8_t* bytes, size_t length, bool replace,
                  std::string* why);
// All of standard input, read in binary mode.
bool ReadStandardInput(Bytes* out, std::string* why);
// Copies `from` to a new file `to`, created where no file or link has that
// name (else it fails and touches nothing there); a failed copy is removed.
bool CopyWholeFile(const std::string& from, const std::string& to, std::string* why);

}  // namespace velmor_cli

#endif
