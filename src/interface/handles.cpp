// The set of issued handles. A host serialises its calls, but the set is
// locked all the same: programs that use the library on separate files from
// separate threads share it.
#include "interface/handles.h"

#include <mutex>
#include <unordered_map>

namespace velmor {

namespace {

struct Entry {
    HandleState state = HandleState::kLive;
    bool tagChangeAsked = false;
};

// Created on first use and never destroyed, so that an export called while
// the process ends still finds it.
std::unordered_map<const void*, Entry>& Issued() {
    static auto* issued = new std::unordered_map<const void*, Entry>();
    return *issued;
}

std::mutex& IssuedLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

}  // namespace

void AdmitHandle(const void* handle) {
    std::lock_guard<std::mutex> hold(IssuedLock());
    Issued()[handle] = Entry();
}

HandleState StateOfHandle(const void* handle) {
    if (!handle) return HandleState::kUnknown;
    std::lock_guard<std::mutex> hold(IssuedLock());
    auto found = Issued().find(handle);
    return found == Issued().end() ? HandleState::kUnknown : found->second.state;
}

void DiscardHandle(const void* handle) {
    std::lock_guard<std::mutex> hold(IssuedLock());
    auto found = Issued().find(handle);
    if (found != Issued().end() && found->second.state == HandleState::kLive)
        found->second.state = HandleState::kDiscarded;
}

void NoteTagChange(const void* handle) {
    std::lock_guard<std::mutex> hold(IssuedLock());
    auto found = Issued().find(handle);
    if (found != Issued().end()) found->second.tagChangeAsked = true;
}

bool TagChangeNoted(const void* handle) {
    std::lock_guard<std::mutex> hold(IssuedLock());
    auto found = Issued().find(handle);
    return found != Issued().end() && found->second.tagChangeAsked;
}

void ForgetHandle(const void* handle) {
    std::lock_guard<std::mutex> hold(IssuedLock());
    Issued().erase(handle);
}

}  // namespace velmor
