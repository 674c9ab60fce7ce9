// Optimizing a file (OptimizeM4A): a file object of its own for the length
// of the call, closed and destroyed on every path.
#include "file/file.h"
#include "file/optimize.h"
#include "interface/frame.h"

namespace velmor {

bool OptimizeM4AWork(const PathChar* source, const PathChar* second) {
    return OwnFileFrame<M4AFile>(
        [&](M4AFile* file) { return Optimize(file, source, second); });
}

}  // namespace velmor
