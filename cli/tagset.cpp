/*
 * Holds the tags of a file as one TagSet value that can be read, compared and written back.
 * ReadTagSet fills a set from an open file and TagSetFromJson fills one from the JSON that info
 * writes; Differences then lists what separates two sets, and WriteTagSet applies the same
 * separation to an open file. Texts, numbers, freeform items and other items that a set lacks
 * count as absent, while withOthers and withPictures say whether a set speaks for the whole item
 * list and for the pictures. The raw values behind the text codes travel beside the plain texts in
 * textItems, so that a type indicator or further values survive a copy.
 */
#include "cli/tagset.h"

#include <algorithm>
#include <cstring>

#include "cli/items.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "cli/handle.h"

namespace velmor_cli {

namespace {

// The number that stands for an absent tag. The media kind has its own marker, so that a stored
// media kind of 0 stays distinct from none; the setters, Differences and WriteTagSet all rely on
// this one mapping.
unsigned RemovalValue(uint8_t code) { return code == kMediaKind ? kNoMediaKind : 0; }

const char* NumberName(uint8_t code) {
    for (const NumberCode& n : kNumberCodes)
        if (n.code == code) return n.name;
    return "?";
}

// A value as a difference line shows it: a JSON string, shortened.
std::string Shown(const std::string& bytes) {
    // Up to 60 bytes are shown whole, though the cut is at 50, so a text barely over the cut is
    // not shortened just to make room for the note on its length.
    if (bytes.size() <= 60) return JsonString(bytes);
    std::string head = bytes.substr(0, 50);
    // Not in the middle of a UTF-8 sequence.
    while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
    // Once the continuation bytes are gone, the lead byte before them goes too, since alone it
    // would be broken UTF-8. This also drops a character that was complete at the cut: with C3 A9
    // as bytes 49 and 50, the head ends after 48 bytes.
    if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.pop_back();
    // The count is of the whole value in bytes, not of the part cut off nor of characters.
    return JsonString(head) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string GenreShown(const Genre& g) {
    if (!g.present) return "(none)";
    if (g.isNumber) return std::to_string(g.number);
    return Shown(g.text);
}

// A total of 0 is still written out, so track 3 without a total shows as 3/0.
std::string PairShown(bool has, unsigned n, unsigned total) {
    if (!has) return "(none)";
    return std::to_string(n) + "/" + std::to_string(total);
}

void Line(std::vector<std::string>* out, const std::string& name, const std::string& from,
          const std::string& to) {
    out->push_back(name + ": " + from + " -> " + to);
}

// Two absent genres are equal whatever their other fields hold. A genre by number and one by text
// differ even if the number names that text, because they are stored differently.
bool SameGenre(const Genre& a, const Genre& b) {
    if (a.present != b.present) return false;
    if (!a.present) return true;
    if (a.isNumber != b.isNumber) return false;
    return a.isNumber ? a.number == b.number : a.text == b.text;
}

// The bytes are compared only when both sides hold them. Sets read without picture data are told
// apart by size and type alone.
bool SamePicture(const Picture& a, const Picture& b) {
    return a.size == b.size && std::strcmp(a.type, b.type) == 0 &&
           (a.data.empty() || b.data.empty() || a.data == b.data);
}

std::string PictureShown(const Picture& p) {
    return std::string(p.type) + ", " + std::to_string(p.size) + " bytes";
}

// Order counts, and so does the type indicator: the same bytes stored with indicator 0 and with 1
// are different values.
bool SameValues(const std::vector<ItemValue>& a, const std::vector<ItemValue>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].indicator != b[i].indicator || a[i].bytes != b[i].bytes) return false;
    return true;
}

// The item type goes to Decode along with the value, so that a text stored with indicator 0 is
// still shown as text and not as a byte count. No values at all reads as an absent item.
std::string ValuesShown(const std::vector<ItemValue>& values, const std::string& type) {
    if (values.empty()) return "(none)";
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        DecodedValue d = Decode(values[i], type);
        std::string one = d.kind == DecodedValue::kText      ? Shown(d.text)
                          : d.kind == DecodedValue::kInteger ? std::to_string(d.number)
                                                             : std::to_string(d.size) + " bytes";
        out += (i ? ", " : "") + one;
    }
    return out;
}

// Values with the type indicator of each, for a change of how a text is
// stored.
std::string StoredShown(const Item& item) {
    std::string out = ValuesShown(item.values, item.type) + " (type indicator";
    for (size_t i = 0; i < item.values.size(); ++i)
        out += (i ? ", " : " ") + std::to_string(item.values[i].indicator);
    return out + ")";
}

// An empty text gives no values, which is how the sets express removal; otherwise the result is
// one value with indicator 1, plain UTF-8 text.
std::vector<ItemValue> TextValues(const std::string& text) {
    std::vector<ItemValue> v;
    if (!text.empty()) {
        v.resize(1);
        v[0].indicator = 1;
        v[0].bytes = text;
    }
    return v;
}

// Parses a type as info writes it: the copyright sign as UTF-8, other bytes
// outside printable ASCII as \xNN.
bool ParseItemType(const std::string& text, std::string* out) {
    std::string t;
    for (size_t i = 0; i < text.size(); ++i) {
        // The sign takes two bytes in UTF-8 but one in the stored type, so one extra byte is
        // skipped here and the loop skips the other.
        if (text.compare(i, 2, "\xC2\xA9") == 0) {
            t += '\xA9';
            ++i;
        } else if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
            // Two hex digits make one byte: for \xA9 the A gives 10, the shift makes it 160, and
            // the 9 brings it to 169. The index then moves 3 on, past the x and both digits. A \x
            // with fewer than two characters after it does not come here and is taken literally.
            unsigned v = 0;
            for (size_t k = i + 2; k < i + 4; ++k) {
                char c = text[k];
                v <<= 4;
                if (c >= '0' && c <= '9') v |= unsigned(c - '0');
                else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
                else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
                else return false;
            }
            t += char(v);
            i += 3;
        } else {
            t += text[i];
        }
    }
    // The length is checked after decoding, since the written form may be longer: \xA9gen has
    // seven characters and gives four bytes. *out is set only on success.
    if (t.size() != 4) return false;
    *out = t;
    return true;
}

// A value in info's JSON form back as the stored value; false when info
// shows only a part of it.
bool ValueFromJson(const JsonValue& v, ItemValue* out, std::string* error) {
    // The lookups give null when the value is not an object, so the one check below covers a wrong
    // shape as well as a missing member.
    const JsonValue* indicator = v.kind == JsonValue::kObject ? v.Find("typeIndicator") : nullptr;
    const JsonValue* kind = v.kind == JsonValue::kObject ? v.Find("kind") : nullptr;
    const JsonValue* value = v.kind == JsonValue::kObject ? v.Find("value") : nullptr;
    const JsonValue* size = v.kind == JsonValue::kObject ? v.Find("size") : nullptr;
    unsigned n = 0, bytes = 0;
    // The indicator may be at most 0xFFFFFF, the largest number that three bytes hold.
    if (!indicator || !JsonUnsigned(*indicator, 0xFFFFFF, &n) || !kind ||
        kind->kind != JsonValue::kString || !value || !size || !JsonUnsigned(*size, 0xFFFFFFFFu, &bytes)) {
        *error = "a value is not {\"typeIndicator\", \"kind\", \"value\", \"size\"}";
        return false;
    }
    out->indicator = n;
    out->bytes.clear();
    if (kind->text == "text") {
        // The comma sets the message and then makes the returned value false; the error returns
        // below use the same form.
        if (value->kind != JsonValue::kString) return (*error = "a text value is not a string"), false;
        // The text alone decides the bytes. Its size must be present but is not compared, so a
        // text edited in the JSON needs no matching edit of its size.
        out->bytes = value->text;
        return true;
    }
    if (kind->text == "integer") {
        // The size decides how many bytes are stored, so it is needed here even though the number
        // itself might fit in fewer.
        if (value->kind != JsonValue::kNumber || bytes == 0 || bytes > 8)
            return (*error = "an integer value is not a number of 1 to 8 bytes"), false;
        bool negative = !value->text.empty() && value->text[0] == '-';
        unsigned long long magnitude = 0;
        for (char c : value->text.substr(negative ? 1 : 0)) {
            if (c < '0' || c > '9') return (*error = "an integer value is not whole"), false;
            magnitude = magnitude * 10 + unsigned(c - '0');
        }
        // Negative numbers become two's complement by inverting and adding one, done on an
        // unsigned type where wrapping is well defined.
        unsigned long long x = negative ? ~magnitude + 1 : magnitude;
        // Each byte is put in front of the ones before it, from the lowest up, which leaves the
        // value big-endian. For -2 in 2 bytes, FE goes in first and then FF before it, giving FF
        // FE.
        for (unsigned i = 0; i < bytes; ++i) out->bytes.insert(out->bytes.begin(), char(x >> (8 * i)));
        return true;
    }
    // Pictures and bytes: info gives every byte in base64, and the first 16
    // in hex (all that earlier versions gave).
    if (const JsonValue* whole = v.Find("base64")) {
        if (whole->kind != JsonValue::kString || !FromBase64(whole->text, &out->bytes))
            return (*error = "a base64 value is not base64"), false;
        // The decoded length must equal the stated size, so a truncated or edited value is refused
        // rather than stored.
        if (out->bytes.size() != bytes)
            return (*error = "a base64 value does not hold its size in bytes"), false;
        return true;
    }
    if (value->kind != JsonValue::kString) return (*error = "a bytes value is not a string"), false;
    // The hex form holds 16 bytes at most, so a longer value without base64 cannot be restored and
    // is refused instead of being stored cut short.
    if (bytes > 16) {
        *error = "a value of " + std::to_string(bytes) +
                 " bytes, of which info --json shows 16 (velmor copy copies such items)";
        return false;
    }
    const std::string& h = value->text;
    // Each step covers two digits and one separator, which is not looked at. For "0A FF" with size
    // 2, i is 0 and then 3, and the bytes are 0A and FF; digits past the stated size are not read.
    for (size_t i = 0; i + 1 < h.size() + 1 && out->bytes.size() < bytes; i += 3) {
        // A single digit left at the end stops the loop, and the length check below then reports
        // the value as too short.
        if (i + 2 > h.size()) break;
        unsigned v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = h[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else return (*error = "a bytes value is not hex"), false;
        }
        out->bytes += char(v);
    }
    if (out->bytes.size() != bytes) return (*error = "a bytes value is shorter than its size"), false;
    return true;
}

// Appends to *out, so callers pass an empty list. An empty array succeeds and leaves no values;
// after a failure *out may hold the values parsed before the bad one.
bool ValuesFromJson(const JsonValue* values, std::vector<ItemValue>* out, std::string* error) {
    if (!values || values->kind != JsonValue::kArray) {
        *error = "\"values\" is not an array";
        return false;
    }
    for (const JsonValue& v : values->items) {
        ItemValue iv;
        if (!ValueFromJson(v, &iv, error)) return false;
        out->push_back(iv);
    }
    return true;
}

// Whether the type is the item of a text code (the copyright item aside,
// whose notice form holds no data values).
bool IsTextCodeItem(const std::string& type) {
    if (type == "cprt") return false;
    // The genre text has its own field in the set rather than an entry in texts, but its stored
    // values are kept in textItems like those of the text codes, where StoredText looks for them.
    if (type == "\xA9gen") return true;
    for (const TextCode& t : kTextCodes)
        if (type == StoredType(t.item)) return true;
    return false;
}

const Item* FindType(const std::vector<Item>& items, const std::string& type) {
    for (const Item& it : items)
        if (it.type == type) return &it;
    return nullptr;
}

// Items the tool has no name for are shown by their type, in the escaped form that ParseItemType
// reads back.
std::string OtherName(const std::string& type) {
    const char* name = ItemName(type);
    return *name ? std::string(name) : "item " + ItemTypeText(type);
}

// These keys are accepted in the JSON but not read: only the number beside them sets the tag, so
// editing a name alone changes nothing.
bool IsDerivedName(const std::string& key) {
    return key == "genre-name" || key == "media-kind-name" || key == "advisory-name";
}

bool SetPredefined(velmor::File& file, uint8_t code, const char* text, unsigned value,
                   unsigned total) {
    velmor::Predefined tag;
    // The number and pair codes pass a null text, which leaves the tag's text untouched. An empty
    // string is a text that is given, and stands for none.
    if (text) tag.text = text;
    if (code == kGenre) tag.number = value;
    // The tag holds 16-bit values. The numbers for track, disc and genre taken from JSON are
    // limited to 65535 beforehand, so they pass this narrowing unchanged.
    tag.value = uint16_t(value);
    tag.total = uint16_t(total);
    return Tried([&] { return file.SetPredefined(code, tag); });
}

}  // namespace

// Null when the set has no such text. The pointer leads into the texts vector, so it must not be
// kept across SetText.
const std::string* TagSet::Text(uint8_t code) const {
    for (const auto& t : texts)
        if (t.first == code) return &t.second;
    return nullptr;
}

// Null stands for the code's removal value. As with Text, the pointer does not outlast a change of
// the vector.
const unsigned* TagSet::Number(uint8_t code) const {
    for (const auto& n : numbers)
        if (n.first == code) return &n.second;
    return nullptr;
}

// Both mean and name must match in full, unlike the library's own lookup, which accepts a stored
// name that merely begins with the request.
const Item* TagSet::FindFreeform(const std::string& mean, const std::string& name) const {
    for (const Item& f : freeform)
        if (f.mean == mean && f.name == name) return &f;
    return nullptr;
}

// Gives the raw item behind a text only while its first value still equals that text. SetText
// leaves textItems alone, so after a change from "A" to "B" the old item no longer matches and
// null comes back, which keeps stale values from being written over the new text. A genre held as
// a number has no stored text either.
const Item* TagSet::StoredText(uint8_t code) const {
    const std::string* text = code == kGenre ? (genre.present && !genre.isNumber ? &genre.text
                                                                                 : nullptr)
                                             : Text(code);
    if (!text) return nullptr;
    std::string type = "\xA9gen";
    for (const TextCode& t : kTextCodes)
        if (t.code == code) type = StoredType(t.item);
    for (const Item& it : textItems)
        if (it.type == type)
            return !it.values.empty() && it.values[0].bytes == *text ? &it : nullptr;
    return nullptr;
}

const Item* TagSet::FindOther(const std::string& type) const {
    for (const Item& o : others)
        if (o.type == type) return &o;
    return nullptr;
}

// Any earlier entry is erased before the new one is appended, so a code occurs once at most. The
// order of texts carries no meaning, as lookups go by code and output follows the code table.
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
    // A removal value is not stored: its absence already says the same, and Number then gives
    // null.
    if (value != RemovalValue(code)) numbers.push_back({code, value});
}

// Replaces the item with one of a single plain text value, dropping any further values and
// indicators it had. An empty text removes it from the set, which WriteTagSet takes as removal
// from the file.
void TagSet::SetFreeform(const std::string& mean, const std::string& name, const std::string& text) {
    freeform.erase(std::remove_if(freeform.begin(), freeform.end(),
                                  [&](const Item& f) { return f.mean == mean && f.name == name; }),
                   freeform.end());
    if (text.empty()) return;
    Item f;
    f.type = "----";
    f.mean = mean;
    f.name = name;
    f.hasName = true;
    f.values = TextValues(text);
    freeform.push_back(f);
}

void TagSet::SetOther(const std::string& type, const std::string& text) {
    others.erase(std::remove_if(others.begin(), others.end(),
                                [&](const Item& o) { return o.type == type; }),
                 others.end());
    if (text.empty()) {
        // Without the whole list a removal must still be said: an item with
        // no values stands for it.
        if (!withOthers) {
            // Differences and WriteTagSet find this entry and see its empty list of values as the
            // wanted state; without it, an absent type would mean "leave as it is".
            Item o;
            o.type = type;
            others.push_back(o);
        }
        return;
    }
    Item o;
    o.type = type;
    o.values = TextValues(text);
    others.push_back(o);
}

// Without pictureData the set knows only the size and type of each picture. WriteTagSet compares
// and writes the bytes themselves, so both of its sets need the data when pictures are to be
// written.
TagSet ReadTagSet(const velmor::File& handle, bool pictureData) {
    TagSet s;
    for (const TextCode& t : kTextCodes) {
        std::string text;
        if (GetText(handle, t.code, &text)) s.texts.push_back({t.code, text});
    }
    // The flag is false for 0/0, so a pair of zeros and a missing pair look the same from here on.
    s.hasTrack = GetNumber(handle, kTrack, &s.track, &s.trackTotal);
    s.hasDisc = GetNumber(handle, kDisc, &s.disc, &s.discTotal);
    for (const NumberCode& n : kNumberCodes) {
        unsigned value = 0, total = 0;
        if (GetNumber(handle, n.code, &value, &total)) s.numbers.push_back({n.code, value});
    }
    s.genre = GetGenre(handle);
    for (const Item& it : ListItems(handle)) {
        if (it.IsFreeform()) {
            // Of several items with one mean and name the first is kept, since FindFreeform and
            // the writing address an item by those two and could not tell them apart.
            if (!s.FindFreeform(it.mean, it.name)) s.freeform.push_back(it);
        } else if (!CoveredByCode(it.type) && it.key.empty() && !s.FindOther(it.type)) {
            // Only items that no code reaches land here, one per type. Items with a key are left
            // out, and the items of the text codes go to textItems in the branch below as raw
            // values beside the texts already read.
            s.others.push_back(it);
        } else if (IsTextCodeItem(it.type) && it.key.empty() && !FindType(s.textItems, it.type)) {
            s.textItems.push_back(it);
        }
    }
    // The whole list has been walked, so a type missing from others is truly absent and may count
    // as a removal when this set is the target.
    s.withOthers = true;
    s.withPictures = true;
    s.pictures = GetPictures(handle, pictureData);
    return s;
}

// Builds the set in a local and moves it to *out at the very end, so a refused JSON leaves *out as
// it was. The "tags", "freeform" and "items" members may each be missing.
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
            // Each table that recognises the key sets this. A key that none claims is an error, so
            // a misspelt tag is reported and not silently dropped.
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
                // The number is required and the total optional: {"number": 3} gives 3/0. Both at
                // 0 count as no pair, matching what GetNumber reports for a file.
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
                    // An empty string or the number 0 means no genre. SameGenre looks at present
                    // first, so the other fields do not matter then.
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
            // The names info shows beside numbers follow from them.
            if (IsDerivedName(key)) known = true;
            // Items beyond the codes by their name: "items" holds them whole
            // when it is there; otherwise a text here is taken.
            for (const NamedItem& n : kNamedItems) {
                if (key != n.name) continue;
                known = true;
                // The check for a text comes after this, because info may show a non-text value
                // under such a name; the "items" list then supplies it.
                if (object.Find("items")) continue;
                if (v.kind != JsonValue::kString) {
                    *error = "tag \"" + key + "\" is not a text; the \"items\" of info --json "
                             "hold its value";
                    return false;
                }
                // An empty text becomes a removal entry, because withOthers is switched on here
                // only for a JSON that has "items".
                s.SetOther(n.type, v.text);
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
            const JsonValue* mean = f.kind == JsonValue::kObject ? f.Find("mean") : nullptr;
            const JsonValue* values = f.kind == JsonValue::kObject ? f.Find("values") : nullptr;
            // The name must be non-empty and free of zero bytes, and a mean that is given must be
            // a non-empty string. Either "values" or "value" must be there; a null "value" is
            // accepted and yields no values.
            if (!name || name->kind != JsonValue::kString || name->text.empty() ||
                std::memchr(name->text.data(), 0, name->text.size()) ||
                (mean && (mean->kind != JsonValue::kString || mean->text.empty())) ||
                (!values && (!value || (value->kind != JsonValue::kString &&
                                        value->kind != JsonValue::kNull)))) {
                *error = "a freeform entry is not {\"name\": string, \"mean\": string, "
                         "\"values\": [...]} (or \"value\": string)";
                return false;
            }
            // Only the first five bytes are tested, so "coverage" is refused as well.
            if (name->text.compare(0, 5, "cover") == 0) {
                *error = "freeform name \"" + name->text + "\" begins with 'cover' (that names the pictures)";
                return false;
            }
            Item item;
            item.type = "----";
            item.hasName = true;
            item.mean = mean ? mean->text : "com.apple.iTunes";
            item.name = name->text;
            // The full list wins over the single text when both are given, as it alone keeps
            // indicators and further values.
            if (values) {
                if (!ValuesFromJson(values, &item.values, error)) {
                    *error = "freeform \"" + item.name + "\": " + *error;
                    return false;
                }
            } else if (value->kind == JsonValue::kString) {
                item.values = TextValues(value->text);
            }
            // An entry without values is dropped, which makes the item absent from the set and so
            // a removal on writing. The first of two entries with the same mean and name wins, as
            // in ReadTagSet.
            if (!item.values.empty() && !s.FindFreeform(item.mean, item.name)) s.freeform.push_back(item);
        }
    }
    const JsonValue* items = object.Find("items");
    if (items && items->kind != JsonValue::kArray) {
        *error = "\"items\" is not an array";
        return false;
    }
    if (items) {
        // The presence of the array is enough: an empty "items" states that the file should hold
        // no other items.
        s.withOthers = true;
        for (const JsonValue& it : items->items) {
            const JsonValue* type = it.kind == JsonValue::kObject ? it.Find("type") : nullptr;
            const JsonValue* mean = it.kind == JsonValue::kObject ? it.Find("mean") : nullptr;
            const JsonValue* key = it.kind == JsonValue::kObject ? it.Find("key") : nullptr;
            Item item;
            if (!type || type->kind != JsonValue::kString || !ParseItemType(type->text, &item.type)) {
                *error = "an item has no \"type\" of four characters";
                return false;
            }
            // Freeform items come from "freeform", the codes' from "tags";
            // keyed metadata is not an item of the list.
            bool textItem = IsTextCodeItem(item.type) && !FindType(s.textItems, item.type);
            // A text code's item is let through just for its stored form. The text itself comes
            // from "tags", and StoredText ignores the item when the two disagree, so an edit made
            // in "tags" prevails over the old value in "items".
            if (item.type == "----" || (mean && mean->kind == JsonValue::kString) ||
                (CoveredByCode(item.type) && !textItem) ||
                (key && key->kind == JsonValue::kString) || s.FindOther(item.type))
                continue;
            if (!ValuesFromJson(it.Find("values"), &item.values, error)) {
                *error = "item \"" + type->text + "\": " + *error;
                return false;
            }
            if (item.values.empty()) continue;
            (textItem ? s.textItems : s.others).push_back(item);
        }
    }
    *out = std::move(s);
    return true;
}

// Gives one "name: from -> to" line per difference, and an empty list when there is none.
// WriteTagSet makes its own comparisons in much the same order, so a kind of tag added to one must
// be added to the other, or the lines shown and the changes written drift apart.
std::vector<std::string> Differences(const TagSet& from, const TagSet& to) {
    std::vector<std::string> out;
    for (const TextCode& t : kTextCodes) {
        const std::string* a = from.Text(t.code);
        const std::string* b = to.Text(t.code);
        // A missing text and an empty one are equal.
        if ((a ? *a : "") != (b ? *b : ""))
            Line(&out, t.name, a ? Shown(*a) : "(none)", b ? Shown(*b) : "(none)");
    }
    // The same text stored differently (another type indicator, further
    // values) is a change as well.
    for (const TextCode& t : kTextCodes) {
        const Item* a = from.StoredText(t.code);
        const Item* b = to.StoredText(t.code);
        if (a && b && !SameValues(a->values, b->values))
            Line(&out, t.name, StoredShown(*a), StoredShown(*b));
    }
    const Item* ga = from.StoredText(kGenre);
    const Item* gb = to.StoredText(kGenre);
    if (ga && gb && !SameValues(ga->values, gb->values))
        Line(&out, "genre", StoredShown(*ga), StoredShown(*gb));
    // The numbers are looked at only if the flags agree and the target has a pair, so both sides
    // have one by then. Leftover numbers of an absent pair cause no line.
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
        // A missing number is replaced by its removal value, so an explicit entry with that value
        // equals no entry.
        if ((a ? *a : RemovalValue(n.code)) != (b ? *b : RemovalValue(n.code)))
            Line(&out, n.name, a ? std::to_string(*a) : "(none)", b ? std::to_string(*b) : "(none)");
    }
    if (!SameGenre(from.genre, to.genre))
        Line(&out, "genre", GenreShown(from.genre), GenreShown(to.genre));
    // This pass finds changed and removed items, and the next one adds those only the target has;
    // together they report each mean and name once.
    for (const Item& f : from.freeform) {
        const Item* b = to.FindFreeform(f.mean, f.name);
        if (!b || !SameValues(f.values, b->values))
            Line(&out, "freeform " + JsonString(f.mean + ":" + f.name), ValuesShown(f.values, "----"),
                 b ? ValuesShown(b->values, "----") : "(none)");
    }
    for (const Item& f : to.freeform)
        if (!from.FindFreeform(f.mean, f.name))
            Line(&out, "freeform " + JsonString(f.mean + ":" + f.name), "(none)", ValuesShown(f.values, "----"));
    for (const Item& o : from.others) {
        const Item* b = to.FindOther(o.type);
        // A type the target does not mention is a removal only if the target speaks for the whole
        // list. Otherwise it is passed over, while an entry without values still counts as one.
        if ((b || to.withOthers) && !SameValues(o.values, b ? b->values : std::vector<ItemValue>()))
            Line(&out, OtherName(o.type), ValuesShown(o.values, o.type),
                 b ? ValuesShown(b->values, o.type) : "(none)");
    }
    // An entry without values asks for a removal, and there is nothing to remove when the other
    // side lacks the type.
    for (const Item& o : to.others)
        if (!from.FindOther(o.type) && !o.values.empty())
            Line(&out, OtherName(o.type), "(none)", ValuesShown(o.values, o.type));
    if (from.withPictures && to.withPictures) {
        size_t n = std::max(from.pictures.size(), to.pictures.size());
        // Pictures are compared by position, not matched by content. Putting X before A and B
        // gives three lines: A to X, B to A, and none to B.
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

namespace {

// Writes the stored values that the target holds for the text of `code`
// (type indicator and further values included) where they differ from the
// file's; `wrote`: the text has just been set, as one plain UTF-8 value.
bool WriteStored(velmor::File& handle, const TagSet& current, const TagSet& target, uint8_t code,
                 bool wrote, std::string* error) {
    // Null means the target has no raw item that fits its text, so the plain text is all there is
    // to write.
    const Item* stored = target.StoredText(code);
    if (!stored) return true;
    const Item* now = current.StoredText(code);
    bool plain = stored->values.size() == 1 && stored->values[0].indicator == 1;
    // After the text has been set, the file holds one value with indicator 1, so only a different
    // form needs writing: a target stored with indicator 0 does, a plain one does not. If the text
    // was left alone, the file's own stored values decide.
    if (wrote ? plain : now && SameValues(now->values, stored->values)) return true;
    return WriteItem(handle, stored->type, stored->values, error);
}

}  // namespace

// `current` must describe what the handle holds now, since only its differences from `target` are
// written. The first failure stops the work and is named in *failed; changes already made to the
// handle are not undone.
bool WriteTagSet(velmor::File& handle, const TagSet& current, const TagSet& target, std::string* failed) {
    std::string error;
    for (const TextCode& t : kTextCodes) {
        const std::string* a = current.Text(t.code);
        const std::string* b = target.Text(t.code);
        bool wrote = (a ? *a : "") != (b ? *b : "");
        if (wrote && !SetPredefined(handle, t.code, b ? b->c_str() : "", 0, 0)) {
            *failed = t.name;
            return false;
        }
        // This has to follow the setting of the text, which stores one plain value and would
        // otherwise replace the indicator and further values written here.
        if (!WriteStored(handle, current, target, t.code, wrote, &error)) {
            *failed = std::string(t.name) + " (" + error + ")";
            return false;
        }
    }
    // A pair the target lacks is written as 0/0, the value that removes it.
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
        // A number missing from the target is written as its removal value, so the same call
        // covers change and removal.
        unsigned to = b ? *b : RemovalValue(n.code);
        if ((a ? *a : RemovalValue(n.code)) == to) continue;
        if (!SetPredefined(handle, n.code, nullptr, to, 0)) {
            *failed = NumberName(n.code);
            return false;
        }
    }
    if (!SameGenre(current.genre, target.genre)) {
        const Genre& g = target.genre;
        // A numbered genre goes with an empty text, a text genre with the number 0, and an absent
        // one with both, so that only one form is given at a time.
        bool ok = g.present && g.isNumber ? SetPredefined(handle, kGenre, "", g.number, 0)
                                          : SetPredefined(handle, kGenre, g.present ? g.text.c_str() : "", 0, 0);
        if (!ok) {
            *failed = "genre";
            return false;
        }
    }
    // For a numbered or absent genre StoredText gives null, and this does nothing.
    if (!WriteStored(handle, current, target, kGenre, !SameGenre(current.genre, target.genre),
                     &error)) {
        *failed = "genre (" + error + ")";
        return false;
    }
    // Freeform items by mean and name, exactly: the library's lookup by the
    // beginning of a name is not used.
    for (const Item& f : current.freeform) {
        const Item* b = target.FindFreeform(f.mean, f.name);
        if (b && SameValues(f.values, b->values)) continue;
        if (!WriteFreeform(handle, f.mean, f.name, b ? b->values : std::vector<ItemValue>(), &error)) {
            *failed = "freeform " + JsonString(f.mean + ":" + f.name) + " (" + error + ")";
            return false;
        }
    }
    for (const Item& f : target.freeform)
        if (!current.FindFreeform(f.mean, f.name) &&
            !WriteFreeform(handle, f.mean, f.name, f.values, &error)) {
            *failed = "freeform " + JsonString(f.mean + ":" + f.name) + " (" + error + ")";
            return false;
        }
    for (const Item& o : current.others) {
        const Item* b = target.FindOther(o.type);
        // The target says nothing about this type and does not claim the whole list, so the file's
        // item stays.
        if (!b && !target.withOthers) continue;
        std::vector<ItemValue> to = b ? b->values : std::vector<ItemValue>();
        if (SameValues(o.values, to)) continue;
        if (!WriteItem(handle, o.type, to, &error)) {
            *failed = OtherName(o.type) + " (" + error + ")";
            return false;
        }
    }
    // Adds the types the file does not have yet. Entries without values are removals with nothing
    // to act on.
    for (const Item& o : target.others)
        if (!current.FindOther(o.type) && !o.values.empty() &&
            !WriteItem(handle, o.type, o.values, &error)) {
            *failed = OtherName(o.type) + " (" + error + ")";
            return false;
        }
    if (target.withPictures) {
        // The bytes are compared and not the type, which is derived from them. One differing
        // picture is enough to rewrite the whole list.
        bool same = current.pictures.size() == target.pictures.size();
        for (size_t i = 0; same && i < target.pictures.size(); ++i)
            same = current.pictures[i].size == target.pictures[i].size &&
                   current.pictures[i].data == target.pictures[i].data;
        if (!same) {
            // Index 0 is removed each time because the remaining pictures move down by one. The
            // count comes from `current`, so it must match the file for the list to end up empty.
            for (size_t i = 0; i < current.pictures.size(); ++i)
                if (!SetPicture(handle, 0, Bytes())) {
                    *failed = "the pictures";
                    return false;
                }
            // With the list empty, each index equals the number of pictures so far and therefore
            // appends: going from three pictures to two removes index 0 three times and then sets
            // 0 and 1, in the target's order.
            for (size_t i = 0; i < target.pictures.size(); ++i) {
                const Bytes& b = target.pictures[i].data;
                if (!SetPicture(handle, unsigned(i), b)) {
                    *failed = "picture " + std::to_string(i + 1);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace velmor_cli
