// Runs the tools of the field (ffmpeg, mutagen through /usr/bin/python3) from
// the tests, on files in a folder that both the library and the tools reach.
// The Windows build runs under Wine, whose programs can start the machine's
// own programs but not wait for them: there the runner waits for a file that
// the script writes when it is done.
#ifndef VELMOR_TESTS_INTEROP_TOOL_RUNNER_H
#define VELMOR_TESTS_INTEROP_TOOL_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmor_interop {

typedef std::vector<uint8_t> Bytes;

// A temporary folder, removed with its contents at destruction.
class ToolDir {
public:
    ToolDir();
    ~ToolDir();
    ToolDir(const ToolDir&) = delete;
    ToolDir& operator=(const ToolDir&) = delete;

    // False when no folder could be made or the tools' shell is not there.
    bool ok() const { return ok_; }
    // The path of a file in the folder as this program opens it (and hands
    // it to the library), UTF-8.
    std::string Native(const std::string& name) const;
    // The same file as the tools see it.
    std::string Unix(const std::string& name) const;

private:
    bool ok_ = false;
    std::string native_;
    std::string unix_;
};

// Runs `script` with /bin/sh in the folder (PATH set to /usr/bin:/bin).
// Its standard output goes to `out`, its standard error to `err` (either may
// be null). Returns the exit status, or -1 when the script could not be
// started or did not finish within `timeoutSeconds`.
int RunShell(const ToolDir& dir, const std::string& script, std::string* out = nullptr,
             std::string* err = nullptr, int timeoutSeconds = 240);

// A shell word that stands for `text` exactly.
std::string Quote(const std::string& text);

// Whether /usr/bin/ffmpeg, and /usr/bin/python3 with mutagen, can be run
// from here (looked up once per program).
bool HaveFfmpeg();
bool HaveMutagen();

// The files under a folder (native path), as paths relative to it with "/"
// between the parts, sorted.
std::vector<std::string> ListFiles(const std::string& folder);

// File helpers on native paths.
Bytes ReadAll(const std::string& path);
bool WriteAll(const std::string& path, const Bytes& bytes);
bool CopyAll(const std::string& from, const std::string& to);
std::u16string ToUtf16(const std::string& utf8);

// The packets of every stream as `ffmpeg -i FILE -map 0 -c copy -f framemd5 -`
// prints them; empty when ffmpeg failed (then `why` tells).
std::string FrameMd5(const ToolDir& dir, const std::string& name, std::string* why = nullptr);

// FrameMd5 of several files with one start of the shell.
std::vector<std::string> FrameMd5All(const ToolDir& dir, const std::vector<std::string>& names,
                                     std::vector<std::string>* why = nullptr);

// The items that mutagen reads from each file, one line per value:
// "<key as hex> <position> <kind> <value>"; then, from mutagen's atom reader,
// one line per child of each ilst item: "atom <item type as hex> <position>
// data <type indicator> <payload hex>" (or "mean"/"name" and the bytes). The
// lines are sorted. A file that mutagen cannot read gives a single line
// "error <exception name>".
std::vector<std::vector<std::string>> MutagenItems(const ToolDir& dir,
                                                   const std::vector<std::string>& names);

// The hexadecimal form used in those lines.
std::string HexOf(const std::string& bytes);

}  // namespace velmor_interop

#endif
