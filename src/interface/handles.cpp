// The set of issued handles. Calls into the library never overlap (the host
// serialises them), so the set takes no lock.
#include "interface/handles.h"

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

}  // namespace

void AdmitHandle(const void* handle) { Issued()[handle] = Entry(); }

HandleState StateOfHandle(const void* handle) {
    if (!handle) return HandleState::kUnknown;
    auto found = Issued().find(handle);
    return found == Issued().end() ? HandleState::kUnknown : found->second.state;
}

void DiscardHandle(const void* handle) {
    auto found = Issued().find(handle);
    if (found != Issued().end() && found->second.state == HandleState::kLive)
        found->second.state = HandleState::kDiscarded;
}

void NoteTagChange(const void* handle) {
    auto found = Issued().find(handle);
    if (found != Issued().end()) found->second.tagChangeAsked = true;
}

bool TagChangeNoted(const void* handle) {
    auto found = Issued().find(handle);
    return found != Issued().end() && found->second.tagChangeAsked;
}

void ForgetHandle(const void* handle) { Issued().erase(handle); }

}  // namespace velmor
