// What the tests of saving and optimizing against other programs share: the
// names in a folder, renames and rewrites done behind the library's back, a
// file that optimizing has work to do, and an optimize run on a fresh file
// object with its outcome.
#ifndef VELMOR_TESTS_SUPPORT_FILE_CHECKS_H
#define VELMOR_TESTS_SUPPORT_FILE_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/mp4_builder.h"

namespace velmor {
namespace test {

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> Listing(const std::string& dir);

// Renames `from` over `to` (replacing it) as another program would.
bool RenameOver(const std::string& from, const std::string& to);

// Writes bytes over the file at `offset` and sets its modification time back
// to what it was, to the system's full precision: size and time say nothing
// of the change, only the bytes do.
bool RewriteKeepingTime(const std::string& path, uint64_t offset, const Bytes& bytes);

// A file with its movie after the media: optimizing has work to do.
Bytes Unoptimized();

struct OptimizeOutcome {
    bool result;
    uint16_t status;
    bool sourceChanged;
};

// Optimize on a new file object, as the export runs it, keeping its status:
// through a temporary of its own, or into `second` when given.
OptimizeOutcome RunOptimize(const std::string& path, const std::string* second = nullptr);

}  // namespace test
}  // namespace velmor

#endif
