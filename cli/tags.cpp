/*
 * Reads the tags of an open file into plain values and turns stored bytes into something that can
 * be shown. The getters ask the library by code or index, while GetFreeform works on an item list
 * read beforehand and uses FreeformTargets to work out which item a lookup by name would reach.
 * The Decode overloads lead from an item's type down to the type indicator of a single value.
 * Nothing is remembered between calls; what they share are constant tables, and SetPicture is the
 * one function here that changes a file.
 */
#include "cli/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "cli/handle.h"
#include "cli/items.h"
#include "cli/text.h"
#include "cli/tree.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace velmor_cli {

namespace {

// Judges by the first bytes and tests the length before each comparison, so short or empty data
// gives "unknown". ImageExtension compares these very strings, so both have to change together.
const char* SniffImage(const uint8_t* p, uint32_t n) {
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "JPEG";
    if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1A\n", 8) == 0) return "PNG";
    if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
        return "GIF";
    if (n >= 14 && p[0] == 'B' && p[1] == 'M') return "BMP";
    return "unknown";
}

}  // namespace

// An item that exists but holds no text counts as missing, and *out is then left as it was.
bool GetText(const velmor::File& file, uint8_t code, std::string* out) {
    velmor::Predefined tag;
    if (!file.GetPredefined(code, &tag) || !tag.hasText) return false;
    *out = std::move(tag.text);
    return true;
}

bool GetNumber(const velmor::File& file, uint8_t code, unsigned* value, unsigned* total) {
    velmor::Predefined tag;
    if (!file.GetPredefined(code, &tag)) return false;
    *value = tag.value;
    *total = tag.total;
    // For the media kind 0 is a real value and kNoMediaKind means absent. For the others a 0 in
    // both halves means absent, so a pair of 0 and 12 is still reported.
    if (code == kMediaKind) return tag.value != kNoMediaKind;
    return tag.value != 0 || tag.total != 0;
}

Genre GetGenre(const velmor::File& file) {
    Genre g;
    velmor::Predefined tag;
    // A text takes precedence over a number. The number is passed on as stored, one above the ID3
    // number that GenreName expects.
    if (file.GetPredefined(kGenre, &tag)) {
        if (tag.hasText) {
            g.present = true;
            g.text = std::move(tag.text);
        } else if (tag.number != 0) {
            g.present = true;
            g.isNumber = true;
            g.number = tag.number;
        }
    }
    return g;
}

std::vector<Picture> GetPictures(const velmor::File& file, bool withData) {
    std::vector<Picture> out;
    unsigned count = file.PictureCount();
    for (unsigned i = 0; i < count; ++i) {
        Picture p;
        std::string_view bytes;
        if (file.GetPicture(i, &bytes)) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
            p.size = uint32_t(bytes.size());
            p.type = SniffImage(b, p.size);
            if (withData) p.data.assign(b, b + p.size);
        }
        // A picture that could not be read is added as well, without data, so that positions in
        // the result stay equal to the library's indexes.
        out.push_back(std::move(p));
    }
    return out;
}

bool SetPicture(velmor::File& file, unsigned index, const Bytes& bytes) {
    std::string data(bytes.begin(), bytes.end());
    return Tried([&] { return file.SetPicture(index, data); });
}

const char* ImageType(const Bytes& bytes) {
    // The cap keeps the length from wrapping around in 32 bits; the result depends on the first
    // few bytes alone.
    return SniffImage(bytes.data(), uint32_t(bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes.size()));
}

const char* ImageExtension(const char* type) {
    if (!std::strcmp(type, "JPEG")) return "jpg";
    if (!std::strcmp(type, "PNG")) return "png";
    if (!std::strcmp(type, "GIF")) return "gif";
    if (!std::strcmp(type, "BMP")) return "bmp";
    return "bin";
}

// Prepares the question "which is the earliest name that begins with this request?" Sorting puts
// names with a common beginning side by side, and a tree of minimums over their original positions
// finds the earliest in such a range without walking it. For "b", "ab", "a" sorted_ is 2, 1, 0.
FreeformTargets::FreeformTargets(const std::vector<std::string>& names) : names_(names) {
    size_t n = names.size();
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = uint32_t(i);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    // Leaves at n..2n-1, each inner node the least of its two children.
    least_.assign(2 * n, UINT32_MAX);
    for (size_t i = 0; i < n; ++i) least_[n + i] = sorted_[i];
    // Runs from n-1 down to 1, so both children are ready before their parent. Entry 0 is unused.
    for (size_t i = n; i-- > 1;) least_[i] = std::min(least_[2 * i], least_[2 * i + 1]);
}

int FreeformTargets::Target(const std::string& request) const {
    // The names that begin with the request lie together in sorted order,
    // from the first not less than it.
    auto less = [&](uint32_t a, const std::string& r) { return names_[a] < r; };
    // True for the first name that lacks the beginning. From `lo` on the matching names come
    // first, as upper_bound requires.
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
    // Climbs from both ends of the range, taking a node when its parent would reach outside. With
    // the names above, "a" gives the range 0 to 2; leaves 3 and 4 hold 2 and 1, so the answer is
    // 1, "ab".
    for (size_t l = lo + n, h = hi + n; l < h; l >>= 1, h >>= 1) {
        if (l & 1) best = std::min(best, least_[l++]);
        if (h & 1) best = std::min(best, least_[--h]);
    }
    return best == UINT32_MAX ? -1 : int(best);
}

std::vector<Freeform> GetFreeform(const velmor::File& file, const std::vector<Item>& items) {
    std::vector<Freeform> out;
    // The library's lookup walks the freeform items in order, passes over
    // empty names and stops at the first item without a name atom.
    std::vector<std::string> searched, means;
    // The two lists grow together, so an index from Target fits both.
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
        // An empty name has no target, since as a request it would match every name. An item
        // without a target is neither reachable nor hidden.
        int target = it.name.empty() ? -1 : targets.Target(it.name);
        if (target >= 0 && !repeat) {
            // With "NOTES" stored before "NOTE", a request for "NOTE" stops at "NOTES", which is
            // then named as hiding it.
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
                // For a damaged item or one without values the list cannot tell the answer, so the
                // library is asked.
                if (file.FindCustom(f.name, &f.value)) f.reachable = true;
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
        // Reading p[1] is within bounds: p[0] is not the terminator, so at worst p[1] is.
        if (static_cast<unsigned char>(p[0]) == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA9) {
            out += '\xA9';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool CoveredByCode(std::string_view type) {
    const velmor::CatalogueItem* item = velmor::FindCatalogueItem(std::string(type));
    return item && (item->code >= 0 || item->form == velmor::ItemForm::Picture ||
                    item->form == velmor::ItemForm::Freeform);
}

std::string ItemTypeText(std::string_view type) {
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

const char* ItemName(std::string_view type) {
    const velmor::CatalogueItem* item = velmor::FindCatalogueItem(std::string(type));
    return item ? item->name : "";
}

DecodedValue Decode(const velmor::ValueView& v) {
    DecodedValue d;
    d.size = v.bytes.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.bytes.data());
    size_t n = v.bytes.size();
    int64_t number = 0;
    switch (v.indicator) {
        case 1:
            d.kind = DecodedValue::kText;
            d.text = std::string(v.bytes);
            return d;
        case 21:
        case 22:
            // An integer that cannot be read falls through to the hex dump. Pictures get their
            // format and the dump as well.
            if (v.AsInteger(&number)) {
                d.kind = DecodedValue::kInteger;
                d.number = number;
                return d;
            }
            break;
        case 13: d.kind = DecodedValue::kPicture; d.format = "JPEG"; break;
        case 14: d.kind = DecodedValue::kPicture; d.format = "PNG"; break;
        case 27: d.kind = DecodedValue::kPicture; d.format = "BMP"; break;
        case 12: d.kind = DecodedValue::kPicture; d.format = "GIF"; break;
        default: break;
    }
    // Shows at most 16 bytes: 20 bytes give 16 pairs and " ...". The buffer fits a blank, two
    // digits and the terminator exactly.
    size_t shown = n < 16 ? n : 16;
    for (size_t i = 0; i < shown; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", p[i]);
        d.hex += buf;
    }
    if (n > shown) d.hex += " ...";
    return d;
}

bool IsTextItem(std::string_view type) {
    // The movement number and count are the integers of that kind.
    if (type == "\xA9mvi" || type == "\xA9mvc") return false;
    // Has to follow the test above, as the two movement types also begin with 0xA9.
    if (type.size() == 4 && static_cast<unsigned char>(type[0]) == 0xA9) return true;
    for (const TextCode& t : kTextCodes)
        if (type == StoredType(t.item)) return true;
    static const char* const kNamedTexts[] = {"sonm", "soar", "soaa", "soal", "soco",
                                              "sosn", "egid", "ownr", "xid ", "sdes"};
    for (const char* t : kNamedTexts)
        if (type == t) return true;
    return false;
}

DecodedValue Decode(const velmor::ValueView& v, std::string_view type) {
    // Text stored under another indicator is still shown as text if it is valid UTF-8; otherwise
    // the indicator decides.
    if (v.indicator != 1 && IsTextItem(type) && IsUtf8(v.bytes)) {
        DecodedValue d;
        d.size = v.bytes.size();
        d.kind = DecodedValue::kText;
        d.text = std::string(v.bytes);
        return d;
    }
    return Decode(v);
}

DecodedValue Decode(const ItemValue& v, const std::string& type) {
    velmor::ValueView view;
    view.indicator = v.indicator;
    view.bytes = v.bytes;
    return Decode(view, type);
}

const char* GenreName(unsigned id3Number) {
    return id3Number < kGenreCount ? kGenres[id3Number] : nullptr;
}

const char* MediaKindName(unsigned value) {
    // The first entry with the value wins, so where several names share a number their order in
    // the table chooses the one shown.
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
