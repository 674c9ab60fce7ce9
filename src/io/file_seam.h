// The points at which a test may step into the file functions: every write,
// sync, rename, size change and identity check asks here before it happens,
// and folder syncs and shared blocks are reported here. The library's own
// definitions (file_seam.cpp) let everything through and keep no state; the
// tests link definitions of their own in its place (tests/support/
// file_faults.cpp), which stop, cut and count the operations.
#ifndef VELMOR_IO_FILE_SEAM_H
#define VELMOR_IO_FILE_SEAM_H

#include <cstddef>
#include <cstdint>

namespace velmor {
namespace platform {

struct File;

// Whether a test watches the writes: then the copies inside the system
// (CopyRange) decline, so that every byte passes through Write.
bool FaultHooksActive();
// How many of the n bytes about to be written at `offset` may go.
size_t HookWrite(File* f, uint64_t offset, const void* data, size_t n);
// The n bytes that a write delivered.
void HookWritten(size_t n);
// False makes the sync fail; *skip (false on entry) lets it through as done
// without asking the system.
bool HookSync(File* f, bool* skip);
bool HookRename();
bool HookSetSize(File* f, uint64_t size);
// Just before a check that a path still names the file that was opened.
bool HookIdentityCheck();
// Whether blocks may be shared (ShareRange) instead of copied through Write.
bool HookShare();
// Whether a file's name, attributes and removal may be set through its handle
// (Windows); false takes the ways by name that a system without those calls
// is left with.
bool HookHandleCalls();
// A folder sync done, `bytes` shared.
void HookFolderSynced();
void HookShared(uint64_t bytes);

}  // namespace platform
}  // namespace velmor

#endif
