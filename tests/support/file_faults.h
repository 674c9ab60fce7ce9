// The fault and counter hooks of the file functions, for tests: linked into
// the test programs only, in the place of the library's seam
// (src/io/file_seam.cpp), which lets everything through. A fault observer
// sees every Write (with the file position it writes at), Flush, Rename and
// SetSize before it happens, and may cut a write short or make the operation
// fail. CopyRange declines while a hook is in force, so that all bytes pass
// through Write. The hooks are process-wide: a test that installs one runs
// its files on one thread.
#ifndef VELMOR_TESTS_SUPPORT_FILE_FAULTS_H
#define VELMOR_TESTS_SUPPORT_FILE_FAULTS_H

#include <cstddef>
#include <cstdint>

#include "io/file.h"
#include "io/file_seam.h"

namespace velmor {
namespace platform {

class FaultObserver {
public:
    virtual ~FaultObserver();
    // Returns how many of the n bytes may be written (n for all); fewer make
    // the write fail after them.
    virtual size_t OnWrite(File* f, uint64_t offset, const void* data, size_t n) = 0;
    // False makes the sync (Flush), the rename or the size change fail
    // without doing anything. A sync may also be let through as done without
    // asking the system (*skip set), for tests that model the disk themselves.
    virtual bool OnSync(File* f, bool* skip) = 0;
    virtual bool OnRename() = 0;
    virtual bool OnSetSize(File* f, uint64_t size) = 0;
    // Seen just before a check that a path still names the file that was
    // opened (before a replacement's rename, after a save's last write), so
    // that a test can replace the file there; false makes the check fail.
    virtual bool OnIdentityCheck() { return true; }
};
// Installs an observer (null removes it); one at a time.
void SetFaultObserver(FaultObserver* observer);
// After `bytes` more bytes have been written through Write, every further
// write fails (and ShareRange declines). A negative value switches the
// failure off.
void FailWritesAfter(long long bytes);

// With `refused`, the calls that set a file's name, attributes or removal
// through its handle are taken as missing (Windows), so that the ways by name
// a system without them takes are used; false gives them back.
void RefuseHandleCalls(bool refused);

// The number of folder syncs carried out so far.
uint64_t FolderSyncCount();
// The bytes shared by ShareRange so far.
uint64_t SharedByteCount();

}  // namespace platform
}  // namespace velmor

#endif
