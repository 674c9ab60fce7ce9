// The handles the library has issued and not yet released. Every export that
// takes a handle asks here first, so that a value the library never issued,
// or one it has released, is refused without touching the memory it names.
#ifndef VELMOR_INTERFACE_HANDLES_H
#define VELMOR_INTERFACE_HANDLES_H

namespace velmor {

enum class HandleState {
    kUnknown,    // never issued, or released: no export touches it
    kLive,       // issued by ReadM4A or WriteM4A and not released
    kDiscarded,  // its save found the file changed by another program; the
                 // next CloseM4A releases it and every other export refuses it
};

// Records a handle just issued (as live). Throws std::bad_alloc when the set
// cannot grow; the handle is then not issued.
void AdmitHandle(const void* handle);

HandleState StateOfHandle(const void* handle);

// A live handle becomes discarded; any other is left as it is.
void DiscardHandle(const void* handle);

// The handle is released: from now on it is unknown.
void ForgetHandle(const void* handle);

// Records that a tag export was asked to change the tags of a live handle
// (a set or a removal, whether or not it changed anything), and tells
// whether one was.
void NoteTagChange(const void* handle);
bool TagChangeNoted(const void* handle);

// Whether the tag exports may work on the handle: it is live.
inline bool IsLiveHandle(const void* handle) {
    return handle && StateOfHandle(handle) == HandleState::kLive;
}

}  // namespace velmor

#endif
