// A fault harness on the file functions' hooks: a test stops a save before
// its Nth write, sync or size change (from then on every write, sync,
// rename and size change fails, as if the process had died), cuts the Nth
// write after K bytes, and reads back the record of every write and sync, from
// which it builds the states a power cut can leave: the file as of the last
// completed sync plus any subset of the 4 KiB pages written after it.
#ifndef VELMOR_TESTS_SUPPORT_FAULT_HARNESS_H
#define VELMOR_TESTS_SUPPORT_FAULT_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/file.h"
#include "support/file_faults.h"

namespace velmor {
namespace test {

class FaultHarness : public platform::FaultObserver {
public:
    typedef std::vector<uint8_t> Bytes;
    enum Kind { kWrite, kSync, kRename, kSetSize };
    struct Event {
        Kind kind;
        uint64_t offset;  // writes: where; size changes: the new size
        Bytes data;       // writes: the bytes that went to the file
    };
    static const uint64_t kPage = 4096;

    // Installs itself; the destructor removes it.
    FaultHarness();
    ~FaultHarness() override;
    FaultHarness(const FaultHarness&) = delete;
    FaultHarness& operator=(const FaultHarness&) = delete;

    // Counting from 1: the operation that is stopped (it and all after it
    // fail). 0 stops nothing.
    void StopBeforeWrite(uint32_t n) { stopWrite_ = n; }
    void StopBeforeSync(uint32_t n) { stopSync_ = n; }
    void StopBeforeRename(uint32_t n) { stopRename_ = n; }
    void StopBeforeSetSize(uint32_t n) { stopSetSize_ = n; }
    // The Nth identity check (before an optimize's rename, after a save's
    // last write) finds another file at the path.
    void FailIdentityCheck(uint32_t n) { failCheck_ = n; }
    // The Nth write delivers only its first `bytes` bytes; then all stops.
    void CutWrite(uint32_t n, size_t bytes) {
        cutWrite_ = n;
        cutBytes_ = bytes;
    }
    // Everything fails from now on.
    void StopNow() { stopped_ = true; }
    // Syncs are recorded but not asked of the system (the power cuts are
    // modelled from the record): fast tests.
    void SkipSystemSyncs(bool skip) { skipSyncs_ = skip; }

    bool stopped() const { return stopped_; }
    uint32_t writes() const { return writes_; }
    uint32_t syncs() const { return syncs_; }
    uint32_t setSizes() const { return setSizes_; }
    uint32_t identityChecks() const { return checks_; }
    const std::vector<Event>& events() const { return events_; }

    // The file as the events [0, count) made it from `original`.
    static Bytes Apply(const Bytes& original, const std::vector<Event>& events,
                       size_t count);
    // A power cut after the events [0, count): the state of the last sync
    // among them, plus those of the pages written after that sync whose
    // index in DirtyPages() is set in `keep` (missing entries are false);
    // `sizeKept` says whether the file's size as the events left it reached
    // the disk (otherwise the synced size, grown to cover the kept pages).
    static Bytes PowerCut(const Bytes& original, const std::vector<Event>& events,
                          size_t count, const std::vector<bool>& keep, bool sizeKept);
    // The pages (file offset / kPage) written after the last sync among
    // [0, count), ascending.
    static std::vector<uint64_t> DirtyPages(const std::vector<Event>& events, size_t count);

    // FaultObserver.
    size_t OnWrite(platform::File* f, uint64_t offset, const void* data, size_t n) override;
    bool OnSync(platform::File* f, bool* skip) override;
    bool OnRename() override;
    bool OnSetSize(platform::File* f, uint64_t size) override;
    bool OnIdentityCheck() override;

private:
    uint32_t stopWrite_ = 0, stopSync_ = 0, stopRename_ = 0, stopSetSize_ = 0;
    uint32_t cutWrite_ = 0;
    size_t cutBytes_ = 0;
    bool stopped_ = false;
    bool skipSyncs_ = false;
    uint32_t writes_ = 0, syncs_ = 0, renames_ = 0, setSizes_ = 0;
    uint32_t failCheck_ = 0, checks_ = 0;
    std::vector<Event> events_;
};

}  // namespace test
}  // namespace velmor

#endif
