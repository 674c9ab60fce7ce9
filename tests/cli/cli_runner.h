// Runs the command-line tool as a process for its tests, and reads what it
// prints: its standard output and error go to files in the scratch folder.
// The program is started directly (no shell), so arguments reach it as they
// are; on Windows they travel as UTF-16 on the command line.
#ifndef VELMOR_TESTS_CLI_CLI_RUNNER_H
#define VELMOR_TESTS_CLI_CLI_RUNNER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmor_cli_test {

typedef std::vector<uint8_t> Bytes;

struct RunResult {
    int status = -1;  // the exit status; -1 when it could not run or hung
    std::string out;
    std::string err;
};

// Runs the tool with `args` (UTF-8) and waits up to two minutes for it.
RunResult RunVelmor(const std::vector<std::string>& args);
// The same with `input` as its standard input (an empty one otherwise).
RunResult RunVelmor(const std::vector<std::string>& args, const std::string& input);

// Runs the tool with its standard error on a terminal (a pseudo-terminal
// whose output lands in `err`), standard output to a file. Not on Windows:
// there the result has status -1 and `err` says why.
RunResult RunVelmorOnTerminal(const std::vector<std::string>& args);

// Paths are UTF-8 here.
std::string ScratchFolder();  // a new, empty folder in the scratch folder
std::string Join(const std::string& folder, const std::string& name);
bool ReadBytes(const std::string& path, Bytes* bytes);
Bytes ReadBytes(const std::string& path);  // empty when unreadable
bool WriteBytes(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
bool MakeFolder(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> ListFolder(const std::string& path);

// A small JSON reader, enough to check what the tool prints: objects keep
// their keys in order, numbers keep their text.
struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    std::string text;  // the number as written, or the decoded string (UTF-8)
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    bool Has(const std::string& key) const;
    const Json& operator[](const std::string& key) const;  // kNull when absent
    const Json& operator[](size_t i) const { return items.at(i); }
    size_t size() const { return kind == kArray ? items.size() : members.size(); }
    double number() const;
    std::vector<std::string> Keys() const;
};

// Parses a whole JSON text (surrounding white space allowed); false with the
// position of the fault in `error` when it is not valid JSON.
bool ParseJson(const std::string& text, Json* out, std::string* error);

}  // namespace velmor_cli_test

#endif
