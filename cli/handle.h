// A file opened through the library's C++ interface, as the tool's commands
// open it: UTF-8 paths in, one failure line with the library's status out.
#ifndef VELMOR_CLI_HANDLE_H
#define VELMOR_CLI_HANDLE_H

#include <memory>
#include <string>

#include "velmor/file.h"
#include "velmor/status.h"

namespace velmor_cli {

struct Handle {
    std::unique_ptr<velmor::File> file;
    velmor::Summary summary;  // read when the file opened
};

// Opens the file for reading or for saving; false after the failure line.
bool Open(const std::string& file, bool forWriting, Handle* h);

// Why the last Open failed: the library's status code (OpenFailed when the
// file did not open, also when the tool found why before asking the library) and the
// failure line's text.
struct OpenFailure {
    velmor::Status status = velmor::Status::Ok;
    std::string message;
};
OpenFailure LastOpenFailure();

// Saves a file opened for saving, and then, when the file had its movie atom
// before the media and the save moved it behind them, optimizes the file
// while the save's lock is still held, so that it starts fast again, and
// says so on standard output; with `fastStart` false it only says that it
// did not. A refused optimization is a note on standard error: the change
// is in the file, and the result is true. False, after the failure line,
// only when the change is not in the file.
bool SaveKeepingFastStart(const std::string& file, Handle* h, bool fastStart);

// Runs a change or a lookup on an open file: what the library throws
// (velmor::Error) becomes false, as the exports' false results did.
template <typename Work>
bool Tried(Work&& work) {
    try {
        return work();
    } catch (const velmor::Error&) {
        return false;
    }
}

// Drops the changes of a file opened for saving: nothing reaches the file
// before it is saved.
void Abandon(Handle* h);

}  // namespace velmor_cli

#endif
