// The C++ views of a handle of velmor.h: a host that opened a file with
// ReadM4A or WriteM4A reads every item and track of it, and changes items
// the predefined codes do not reach, on that same handle, so that the one
// CloseM4A saves everything. The rule of velmor.h holds: the host
// serialises these calls with every other call into the library. Failures
// throw velmor::Error; a handle that is not live (null, never issued,
// released by CloseM4A or discarded by a save that found its file changed)
// throws Status::ReadError and is never read.
#ifndef VELMOR_HANDLE_API_H
#define VELMOR_HANDLE_API_H

#include <vector>

#include "velmor/file.h"

namespace velmor {

// Every item of the handle's item list, in file order.
std::vector<Item> HandleItems(void* handle);
// Every track, in the order of the trak atoms.
std::vector<Track> HandleTracks(void* handle);
// As File::Chapters.
std::vector<Chapter> HandleChapters(void* handle, ChapterForms* forms = nullptr);
// As File::SetChapters, for a handle from WriteM4A.
bool HandleSetChapters(void* handle, const std::vector<Chapter>& chapters);
// As File::SetItem, for a handle from WriteM4A (Status::ReadOnlyMode for one
// from ReadM4A).
void HandleSetItem(void* handle, const Item& item);

}  // namespace velmor

#endif
