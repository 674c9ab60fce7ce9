// Optimizing a file (OptimizeM4A, the tool's optimization with its status,
// velmor::Optimize): a file object of its own for the length of the call,
// closed and destroyed on every path.
#include "file/file.h"
#include "file/optimize.h"
#include "interface/frame.h"

namespace velmor {

bool OptimizeM4AWork(const PathChar* source, const PathChar* second, uint16_t* status,
                     bool followLinks) {
    if (status) *status = 0;
    return OwnFileFrame<M4AFile>([&](M4AFile* file) {
        try {
            bool done = Optimize(file, source, second, nullptr, followLinks);
            if (status) *status = file->status;
            return done;
        } catch (...) {
            if (status) *status = file->status;
            throw;
        }
    });
}

}  // namespace velmor
