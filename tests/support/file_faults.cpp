// The test programs' definitions of the file functions' seam: every write,
// sync, rename and size change passes through here, where a test can stop or
// cut it and record it. Nothing is installed unless a test does so, and then
// each costs one comparison. The counters are atomic, since tests run files
// on several threads at once; the observer and the write budget are set by
// tests that run on one.
#include "support/file_faults.h"

#include <atomic>

namespace velmor {
namespace platform {

namespace {

// Bytes that Write may still deliver before it fails; negative means no limit.
long long g_writeBudget = -1;
FaultObserver* g_observer = nullptr;
std::atomic<uint64_t> g_folderSyncs{0};
std::atomic<uint64_t> g_sharedBytes{0};
bool g_handleCallsRefused = false;

}  // namespace

FaultObserver::~FaultObserver() {}

void FailWritesAfter(long long bytes) { g_writeBudget = bytes < 0 ? -1 : bytes; }

void SetFaultObserver(FaultObserver* observer) { g_observer = observer; }

void RefuseHandleCalls(bool refused) { g_handleCallsRefused = refused; }

uint64_t FolderSyncCount() { return g_folderSyncs.load(); }

uint64_t SharedByteCount() { return g_sharedBytes.load(); }

bool FaultHooksActive() { return g_writeBudget >= 0 || g_observer != nullptr; }

size_t HookWrite(File* f, uint64_t offset, const void* data, size_t n) {
    size_t allowed = n;
    if (g_writeBudget >= 0 && static_cast<unsigned long long>(g_writeBudget) < allowed)
        allowed = static_cast<size_t>(g_writeBudget);
    if (g_observer) allowed = g_observer->OnWrite(f, offset, data, allowed);
    return allowed;
}

void HookWritten(size_t n) {
    if (g_writeBudget < 0) return;
    g_writeBudget -= static_cast<long long>(n);
    if (g_writeBudget < 0) g_writeBudget = 0;
}

bool HookSync(File* f, bool* skip) {
    *skip = false;
    return !g_observer || g_observer->OnSync(f, skip);
}

bool HookRename() { return !g_observer || g_observer->OnRename(); }

bool HookSetSize(File* f, uint64_t size) { return !g_observer || g_observer->OnSetSize(f, size); }

bool HookIdentityCheck() { return !g_observer || g_observer->OnIdentityCheck(); }

// The write budget counts the bytes of Write: with it in force the callers'
// own copies are used.
bool HookShare() { return g_writeBudget < 0; }

bool HookHandleCalls() { return !g_handleCallsRefused; }

void HookFolderSynced() { g_folderSyncs.fetch_add(1); }

void HookShared(uint64_t bytes) { g_sharedBytes.fetch_add(bytes); }

}  // namespace platform
}  // namespace velmor
