// What the parts of the C++ interface share: the item list of a file object
// read and changed in place, the conversion of paths, and the error that
// carries a status code.
#ifndef VELMOR_INTERFACE_API_INTERNAL_H
#define VELMOR_INTERFACE_API_INTERNAL_H

#include <functional>
#include <string>
#include <vector>

#include "io/file.h"
#include "velmor/file.h"

namespace velmor {

class M4AFile;

namespace api {

// The UTF-8 path as the system functions take it; throws Status::OpenFailed
// for a path that is not UTF-8.
std::basic_string<PathChar> SystemPath(const std::string& utf8);

[[noreturn]] void Fail(Status status, const std::string& message);

using ItemVisitor = std::function<bool(const ItemView&)>;

// Every item of the file's item list to `visit`, in file order, until it
// returns false.
void VisitItems(M4AFile* file, const ItemVisitor& visit);

// Every item of the file's item list, in file order; empty without one.
std::vector<Item> ReadItems(M4AFile* file);

// Replaces the first item of the item's identity, appends it, or (without
// values) removes every item of that identity.
void WriteItem(M4AFile* file, const Item& item);

// The file's chapters (File::Chapters); raises the library's own errors.
std::vector<Chapter> ReadChapters(M4AFile* file, ChapterForms* forms);
// File::SetChapters on the file object (opened for saving).
bool WriteChapters(M4AFile* file, const std::vector<Chapter>& chapters);

}  // namespace api
}  // namespace velmor

#endif
