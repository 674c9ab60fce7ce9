// The twelve exported functions. Each applies its frame and hands the work to
// the part of the library that does it; no exception leaves any of them.
#include "velmor.h"

#include "file/file.h"
#include "foundation/platform.h"
#include "interface/frame.h"

namespace {

const velmor::PathChar* AsPath(const velmor_char_t* path) {
    return reinterpret_cast<const velmor::PathChar*>(path);
}

}  // namespace

double VELMOR_CALL M4AQueryDLLVersion(void) {
    // The single-precision 1.7 widened without rounding: 1.70000004768371582.
    return static_cast<double>(1.7f);
}

bool VELMOR_CALL ReadM4A(velmor_info_t* info) {
    if (!info) return false;
    return velmor::Guarded([&] { return velmor::ReadM4AWork(info); });
}

bool VELMOR_CALL WriteM4A(velmor_info_t* info) {
    if (!info) return false;
    return velmor::Guarded([&] { return velmor::WriteM4AWork(info); });
}

bool VELMOR_CALL OptimizeM4A(const velmor_char_t* source,
                             const velmor_char_t* second) {
    return velmor::Guarded(
        [&] { return velmor::OptimizeM4AWork(AsPath(source), AsPath(second)); });
}

bool VELMOR_CALL CloseM4A(void* handle) {
    velmor::M4AFile* file = static_cast<velmor::M4AFile*>(handle);
    switch (velmor::StateOfHandle(handle)) {
        case velmor::HandleState::kUnknown:
            return false;
        case velmor::HandleState::kDiscarded:
            // The false close before this one wrote nothing; this one
            // releases the handle and, as nothing was saved, says false again.
            velmor::ForgetHandle(handle);
            velmor::ReleaseFileObject(file);
            return false;
        case velmor::HandleState::kLive:
            break;
    }
    if (velmor::Guarded([&] { return velmor::CloseM4AWork(handle); })) {
        velmor::ForgetHandle(handle);
        velmor::ReleaseFileObject(file);
        return true;
    }
    // A save that found its file changed by another program wrote nothing
    // and gave up its stream and lock: the handle waits, discarded, for the
    // CloseM4A that releases it. Any other failure keeps it live for another
    // try.
    if (file->sourceChanged) velmor::DiscardHandle(handle);
    return false;
}

bool VELMOR_CALL GetPredefinedMeta(predefined_meta_t* meta) {
    return velmor::RecordFrame(meta, [&] { return velmor::GetPredefinedMetaWork(meta); });
}

bool VELMOR_CALL SetPredefinedMeta(predefined_meta_t* meta) {
    return velmor::RecordFrame(meta, [&] {
        velmor::NoteTagChange(meta->handle);
        return velmor::SetPredefinedMetaWork(meta);
    });
}

bool VELMOR_CALL SetCustom(void* handle, const char* name, uint32_t index,
                           uint32_t length, const void* bytes) {
    return velmor::HandleFrame(handle, [&] {
        velmor::NoteTagChange(handle);
        return velmor::SetCustomWork(handle, name, index, length, bytes);
    });
}

bool VELMOR_CALL GetCustom(void* handle, custom_meta_t* meta) {
    return velmor::HandleFrame(handle, [&] { return velmor::GetCustomWork(handle, meta); });
}

bool VELMOR_CALL CustomHasData(void* handle, const char* name) {
    return velmor::HandleFrame(handle,
                               [&] { return velmor::CustomHasDataWork(handle, name); });
}

bool VELMOR_CALL GetCoverArtCount(void* handle, uint16_t* count) {
    return velmor::HandleFrame(handle,
                               [&] { return velmor::GetCoverArtCountWork(handle, count); });
}

bool VELMOR_CALL DeleteMeta(void* handle) {
    return velmor::HandleFrame(handle, [&] {
        velmor::NoteTagChange(handle);
        return velmor::DeleteMetaWork(handle);
    });
}
