#include "cli/tagset.h"

#include <algorithm>
#include <cstring>

#include "cli/items.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

unsigned RemovalValue(uint8_t code) { return code == kMediaKind ? kNoMediaKind : 0; }

const char* NumberName(uint8_t code) {
    for (const NumberCode& n : kNumberCodes)
        if (n.code == code) return n.name;
    return "?";
}

// A value as a difference line shows it: a JSON string, shortened.
std::string Shown(const std::string& bytes) {
    if (bytes.size() <= 60) return JsonString(bytes);
    std::string head = bytes.substr(0, 50);
    // Not in the middle of a UTF-8 sequence.
    while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
    if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.pop_back();
    return JsonString(head) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string GenreShown(const Genre& g) {
    if (!g.present) return "(none)";
    if (g.isNumber) return std::to_string(g.number);
    return Shown(g.text);
}

std::string PairShown(bool has, unsigned n, unsigned total) {
    if (!has) return "(none)";
    return std::to_string(n) + "/" + std::to_string(total);
}

void Line(std::vector<std::string>* out, const std::string& name, const std::string& from,
          const std::string& to) {
    out->push_back(name + ": " + from + " -> " + to);
}

bool SameGenre(const Genre& a, const Genre& b) {
    if (a.present != b.present) return false;
    if (!a.present) return true;
    if (a.isNumber != b.isNumber) return false;
    return a.isNumber ? a.number == b.number : a.text == b.text;
}

bool SamePicture(const Picture& a, const Picture& b) {
    return a.size == b.size && std::strcmp(a.type, b.type) == 0 &&
           (a.data.empty() || b.data.empty() || a.data == b.data);
}

std::string PictureShown(const Picture& p) {
    return std::string(p.type) + ", " + std::to_string(p.size) + " bytes";
}

bool SameFreeform(const TagSet& a, const TagSet& b) {
    if (a.freeform.size() != b.freeform.size()) return false;
    for (const auto& f : a.freeform) {
        const std::string* v = b.FreeformValue(f.first);
        if (!v || *v != f.second) return false;
    }
    return true;
}

bool SetPredefined(void* handle, uint8_t code, const char* text, unsigned value, unsigned total) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = code;
    m.text = const_cast<char*>(text);
    m.value = uint16_t(value);
    m.total = uint16_t(total);
    return SetPredefinedMeta(&m);
}

}  // namespace

const std::string* TagSet::Text(uint8_t code) const {
    for (const auto& t : texts)
        if (t.first == code) return &t.second;
    return nullptr;
}

const unsigned* TagSet::Number(uint8_t code) const {
    for (const auto& n : numbers)
        if (n.first == code) return &n.second;
    return nullptr;
}

const std::string* TagSet::FreeformValue(const std::string& name) const {
    for (const auto& f : freeform)
        if (f.first == name) return &f.second;
    return nullptr;
}

void TagSet::SetText(uint8_t code, const std::string& text) {
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [&](const std::pair<uint8_t, std::string>& t) { return t.first == code; }),
                texts.end());
    if (!text.empty()) texts.push_back({code, text});
}

void TagSet::SetNumber(uint8_t code, unsigned value) {
    numbers.erase(std::remove_if(numbers.begin(), numbers.end(),
                                 [&](const std::pair<uint8_t, unsigned>& n) { return n.first == code; }),
                  numbers.end());
    if (value != RemovalValue(code)) numbers.push_back({code, value});
}

void TagSet::SetFreeform(const std::string& name, const std::string& value) {
    freeform.erase(std::remove_if(freeform.begin(), freeform.end(),
                                  [&](const std::pair<std::string, std::string>& f) {
                                      return f.first == name;
                                  }),
                   freeform.end());
    if (!value.empty()) freeform.push_back({name, value});
}

TagSet ReadTagSet(void* handle, const std::u16string& path, bool pictureData) {
    TagSet s;
    for (const TextCode& t : kTextCodes) {
        std::string text;
        if (GetText(handle, t.code, &text)) s.texts.push_back({t.code, text});
    }
    s.hasTrack = GetNumber(handle, kTrack, &s.track, &s.trackTotal);
    s.hasDisc = GetNumber(handle, kDisc, &s.disc, &s.discTotal);
    for (const NumberCode& n : kNumberCodes) {
        unsigned value = 0, total = 0;
        if (GetNumber(handle, n.code, &value, &total)) s.numbers.push_back({n.code, value});
    }
    s.genre = GetGenre(handle);
    for (const Freeform& f : GetFreeform(handle, path))
        if (f.reachable) s.freeform.push_back({f.name, f.value});
    s.freeformStored = FreeformNames(path);
    s.withPictures = true;
    s.pictures = GetPictures(handle, pictureData);
    return s;
}

bool TagSetFromJson(const JsonValue& object, TagSet* out, std::string* error) {
    TagSet s;
    if (object.kind != JsonValue::kObject) {
        *error = "the JSON is not an object (velmor info --json on one file gives one)";
        return false;
    }
    const JsonValue* tags = object.Find("tags");
    if (tags && tags->kind != JsonValue::kObject) {
        *error = "\"tags\" is not an object";
        return false;
    }
    if (tags) {
        for (const auto& m : tags->members) {
            const std::string& key = m.first;
            const JsonValue& v = m.second;
            bool known = false;
            for (const TextCode& t : kTextCodes) {
                if (key != t.name) continue;
                known = true;
                if (v.kind != JsonValue::kString) {
                    *error = "tag \"" + key + "\" is not a string";
                    return false;
                }
                s.SetText(t.code, v.text);
            }
            for (const NumberCode& n : kNumberCodes) {
                if (key != n.name) continue;
                known = true;
                unsigned value = 0;
                if (!JsonUnsigned(v, n.maximum, &value)) {
                    *error = "tag \"" + key + "\" is not a number from 0 to " +
                             std::to_string(n.maximum);
                    return false;
                }
                s.SetNumber(n.code, value);
            }
            if (key == "track" || key == "disc") {
                known = true;
                unsigned number = 0, total = 0;
                const JsonValue* nv = v.kind == JsonValue::kObject ? v.Find("number") : nullptr;
                const JsonValue* tv = v.kind == JsonValue::kObject ? v.Find("total") : nullptr;
                if (!nv || !JsonUnsigned(*nv, 65535, &number) ||
                    (tv && !JsonUnsigned(*tv, 65535, &total))) {
                    *error = "tag \"" + key + "\" is not {\"number\": N, \"total\": N}";
                    return false;
                }
                bool has = number != 0 || total != 0;
                if (key == "track") {
                    s.hasTrack = has, s.track = number, s.trackTotal = total;
                } else {
                    s.hasDisc = has, s.disc = number, s.discTotal = total;
                }
            }
            if (key == "genre") {
                known = true;
                if (v.kind == JsonValue::kString) {
                    s.genre.present = !v.text.empty();
                    s.genre.text = v.text;
                } else if (JsonUnsigned(v, 65535, &s.genre.number)) {
                    s.genre.present = s.genre.number != 0;
                    s.genre.isNumber = true;
                } else {
                    *error = "tag \"genre\" is neither a number up to 65535 nor a string";
                    return false;
                }
            }
            if (!known) {
                *error = "unknown tag \"" + key + "\"";
                return false;
            }
        }
    }
    const JsonValue* freeform = object.Find("freeform");
    if (freeform && freeform->kind != JsonValue::kArray) {
        *error = "\"freeform\" is not an array";
        return false;
    }
    if (freeform) {
        for (const JsonValue& f : freeform->items) {
            const JsonValue* name = f.kind == JsonValue::kObject ? f.Find("name") : nullptr;
            const JsonValue* value = f.kind == JsonValue::kObject ? f.Find("value") : nullptr;
            if (!name || name->kind != JsonValue::kString || name->text.empty() ||
                std::memchr(name->text.data(), 0, name->text.size()) || !value ||
                (value->kind != JsonValue::kString && value->kind != JsonValue::kNull)) {
                *error = "a freeform entry is not {\"name\": string, \"value\": string or null}";
                return false;
            }
            if (name->text.compare(0, 5, "cover") == 0) {
                *error = "freeform name \"" + name->text + "\" begins with 'cover' (that names the pictures)";
                return false;
            }
            // null: an item that a longer name hides, which no name reaches.
            if (value->kind == JsonValue::kString && !s.FreeformValue(name->text))
                s.SetFreeform(name->text, value->text);
        }
    }
    *out = std::move(s);
    return true;
}

std::vector<std::string> Differences(const TagSet& from, const TagSet& to) {
    std::vector<std::string> out;
    for (const TextCode& t : kTextCodes) {
        const std::string* a = from.Text(t.code);
        const std::string* b = to.Text(t.code);
        if ((a ? *a : "") != (b ? *b : ""))
            Line(&out, t.name, a ? Shown(*a) : "(none)", b ? Shown(*b) : "(none)");
    }
    if (from.hasTrack != to.hasTrack ||
        (to.hasTrack && (from.track != to.track || from.trackTotal != to.trackTotal)))
        Line(&out, "track", PairShown(from.hasTrack, from.track, from.trackTotal),
             PairShown(to.hasTrack, to.track, to.trackTotal));
    if (from.hasDisc != to.hasDisc ||
        (to.hasDisc && (from.disc != to.disc || from.discTotal != to.discTotal)))
        Line(&out, "disc", PairShown(from.hasDisc, from.disc, from.discTotal),
             PairShown(to.hasDisc, to.disc, to.discTotal));
    for (const NumberCode& n : kNumberCodes) {
        const unsigned* a = from.Number(n.code);
        const unsigned* b = to.Number(n.code);
        if ((a ? *a : RemovalValue(n.code)) != (b ? *b : RemovalValue(n.code)))
            Line(&out, n.name, a ? std::to_string(*a) : "(none)", b ? std::to_string(*b) : "(none)");
    }
    if (!SameGenre(from.genre, to.genre))
        Line(&out, "genre", GenreShown(from.genre), GenreShown(to.genre));
    for (const auto& f : from.freeform) {
        const std::string* b = to.FreeformValue(f.first);
        if (!b || *b != f.second)
            Line(&out, "freeform " + JsonString(f.first), Shown(f.second), b ? Shown(*b) : "(none)");
    }
    for (const auto& f : to.freeform)
        if (!from.FreeformValue(f.first))
            Line(&out, "freeform " + JsonString(f.first), "(none)", Shown(f.second));
    if (from.withPictures && to.withPictures) {
        size_t n = std::max(from.pictures.size(), to.pictures.size());
        for (size_t i = 0; i < n; ++i) {
            bool a = i < from.pictures.size(), b = i < to.pictures.size();
            if (a && b && SamePicture(from.pictures[i], to.pictures[i])) continue;
            Line(&out, "picture " + std::to_string(i + 1),
                 a ? PictureShown(from.pictures[i]) : "(none)",
                 b ? PictureShown(to.pictures[i]) : "(none)");
        }
    }
    return out;
}

bool WriteTagSet(void* handle, const TagSet& current, const TagSet& target, std::string* failed) {
    for (const TextCode& t : kTextCodes) {
        const std::string* a = current.Text(t.code);
        const std::string* b = target.Text(t.code);
        if ((a ? *a : "") == (b ? *b : "")) continue;
        if (!SetPredefined(handle, t.code, b ? b->c_str() : "", 0, 0)) {
            *failed = t.name;
            return false;
        }
    }
    if (current.hasTrack != target.hasTrack || current.track != target.track ||
        current.trackTotal != target.trackTotal)
        if (!SetPredefined(handle, kTrack, nullptr, target.hasTrack ? target.track : 0,
                           target.hasTrack ? target.trackTotal : 0)) {
            *failed = "track";
            return false;
        }
    if (current.hasDisc != target.hasDisc || current.disc != target.disc ||
        current.discTotal != target.discTotal)
        if (!SetPredefined(handle, kDisc, nullptr, target.hasDisc ? target.disc : 0,
                           target.hasDisc ? target.discTotal : 0)) {
            *failed = "disc";
            return false;
        }
    for (const NumberCode& n : kNumberCodes) {
        const unsigned* a = current.Number(n.code);
        const unsigned* b = target.Number(n.code);
        unsigned to = b ? *b : RemovalValue(n.code);
        if ((a ? *a : RemovalValue(n.code)) == to) continue;
        if (!SetPredefined(handle, n.code, nullptr, to, 0)) {
            *failed = NumberName(n.code);
            return false;
        }
    }
    if (!SameGenre(current.genre, target.genre)) {
        const Genre& g = target.genre;
        bool ok = g.present && g.isNumber ? SetPredefined(handle, kGenre, "", g.number, 0)
                                          : SetPredefined(handle, kGenre, g.present ? g.text.c_str() : "", 0, 0);
        if (!ok) {
            *failed = "genre";
            return false;
        }
    }
    if (!SameFreeform(current, target)) {
        // The library reaches an item by the first stored name that begins
        // with the one asked for: removing the stored names in their order
        // removes each item itself, and adding the shorter names first keeps
        // a new name from reaching an item with a longer one.
        for (const std::string& name : current.freeformStored)
            if (!SetCustom(handle, name.c_str(), 0, 0, nullptr)) {
                *failed = "freeform " + JsonString(name);
                return false;
            }
        std::vector<std::pair<std::string, std::string>> add = target.freeform;
        std::stable_sort(add.begin(), add.end(),
                         [](const std::pair<std::string, std::string>& a,
                            const std::pair<std::string, std::string>& b) {
                             return a.first.size() < b.first.size();
                         });
        for (const auto& f : add)
            if (!SetCustom(handle, f.first.c_str(), 0, uint32_t(f.second.size()), f.second.data())) {
                *failed = "freeform " + JsonString(f.first);
                return false;
            }
    }
    if (target.withPictures) {
        bool same = current.pictures.size() == target.pictures.size();
        for (size_t i = 0; same && i < target.pictures.size(); ++i)
            same = current.pictures[i].size == target.pictures[i].size &&
                   current.pictures[i].data == target.pictures[i].data;
        if (!same) {
            for (size_t i = 0; i < current.pictures.size(); ++i)
                if (!SetCustom(handle, "cover", 0, 0, nullptr)) {
                    *failed = "the pictures";
                    return false;
                }
            for (size_t i = 0; i < target.pictures.size(); ++i) {
                const Bytes& b = target.pictures[i].data;
                if (!SetCustom(handle, "cover", uint32_t(i), uint32_t(b.size()), b.data())) {
                    *failed = "picture " + std::to_string(i + 1);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace velmor_cli
