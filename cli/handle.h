// A file opened through the library's exports, as the tool's commands open
// it: UTF-8 paths in, one failure line with the library's status out.
#ifndef VELMOR_CLI_HANDLE_H
#define VELMOR_CLI_HANDLE_H

#include <string>

#include "velmor.h"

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

// Closing a handle from WriteM4A saves it; false after the failure line.
bool Save(const std::string& file, Handle* h);

// Drops the changes of a handle opened for saving: it is never closed, since
// closing saves, and nothing reaches the file before CloseM4A. It stays
// referenced (a plain global, which no destructor clears) until the process
// ends; each command abandons one handle at most.
void Abandon(Handle* h);

}  // namespace velmor_cli

#endif
