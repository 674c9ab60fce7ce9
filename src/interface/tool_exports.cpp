// What the command-line tool asks of the library beyond the twelve exports
// (velmor_tool.h): a save that reports how it went and keeps its lock
// through the optimization after it, and an optimization that says why it
// was refused. The save goes through CloseM4A itself, so that its rules for
// handles hold unchanged.
#include "velmor_tool.h"

#include <cstring>

#include "file/file.h"
#include "interface/frame.h"

VELMOR_BOOL velmor_close_keeping_fast_start(void* handle, int optimize,
                                            velmor_save_report_t* report) {
    velmor::M4AFile::AfterSave after;
    after.optimize = optimize != 0;
    // Handed to the file object for its next close, which clears it again
    // before anything else, on every path.
    // A handle that is not live gets no request; CloseM4A still releases a
    // discarded one, as velmor.h says.
    bool asked = velmor::HandleFrame(handle, [&] {
        static_cast<velmor::M4AFile*>(handle)->afterSave = &after;
        return true;
    });
    bool saved = CloseM4A(handle) && asked;
    if (report) {
        std::memset(report, 0, sizeof *report);
        report->saved = saved && after.saved;
        report->movie_was_first = after.movieWasFirst;
        report->movie_is_first = after.movieIsFirst;
        report->optimized = after.optimized;
        report->optimize_status = after.optimizeStatus;
        report->save_status = after.saveStatus;
        report->replaced = after.replaced;
        report->out_of_memory = after.outOfMemory;
    }
    return saved;
}

VELMOR_BOOL velmor_optimize_with_status(const velmor_char_t* source, int followLinks,
                                        unsigned* status) {
    uint16_t found = 0;
    bool ok = velmor::OptimizeM4AWork(reinterpret_cast<const velmor::PathChar*>(source), nullptr,
                                      &found, followLinks != 0);
    // A failure without a status is a failed write (the disk full, say).
    if (status) *status = ok ? 0u : found;
    return ok;
}
