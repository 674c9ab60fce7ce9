// Saving in place. Until the save is built, a close in mode 'w' fails with
// the empty error and leaves the handle open.
#include "file/file.h"
#include "foundation/error.h"

namespace velmor {

void M4AFile::FinishSave() { ThrowEmpty(); }

}  // namespace velmor
