// NOT YET BUILT: stand-ins for the work behind the exports whose parts of
// the library do not exist yet. Each returns false, so the exports load and
// fail cleanly. Whoever provides one of these functions in its own source
// deletes its stand-in here.
#include "interface/frame.h"

namespace velmor {

bool WriteM4AWork(velmor_info_t* info) {
    info->handle = nullptr;
    return false;
}

bool OptimizeM4AWork(const PathChar*, const PathChar*) { return false; }
bool GetPredefinedMetaWork(predefined_meta_t*) { return false; }
bool SetPredefinedMetaWork(predefined_meta_t*) { return false; }
bool SetCustomWork(void*, const char*, uint32_t, uint32_t, const void*) { return false; }
bool GetCustomWork(void*, custom_meta_t*) { return false; }
bool CustomHasDataWork(void*, const char*) { return false; }
bool GetCoverArtCountWork(void*, uint16_t*) { return false; }
bool DeleteMetaWork(void*) { return false; }

}  // namespace velmor
