// The file functions' seam as the library ships it: every operation goes
// ahead and nothing is recorded. A test program links its own definitions
// of these functions, which the linker then takes instead of this file.
#include "io/file_seam.h"

namespace velmor {
namespace platform {

bool FaultHooksActive() { return false; }
size_t HookWrite(File*, uint64_t, const void*, size_t n) { return n; }
void HookWritten(size_t) {}
bool HookSync(File*, bool* skip) {
    *skip = false;
    return true;
}
bool HookRename() { return true; }
bool HookSetSize(File*, uint64_t) { return true; }
bool HookIdentityCheck() { return true; }
bool HookShare() { return true; }
bool HookHandleCalls() { return true; }
void HookFolderSynced() {}
void HookShared(uint64_t) {}

}  // namespace platform
}  // namespace velmor
