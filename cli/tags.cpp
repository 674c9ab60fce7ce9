#include "cli/tags.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/items.h"
#include "cli/tree.h"
#include "velmor.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace velmor_cli {

namespace {

// Texts from GetPredefinedMeta belong to the caller, from the process heap.
void FreeText(char* text) {
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, text);
#else
    std::free(text);
#endif
}

const char* SniffImage(const uint8_t* p, uint32_t n) {
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "JPEG";
    if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1A\n", 8) == 0) return "PNG";
    if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
        return "GIF";
    if (n >= 14 && p[0] == 'B' && p[1] == 'M') return "BMP";
    return "unknown";
}

}  // namespace

bool GetText(void* handle, uint8_t code, std::string* out) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = code;
    if (!GetPredefinedMeta(&m) || !m.text) return false;
    out->assign(m.text, m.length);
    FreeText(m.text);
    return true;
}

bool GetNumber(void* handle, uint8_t code, unsigned* value, unsigned* total) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = code;
    if (!GetPredefinedMeta(&m)) return false;
    *value = m.value;
    *total = m.total;
    if (code == kMediaKind) return m.value != kNoMediaKind;
    return m.value != 0 || m.total != 0;
}

Genre GetGenre(void* handle) {
    Genre g;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = kGenre;
    if (GetPredefinedMeta(&m)) {
        if (m.text) {
            g.present = true;
            g.text.assign(m.text, m.length);
            FreeText(m.text);
        } else if (m.length != 0) {
            g.present = true;
            g.isNumber = true;
            g.number = m.length;
        }
    }
    return g;
}

std::vector<Picture> GetPictures(void* handle, bool withData) {
    std::vector<Picture> out;
    uint16_t count = 0;
    if (!GetCoverArtCount(handle, &count)) return out;
    for (uint16_t i = 0; i < count; ++i) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = "cover";
        m.index = i;
        Picture p;
        if (GetCustom(handle, &m) && m.lengthRef) {
            p.size = *m.lengthRef;
            p.type = SniffImage(m.payload, p.size);
            if (withData) p.data.assign(m.payload, m.payload + p.size);
        }
        out.push_back(std::move(p));
    }
    return out;
}

const char* ImageExtension(const char* type) {
    if (!std::strcmp(type, "JPEG")) return "jpg";
    if (!std::strcmp(type, "PNG")) return "png";
    if (!std::strcmp(type, "GIF")) return "gif";
    if (!std::strcmp(type, "BMP")) return "bmp";
    return "bin";
}

int FreeformTarget(const std::vector<std::string>& names, const std::string& request) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].compare(0, request.size(), request) == 0) return int(i);
    return -1;
}

std::vector<Freeform> GetFreeform(void* handle, const std::u16string& path) {
    std::vector<Freeform> out;
    std::vector<std::string> names = FreeformNames(path);
    for (size_t i = 0; i < names.size(); ++i) {
        bool seen = false;
        for (size_t k = 0; k < i && !seen; ++k) seen = names[k] == names[i];
        if (seen) continue;  // the second item of a name is never reached by it
        Freeform f;
        f.name = names[i];
        int target = FreeformTarget(names, names[i]);
        if (target >= 0 && names[size_t(target)] != names[i]) {
            f.hiddenBy = names[size_t(target)];
            out.push_back(f);
            continue;
        }
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = f.name.c_str();
        if (!GetCustom(handle, &m) || !m.lengthRef) continue;  // no payload
        f.reachable = true;
        f.value.assign(reinterpret_cast<const char*>(m.payload), *m.lengthRef);
        out.push_back(f);
    }
    return out;
}

}  // namespace velmor_cli
