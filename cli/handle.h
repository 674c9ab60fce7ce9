// A file opened through the library's exports, as the tool's commands open
// it: UTF-8 paths in, one failure line with the library's status out.
#ifndef VELMOR_CLI_HANDLE_H
#define VELMOR_CLI_HANDLE_H

#include <string>

#include "velmor.h"
#include "velmor/status.h"

namespace velmor_cli {

// A UTF-16 path as the library's functions take it.
const velmor_char_t* AsHostPath(const std::u16string& path);

struct Handle {
    void* handle = nullptr;
    velmor_info_t info;
    std::u16string wide;  // the path, which `info.path` points into
};

// ReadM4A or WriteM4A on the file; false after the failure line.
bool Open(const std::string& file, bool forWriting, Handle* h);

// Why the last Open failed: the library's status code (OpenFailed when the
// file did not open, also when the tool found why before asking the library) and the
// failure line's text.
struct OpenFailure {
    velmor::Status status = velmor::Status::Ok;
    std::string message;
};
const OpenFailure& LastOpenFailure();

// Closing a handle from WriteM4A saves it; false after the failure line.
bool Save(const std::string& file, Handle* h);

// Save, and then, when the file had its movie atom before the media and the
// save moved it behind them, optimizes the file while the save's lock is
// still held, so that it starts fast again, and says so on standard output;
// with `fastStart` false it only says that it did not. A refused
// optimization is a note on standard error: the change is in the file, and
// the result is true. False only when the change is not in the file.
bool SaveKeepingFastStart(const std::string& file, Handle* h, bool fastStart);

// Drops the changes of a handle opened for saving: it is never closed, since
// closing saves, and nothing reaches the file before CloseM4A. Every such
// handle stays referenced (from a list that no destructor clears) until the
// process ends, however many files a command works through.
void Abandon(Handle* h);

}  // namespace velmor_cli

#endif
