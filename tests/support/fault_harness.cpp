/*
 * Counts and records the file operations announced by the hooks, then rebuilds from that record
 * the contents a crash could leave. The write, sync, rename and size hooks refuse once stopped_ is
 * set; otherwise they count the operation, compare the count with the armed number and append an
 * event if it goes through. The static functions need nothing but an event list: LastSync splits
 * it into a synced and a pending part, DirtyPages names the pages written in the pending part, and
 * PowerCut lays chosen ones over the synced contents.
 */
#include "support/fault_harness.h"

#include <string>

#include <algorithm>
#include <cstring>

namespace velmor {
namespace test {

FaultHarness::FaultHarness() { platform::SetFaultObserver(this); }

FaultHarness::~FaultHarness() { platform::SetFaultObserver(nullptr); }

size_t FaultHarness::OnWrite(platform::File*, uint64_t offset, const void* data, size_t n) {
    if (stopped_) return 0;
    ++writes_;
    // The count is raised before the comparison, so it starts at 1 and an armed 0 matches no
    // write. A refused write leaves no event.
    if (writes_ == stopWrite_) {
        stopped_ = true;
        return 0;
    }
    size_t allowed = n;
    // The event keeps just the bytes let through: cut at 100, a write of 512 is recorded as 100
    // bytes. If cutBytes_ is n or more the write stays whole, but what follows still fails.
    if (writes_ == cutWrite_) {
        allowed = std::min(n, cutBytes_);
        stopped_ = true;
    }
    const uint8_t* b = static_cast<const uint8_t*>(data);
    events_.push_back({kWrite, offset, Bytes(b, b + allowed)});
    return allowed;
}

bool FaultHarness::OnSync(platform::File*, bool* skip) {
    if (stopped_) return false;
    *skip = skipSyncs_;
    ++syncs_;
    if (syncs_ == stopSync_) {
        stopped_ = true;
        return false;
    }
    events_.push_back({kSync, 0, Bytes()});
    return true;
}

bool FaultHarness::OnIdentityCheck() {
    // Counts on even after a stop, and a failed check does not set stopped_.
    ++checks_;
    return checks_ != failCheck_;
}

bool FaultHarness::OnRename() {
    if (stopped_) return false;
    ++renames_;
    if (renames_ == stopRename_) {
        stopped_ = true;
        return false;
    }
    events_.push_back({kRename, 0, Bytes()});
    return true;
}

bool FaultHarness::OnSetSize(platform::File*, uint64_t size) {
    if (stopped_) return false;
    ++setSizes_;
    if (setSizes_ == stopSetSize_) {
        stopped_ = true;
        return false;
    }
    events_.push_back({kSetSize, size, Bytes()});
    return true;
}

namespace {

void ApplyOne(FaultHarness::Bytes& file, const FaultHarness::Event& e) {
    if (e.kind == FaultHarness::kWrite) {
        uint64_t end = e.offset + e.data.size();
        if (file.size() < end) file.resize(end, 0);
        std::copy(e.data.begin(), e.data.end(), file.begin() + e.offset);
    } else if (e.kind == FaultHarness::kSetSize) {
        file.resize(e.offset, 0);
    }
}

size_t LastSync(const std::vector<FaultHarness::Event>& events, size_t count) {
    size_t synced = 0;  // events [0, synced) are on disk
    // For write, sync, write this gives 2, so the third event is pending; without a sync it gives
    // 0.
    for (size_t i = 0; i < count && i < events.size(); ++i)
        if (events[i].kind == FaultHarness::kSync) synced = i + 1;
    return synced;
}

}  // namespace

FaultHarness::Bytes FaultHarness::Apply(const Bytes& original, const std::vector<Event>& events,
                                        size_t count) {
    Bytes file = original;
    for (size_t i = 0; i < count && i < events.size(); ++i) ApplyOne(file, events[i]);
    return file;
}

std::vector<uint64_t> FaultHarness::DirtyPages(const std::vector<Event>& events, size_t count) {
    std::vector<uint64_t> pages;
    for (size_t i = LastSync(events, count); i < count && i < events.size(); ++i) {
        const Event& e = events[i];
        // An empty write has no last byte: the subtraction below would wrap round at offset 0.
        if (e.kind != kWrite || e.data.empty()) continue;
        // Both ends count: 200 bytes at offset 4000 end at 4199 and touch pages 0 and 1.
        for (uint64_t p = e.offset / kPage; p <= (e.offset + e.data.size() - 1) / kPage; ++p)
            pages.push_back(p);
    }
    // unique drops neighbouring duplicates, so the sort must come first; it also fixes the order
    // that the indexes of `keep` refer to.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

FaultHarness::Bytes FaultHarness::PowerCut(const Bytes& original,
                                           const std::vector<Event>& events, size_t count,
                                           const std::vector<bool>& keep, bool sizeKept) {
    Bytes synced = Apply(original, events, LastSync(events, count));
    Bytes latest = Apply(original, events, count);
    std::vector<uint64_t> pages = DirtyPages(events, count);
    Bytes file = synced;
    uint64_t size = sizeKept ? latest.size() : synced.size();
    for (size_t k = 0; k < pages.size(); ++k) {
        if (k >= keep.size() || !keep[k]) continue;
        uint64_t from = pages[k] * kPage;
        uint64_t to = std::min<uint64_t>(from + kPage, latest.size());
        // A later size change can have cut this page off, leaving nothing to copy.
        if (from >= to) continue;
        // Growing from 5000 synced bytes to 9000 and keeping page 2 alone gives 9000 bytes, with
        // zeros from 5000 to 8191.
        if (!sizeKept && size < to) size = to;
        if (file.size() < to) file.resize(to, 0);
        std::copy(latest.begin() + from, latest.begin() + to, file.begin() + from);
    }
    file.resize(size, 0);
    return file;
}

void FaultHarness::ForEachStop(const std::vector<Event>& record,
                               const std::function<void(const std::string&, const Arm&)>& stopped) {
    uint32_t writes = 0, syncs = 0, sizes = 0;
    for (const Event& e : record) {
        writes += e.kind == kWrite;
        syncs += e.kind == kSync;
        sizes += e.kind == kSetSize;
    }
    for (uint32_t k = 1; k <= writes; ++k)
        stopped("stopped before write " + std::to_string(k),
                [k](FaultHarness& h) { h.StopBeforeWrite(k); });
    for (uint32_t k = 1; k <= syncs; ++k)
        stopped("stopped before sync " + std::to_string(k),
                [k](FaultHarness& h) { h.StopBeforeSync(k); });
    for (uint32_t k = 1; k <= sizes; ++k)
        stopped("stopped before size change " + std::to_string(k),
                [k](FaultHarness& h) { h.StopBeforeSetSize(k); });
}

}  // namespace test
}  // namespace velmor
