/*
 * Opens, saves and gives up files through the library, turning each failure into one line for the
 * user. Open fills a Handle, which then goes either to Save, which writes by closing it, or to
 * Abandon, which keeps it from ever being closed. The status of the latest Open also stays in a
 * global that LastOpenFailure returns.
 */
#include "cli/handle.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/files.h"
#include "cli/output.h"
#include "cli/text.h"

namespace velmor_cli {

namespace {

// Never freed: a list that outlives every destructor that could run.
std::vector<void*>* g_abandoned = new std::vector<void*>();

// Reset at the start of every Open, so after a success it holds the default values.
OpenFailure g_failure;

}  // namespace

// Nothing is converted or copied: the result points into `s` and is valid only while `s` lives
// unchanged.
const velmor_char_t* AsHostPath(const std::u16string& s) {
    return reinterpret_cast<const velmor_char_t*>(s.c_str());
}

bool Open(const std::string& file, bool forWriting, Handle* h) {
    h->wide = Utf16(file);
    std::memset(&h->info, 0, sizeof(h->info));
    // Points into `h->wide`, so that string must be set first and not be changed while the handle
    // is in use.
    h->info.path = AsHostPath(h->wide);
    g_failure = OpenFailure();
    if (IsDirectory(file)) {
        g_failure.status = 7;
        g_failure.message = "is a directory";
        Fail(file, g_failure.message);
        return false;
    }
    bool ok = forWriting ? WriteM4A(&h->info) : ReadM4A(&h->info);
    if (!ok) {
        // When opening fails, the library leaves its status code in `channels`.
        g_failure.status = h->info.channels;
        g_failure.message = OpenFailureText(file, forWriting, h->info.channels);
        Fail(file, g_failure.message);
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

bool Save(const std::string& file, Handle* h) {
    if (CloseM4A(h->handle)) return true;
    // A close that failed must not be tried again, so the handle is given up.
    Abandon(h);
    Fail(file, "saving failed (a write failed, or another program changed the file after it was "
               "opened); the file holds its old movie atom or the new one, whole");
    return false;
}

bool SaveKeepingFastStart(const std::string& file, Handle* h, bool movieWasFirst, bool fastStart) {
    // The order matters: saving closes the handle, and only then can the file's new layout be
    // examined and the file be optimized by its path.
    if (!Save(file, h)) return false;
    if (!movieWasFirst || MovieAtomFirst(file)) return true;
    std::string name = ShownName(file);
    if (!fastStart) {
        std::printf("%s: the movie atom now follows the media (--no-fast-start; velmor optimize "
                    "puts it first)\n", name.c_str());
        // The user asked for this layout, so it counts as success; a failed optimization below
        // does not, although the tags are saved by then.
        return true;
    }
    if (!OptimizeM4A(AsHostPath(h->wide), nullptr)) {
        Fail(file, "saved, but the movie atom now follows the media and optimizing it failed; "
                   "the file is whole, only slower to start streaming");
        return false;
    }
    std::printf("%s: optimized after saving, to keep the movie atom before the media\n", name.c_str());
    return true;
}

const OpenFailure& LastOpenFailure() { return g_failure; }

void Abandon(Handle* h) {
    g_abandoned->push_back(h->handle);
    // With the pointer gone from the Handle, its owner can no longer close it by mistake.
    h->handle = nullptr;
}

}  // namespace velmor_cli
