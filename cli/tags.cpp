#include "cli/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "cli/items.h"
#include "cli/text.h"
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

const char* ImageType(const Bytes& bytes) {
    return SniffImage(bytes.data(), uint32_t(bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes.size()));
}

const char* ImageExtension(const char* type) {
    if (!std::strcmp(type, "JPEG")) return "jpg";
    if (!std::strcmp(type, "PNG")) return "png";
    if (!std::strcmp(type, "GIF")) return "gif";
    if (!std::strcmp(type, "BMP")) return "bmp";
    return "bin";
}

FreeformTargets::FreeformTargets(const std::vector<std::string>& names) : names_(names) {
    size_t n = names.size();
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = uint32_t(i);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    // Leaves at n..2n-1, each inner node the least of its two children.
    least_.assign(2 * n, UINT32_MAX);
    for (size_t i = 0; i < n; ++i) least_[n + i] = sorted_[i];
    for (size_t i = n; i-- > 1;) least_[i] = std::min(least_[2 * i], least_[2 * i + 1]);
}

int FreeformTargets::Target(const std::string& request) const {
    // The names that begin with the request lie together in sorted order,
    // from the first not less than it.
    auto less = [&](uint32_t a, const std::string& r) { return names_[a] < r; };
    auto prefixed = [&](const std::string& r, uint32_t a) {
        return names_[a].compare(0, r.size(), r) != 0;
    };
    size_t n = sorted_.size();
    size_t lo = size_t(std::lower_bound(sorted_.begin(), sorted_.end(), request, less) -
                       sorted_.begin());
    size_t hi = size_t(std::upper_bound(sorted_.begin() + std::ptrdiff_t(lo), sorted_.end(),
                                        request, prefixed) -
                       sorted_.begin());
    uint32_t best = UINT32_MAX;
    for (size_t l = lo + n, h = hi + n; l < h; l >>= 1, h >>= 1) {
        if (l & 1) best = std::min(best, least_[l++]);
        if (h & 1) best = std::min(best, least_[--h]);
    }
    return best == UINT32_MAX ? -1 : int(best);
}

std::vector<Freeform> GetFreeform(void* handle, const std::u16string& path) {
    (void)path;  // the items come from the handle's own tree
    std::vector<Freeform> out;
    std::vector<Item> items = ListItems(handle, true);
    // The library's lookup walks the freeform items in order, passes over
    // empty names and stops at the first item without a name atom.
    std::vector<std::string> searched, means;
    bool ended = false;
    for (const Item& it : items) {
        if (!it.IsFreeform()) continue;
        if (!it.hasName) ended = true;
        if (!ended && !it.name.empty()) {
            searched.push_back(it.name);
            means.push_back(it.mean);
        }
    }
    FreeformTargets targets(searched);
    std::unordered_set<std::string> seen;
    for (const Item& it : items) {
        if (!it.IsFreeform()) continue;
        Freeform f;
        f.mean = it.mean;
        f.name = it.name;
        f.values = it.values;
        bool repeat = !seen.insert(it.name).second;
        int target = it.name.empty() ? -1 : targets.Target(it.name);
        if (target >= 0 && !repeat) {
            if (searched[size_t(target)] != it.name || means[size_t(target)] != it.mean) {
                f.hiddenBy = searched[size_t(target)];
                f.hiddenByMean = means[size_t(target)];
            } else if (!it.damaged && !it.values.empty()) {
                // The lookup reaches this very item (no earlier one has its
                // name or begins with it) and gives its first value: asking
                // the library would walk the list again for every item.
                f.reachable = true;
                f.value = it.values[0].bytes;
            } else {
                custom_meta_t m;
                std::memset(&m, 0, sizeof(m));
                m.itemName = f.name.c_str();
                if (GetCustom(handle, &m) && m.lengthRef) {
                    f.reachable = true;
                    f.value.assign(reinterpret_cast<const char*>(m.payload), *m.lengthRef);
                }
            }
        } else if (target >= 0) {
            f.hiddenBy = searched[size_t(target)];
            f.hiddenByMean = means[size_t(target)];
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::string StoredType(const char* utf8) {
    std::string out;
    for (const char* p = utf8; *p; ++p) {
        if (static_cast<unsigned char>(p[0]) == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA9) {
            out += '\xA9';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool CoveredByCode(const std::string& type) {
    const velmor::CatalogueItem* item = velmor::FindCatalogueItem(type);
    return item && (item->code >= 0 || item->form == velmor::ItemForm::Picture ||
                    item->form == velmor::ItemForm::Freeform);
}

std::string ItemTypeText(const std::string& type) {
    std::string out;
    for (char ch : type) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == 0xA9) {
            out += "\xC2\xA9";
        } else if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

const char* ItemName(const std::string& type) {
    const velmor::CatalogueItem* item = velmor::FindCatalogueItem(type);
    return item ? item->name : "";
}

DecodedValue Decode(const ItemValue& v) {
    DecodedValue d;
    d.size = v.bytes.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.bytes.data());
    size_t n = v.bytes.size();
    switch (v.indicator) {
        case 1:
            d.kind = DecodedValue::kText;
            d.text = v.bytes;
            return d;
        case 21:
        case 22:
            if (n == 1 || n == 2 || n == 3 || n == 4 || n == 8) {
                unsigned long long u = 0;
                for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
                if (v.indicator == 21 && n < 8 && (p[0] & 0x80)) u -= 1ULL << (8 * n);
                d.kind = DecodedValue::kInteger;
                d.number = static_cast<long long>(u);
                return d;
            }
            break;
        case 13: d.kind = DecodedValue::kPicture; d.format = "JPEG"; break;
        case 14: d.kind = DecodedValue::kPicture; d.format = "PNG"; break;
        case 27: d.kind = DecodedValue::kPicture; d.format = "BMP"; break;
        case 12: d.kind = DecodedValue::kPicture; d.format = "GIF"; break;
        default: break;
    }
    size_t shown = n < 16 ? n : 16;
    for (size_t i = 0; i < shown; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", p[i]);
        d.hex += buf;
    }
    if (n > shown) d.hex += " ...";
    return d;
}

bool IsTextItem(const std::string& type) {
    // The movement number and count are the integers of that kind.
    if (type == "\xA9mvi" || type == "\xA9mvc") return false;
    if (type.size() == 4 && static_cast<unsigned char>(type[0]) == 0xA9) return true;
    for (const TextCode& t : kTextCodes)
        if (type == StoredType(t.item)) return true;
    static const char* const kNamedTexts[] = {"sonm", "soar", "soaa", "soal", "soco",
                                              "sosn", "egid", "ownr", "xid ", "sdes"};
    for (const char* t : kNamedTexts)
        if (type == t) return true;
    return false;
}

DecodedValue Decode(const ItemValue& v, const std::string& type) {
    if (v.indicator != 1 && IsTextItem(type) && IsUtf8(v.bytes)) {
        DecodedValue d;
        d.size = v.bytes.size();
        d.kind = DecodedValue::kText;
        d.text = v.bytes;
        return d;
    }
    return Decode(v);
}

const char* GenreName(unsigned id3Number) {
    return id3Number < kGenreCount ? kGenres[id3Number] : nullptr;
}

const char* MediaKindName(unsigned value) {
    for (const NamedValue& k : kMediaKinds)
        if (k.value == value) return k.name;
    return nullptr;
}

const char* AdvisoryName(unsigned value) {
    for (const NamedValue& k : kAdvisories)
        if (k.value == value) return k.name;
    return nullptr;
}

}  // namespace velmor_cli
