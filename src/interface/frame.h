// The frames in which every export runs its work: nothing thrown inside the
// library crosses an export. An M4AError is released, std::bad_alloc and any
// other exception are swallowed, and the export returns false.
#ifndef VELMOR_INTERFACE_FRAME_H
#define VELMOR_INTERFACE_FRAME_H

#include <new>
#include <utility>

#include "interface/handles.h"
#include "io/byte_io.h"
#include "foundation/error.h"
#include "velmor.h"

namespace velmor {

// Runs `work` (which returns a boolean) and returns its result, or false
// when it threw. `caught`, when given, is set to true on a throw and left
// alone otherwise.
template <typename Work>
bool Guarded(Work&& work, bool* caught = nullptr) noexcept {
    try {
        return static_cast<bool>(std::forward<Work>(work)());
    } catch (M4AError* error) {
        M4AError::Release(error);
    } catch (const std::bad_alloc&) {
    } catch (...) {
    }
    if (caught) *caught = true;
    return false;
}

// The frame of an export that takes a handle: a handle that is not live
// (null, never issued, released or discarded) gives false at once, without
// touching anything; otherwise the guarded work's result. Changes the work
// made before it threw stay as they are.
template <typename Work>
bool HandleFrame(void* handle, Work&& work) noexcept {
    if (!IsLiveHandle(handle)) return false;
    return Guarded(std::forward<Work>(work));
}

// The frame of an export whose record carries the handle in its `handle`
// field (GetPredefinedMeta, SetPredefinedMeta): a null record, or a handle
// in it that is not live, gives false.
template <typename Record, typename Work>
bool RecordFrame(Record* record, Work&& work) noexcept {
    if (!record || !IsLiveHandle(record->handle)) return false;
    return Guarded(std::forward<Work>(work));
}

// How the opening exports report to the host.
enum class OpeningKind {
    kRead,   // ReadM4A: status 21 for an uncoded error; status > 1 reaches the record
    kWrite,  // WriteM4A: the status always reaches the record on failure
};

// What an opening operation achieved.
enum class Opened {
    kFailed,  // the export fails: no handle, status in the record
    kHandle,  // the file object becomes the host's handle
    kDone,    // success without a handle (the check-only WriteM4A): the
              // status goes into the record and the object is released
};

// Closes the stream of a file object and destroys it; nothing escapes.
template <typename File>
void ReleaseFileObject(File* file) noexcept {
    if (!file) return;
    Guarded([&] {
        file->CloseStream();
        return true;
    });
    Guarded([&] {
        delete file;
        return true;
    });
}

// Whether an opened file object becomes a host's handle (ReadM4A, WriteM4A)
// or belongs to a file object of the C++ interface, which no export may
// reach and which is never entered in the set of live handles.
enum class Issue { kHandle, kOwned };

// The frame of ReadM4A and WriteM4A, and of opening a velmor::File. Creates
// a file object with every field empty, sets its status to 0 and runs
// `open(file)` (returning Opened) inside the guard. The object goes into the
// record only on kHandle, for Issue::kHandle once it is admitted to the set
// of live handles; on every other outcome the record's handle is null and
// the object is closed and destroyed.
template <typename File, typename Open>
bool OpeningFrame(velmor_info_t* info, OpeningKind kind, Issue issue, Open&& open) noexcept {
    if (!info) return false;
    File* file = nullptr;
    Guarded([&] {
        file = new File();
        return true;
    });
    if (!file) {
        info->handle = nullptr;
        return false;
    }
    file->status = kStatusNone;
    Opened outcome = Opened::kFailed;
    bool caught = false;
    Guarded(
        [&] {
            outcome = std::forward<Open>(open)(file);
            return true;
        },
        &caught);
    if (caught) {
        outcome = Opened::kFailed;
        if (kind == OpeningKind::kRead && file->status == kStatusNone)
            file->status = kStatusReadError;
    }
    if (outcome == Opened::kHandle) {
        bool admitted = issue == Issue::kOwned || Guarded([&] {
            AdmitHandle(file);
            return true;
        });
        if (admitted) {
            info->handle = file;
            return true;
        }
        // No room to record the handle: it is not handed out.
        outcome = Opened::kFailed;
        if (kind == OpeningKind::kRead && file->status == kStatusNone)
            file->status = kStatusReadError;
    }
    info->handle = nullptr;
    if (outcome == Opened::kDone || kind == OpeningKind::kWrite)
        info->channels = file->status;
    else if (file->status > kStatusCheckOnly)
        info->channels = file->status;
    ReleaseFileObject(file);
    return outcome == Opened::kDone;
}

// The frame of OptimizeM4A: a file object of its own for the length of the
// call, closed and destroyed on every path; the work's result, or false
// when it threw.
template <typename File, typename Work>
bool OwnFileFrame(Work&& work) noexcept {
    File* file = nullptr;
    Guarded([&] {
        file = new File();
        return true;
    });
    if (!file) return false;
    file->status = kStatusNone;
    bool result = Guarded([&] { return std::forward<Work>(work)(file); });
    ReleaseFileObject(file);
    return result;
}

// The work behind each export, and behind the C++ interface (velmor/file.h),
// which calls the same work. Each is provided by the part of the library
// that does that work, and runs inside the frame its export gives it.
bool ReadM4AWork(velmor_info_t* info, Issue issue = Issue::kHandle);   // opening frame inside
bool WriteM4AWork(velmor_info_t* info, Issue issue = Issue::kHandle);  // opening frame inside
// Optimizing on a file object of its own (own-file frame inside); a refusal
// leaves its status in `*status` when given (0 when none was recorded).
// Without `followLinks` a link at `source` is read but never replaced.
bool OptimizeM4AWork(const PathChar* source, const PathChar* second,
                     uint16_t* status = nullptr, bool followLinks = true);
// The close of a live handle (a save for one from WriteM4A); the export
// releases the file object when it returns true.
bool CloseM4AWork(void* handle);
bool GetPredefinedMetaWork(predefined_meta_t* meta);
bool SetPredefinedMetaWork(predefined_meta_t* meta);
bool SetCustomWork(void* handle, const char* name, uint32_t index,
                   uint32_t length, const void* bytes);
bool GetCustomWork(void* handle, custom_meta_t* meta);
bool CustomHasDataWork(void* handle, const char* name);
bool GetCoverArtCountWork(void* handle, uint16_t* count);
bool DeleteMetaWork(void* handle);

}  // namespace velmor

#endif
