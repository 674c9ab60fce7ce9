#include "cli/handle.h"

#include <cstring>

#include "cli/files.h"
#include "cli/output.h"
#include "cli/text.h"

namespace velmor_cli {

namespace {

void* g_abandoned = nullptr;

}  // namespace

const velmor_char_t* AsHostPath(const std::u16string& s) {
    return reinterpret_cast<const velmor_char_t*>(s.c_str());
}

bool Open(const std::string& file, bool forWriting, Handle* h) {
    h->wide = Utf16(file);
    std::memset(&h->info, 0, sizeof(h->info));
    h->info.path = AsHostPath(h->wide);
    if (RefuseDirectory(file)) return false;
    bool ok = forWriting ? WriteM4A(&h->info) : ReadM4A(&h->info);
    if (!ok) {
        Fail(file, StatusText(h->info.channels));
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

bool Save(const std::string& file, Handle* h) {
    if (CloseM4A(h->handle)) return true;
    Abandon(h);
    Fail(file, "saving failed; the file may hold a partly written movie atom");
    return false;
}

void Abandon(Handle* h) {
    g_abandoned = h->handle;
    h->handle = nullptr;
}

}  // namespace velmor_cli
