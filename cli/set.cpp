// velmor set: changes text items, numbers, the genre and freeform items,
// saved once at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/handle.h"
#include "cli/items.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

// An empty string is not a number here, so that an empty --genre takes the text branch of
// ParseChange and removes the genre.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "3", "3/12" or "" (empty: remove).
bool ParsePair(const std::string& s, unsigned* number, unsigned* total) {
    *number = *total = 0;
    // Both numbers are 0 by now, which stands for removal.
    if (s.empty()) return true;
    size_t slash = s.find('/');
    if (slash == std::string::npos) return ParseUnsigned(s, 65535, number);
    // Both sides of the slash must be numbers: "3/", "/12" and "3/12/4" are all refused, the last
    // because "12/4" still holds a slash. The limit 65535 lets ApplyChange narrow both to uint16_t
    // without loss.
    return ParseUnsigned(s.substr(0, slash), 65535, number) &&
           ParseUnsigned(s.substr(slash + 1), 65535, total);
}

// One parsed option, filled by ParseChange and carried out by ApplyChange. The kind decides which
// fields count; the others keep their defaults.
struct Change {
    enum Kind { kText, kNumber, kPair, kGenre, kItem, kFreeform } kind = kText;
    std::string option;  // as given, for messages
    uint8_t code = 0;
    std::string text;
    unsigned value = 0;
    unsigned total = 0;
    std::string type;  // kItem: the four stored bytes
    std::string mean;  // kFreeform
    std::string name;
};

// The text code of an item type, or 0 when no code stands for it.
uint8_t TextCodeOf(const std::string& type) {
    // The table's item names are converted with StoredType before comparing, because `type` is
    // already in its stored form of four bytes.
    for (const TextCode& t : kTextCodes)
        if (StoredType(t.item) == type) return t.code;
    return 0;
}

// Carries out one change on the open file without saving it. Only WriteItem and WriteFreeform are
// given `error`; when SetPredefinedMeta fails it stays empty, and SetCommand then leaves out the
// reason in brackets.
bool ApplyChange(void* handle, const Change& c, std::string* error) {
    predefined_meta_t m;
    // Each kind fills only some fields, so the rest must be zero and not leftover memory.
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = c.code;
    std::vector<ItemValue> values;
    // An empty text leaves the list without any value, instead of holding one empty value; that is
    // how a removal reaches WriteItem and WriteFreeform.
    if (!c.text.empty()) {
        values.resize(1);
        values[0].indicator = 1;  // text
        values[0].bytes = c.text;
    }
    switch (c.kind) {
        case Change::kText:
            // The struct wants a char pointer without const. It points into the Change itself,
            // which outlives the call.
            m.text = const_cast<char*>(c.text.c_str());
            return SetPredefinedMeta(&m);
        case Change::kNumber:
            m.value = uint16_t(c.value);
            return SetPredefinedMeta(&m);
        case Change::kPair:
            m.value = uint16_t(c.value);
            m.total = uint16_t(c.total);
            return SetPredefinedMeta(&m);
        case Change::kGenre:
            // ParseChange fills at most one of the two: "17" arrives as value 18 with no text,
            // "Jazz" as value 0 with the text, and an empty option as 0 and no text.
            m.value = uint16_t(c.value);
            m.text = const_cast<char*>(c.text.c_str());
            return SetPredefinedMeta(&m);
        case Change::kItem:
            // In this literal the hex escape ends before the g, which is no hex digit, so the
            // string is the byte 0xA9 followed by "gen".
            if (c.type == "\xA9gen") {
                // The text genre, which replaces a gnre number as --genre does.
                m.type = kGenre;
                m.text = const_cast<char*>(c.text.c_str());
                return SetPredefinedMeta(&m);
            }
            // A type that has a text code takes the same path as its own option, so both ways of
            // setting it act alike. The test relies on no text code being 0.
            if (uint8_t code = TextCodeOf(c.type)) {
                m.type = code;
                m.text = const_cast<char*>(c.text.c_str());
                return SetPredefinedMeta(&m);
            }
            return WriteItem(handle, c.type, values, error);
        case Change::kFreeform:
            return WriteFreeform(handle, c.mean, c.name, values, error);
    }
    return false;
}

// A value given by name or by number: the number of the name (any case), or
// the number itself up to `maximum`.
bool NamedOrNumber(const std::string& value, const NamedValue* names, size_t count,
                   unsigned maximum, unsigned* out) {
    // Only A to Z are lowered, so names in the tables must be in lower case to be found.
    std::string lower;
    for (char ch : value) lower += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    for (size_t i = 0; i < count; ++i)
        if (lower == names[i].name) {
            *out = names[i].value;
            return true;
        }
    // Names are tried first. For a flag the maximum is 1, so "Yes" gives 1 by name, "0" gives 0 by
    // number, and "2" is refused.
    return ParseUnsigned(value, maximum, out);
}

// Joins the names with commas for a usage message. A name that occurs more than once in the table
// is listed only at its first place.
std::string NameList(const NamedValue* names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        bool repeat = false;
        for (size_t k = 0; k < i; ++k) repeat = repeat || !std::strcmp(names[k].name, names[i].name);
        if (repeat) continue;
        out += (out.empty() ? "" : ", ") + std::string(names[i].name);
    }
    return out;
}

// ParseChange passes the length of this table as a plain 4, which has to change along with the
// entries.
const NamedValue kFlagNames[] = {{1, "yes"}, {0, "no"}, {1, "true"}, {0, "false"}};

// The item types that --item refuses: those of numbers, pictures and
// freeform items, which hold no text.
bool IsTextlessType(const std::string& type) {
    static const char* const kTypes[] = {"trkn", "disk", "gnre", "covr", "----"};
    for (const char* t : kTypes)
        if (type == t) return true;
    // The types of the number options come from their table, so a new number option is refused by
    // --item without a change here.
    for (const NumberCode& n : kNumberCodes)
        if (type == n.item) return true;
    return false;
}

// Parses one option of `set` with its value; 0, or 2 after a usage message.
int ParseChange(const std::string& key, const std::string& value, Change* c) {
    // Set before anything can fail, so that SetCommand can name the option if the change is
    // refused later. The tables are searched first, then the options with a syntax of their own;
    // the first match settles the kind.
    c->option = "--" + key;
    for (const TextCode& t : kTextCodes)
        if (key == t.name) {
            c->kind = Change::kText;
            c->code = t.code;
            c->text = value;
            return 0;
        }
    // An entry without an option name cannot be set by an option of its own, and the null check
    // also keeps it out of the comparison.
    for (const NamedItem& n : kNamedItems)
        if (n.option && key == n.name) {
            c->kind = Change::kItem;
            c->type = n.type;
            c->text = value;
            return 0;
        }
    for (const NumberCode& n : kNumberCodes)
        if (key == n.name) {
            c->kind = Change::kNumber;
            c->code = n.code;
            // An empty value skips parsing, so this stays true. It becomes 0, except for the media
            // kind, where 0 is a real kind and kNoMediaKind has to stand for removal.
            bool ok = true;
            if (value.empty())
                c->value = n.code == kMediaKind ? kNoMediaKind : 0;
            else if (IsFlagCode(n.code))
                ok = NamedOrNumber(value, kFlagNames, 4, 1, &c->value);
            else if (n.code == kMediaKind)
                ok = NamedOrNumber(value, kMediaKinds, sizeof kMediaKinds / sizeof kMediaKinds[0],
                                   n.maximum, &c->value);
            else if (n.code == kAdvisory)
                ok = NamedOrNumber(value, kAdvisories, sizeof kAdvisories / sizeof kAdvisories[0],
                                   n.maximum, &c->value);
            else
                ok = ParseUnsigned(value, n.maximum, &c->value);
            if (ok) return 0;
            // The message follows the same split by code as the parsing above, so each option
            // names the values it really takes.
            if (IsFlagCode(n.code))
                return Usage("--" + key + " takes yes or no (true, false, 1, 0), not '" + value +
                             "'");
            if (n.code == kMediaKind)
                return Usage("--" + key + " takes a kind (" +
                             NameList(kMediaKinds, sizeof kMediaKinds / sizeof kMediaKinds[0]) +
                             ") or a number up to 255, not '" + value + "'");
            if (n.code == kAdvisory)
                return Usage("--" + key + " takes none, explicit, clean or a number up to 255, "
                             "not '" + value + "'");
            return Usage("--" + key + " takes a number from 0 to " + std::to_string(n.maximum) +
                         ", not '" + value + "'");
        }
    if (key == "track" || key == "disc") {
        c->kind = Change::kPair;
        c->code = key == "track" ? kTrack : kDisc;
        if (!ParsePair(value, &c->value, &c->total))
            return Usage("--" + key + " takes N or N/TOTAL (numbers up to 65535), not '" +
                         value + "'");
        return 0;
    }
    if (key == "genre") {
        c->kind = Change::kGenre;
        c->code = kGenre;
        if (AllDigits(value)) {
            // An ID3 genre number; the gnre item holds it plus one.
            unsigned id3 = 0;
            // A value of digits alone is never stored as text: it is a valid genre number or a
            // usage error. A text genre made of digits can still be given through --item.
            if (!ParseUnsigned(value, kGenreCount - 1, &id3))
                return Usage("--genre takes an ID3 genre number from 0 to " +
                             std::to_string(kGenreCount - 1) + " or a text, not '" + value + "'");
            // The shift by one keeps 0 free to mean no number: genre 0 is passed on as 1.
            c->value = id3 + 1;
        } else {
            c->text = value;
        }
        return 0;
    }
    if (key == "item") {
        size_t e = value.find('=');
        std::string type = StoredType(value.substr(0, e == std::string::npos ? 0 : e).c_str());
        if (e == std::string::npos || type.size() != 4)
            return Usage("--item takes TYPE=TEXT with a TYPE of four characters (\xC2\xA9 counts "
                         "as one), not '" + value + "'");
        if (IsTextlessType(type))
            return Usage("--item sets text items; '" + value.substr(0, e) +
                         "' holds no text (use its own option)");
        c->kind = Change::kItem;
        c->type = type;
        // Later equals signs belong to the text: "desc=a=b" stores "a=b".
        c->text = value.substr(e + 1);
        return 0;
    }
    if (key == "freeform") {
        size_t e = value.find('=');
        if (e == std::string::npos || e == 0)
            return Usage("--freeform takes [MEAN:]NAME=VALUE, not '" + value + "'");
        std::string head = value.substr(0, e);
        // Only the part before the equals sign is searched, so colons in the value do no harm. The
        // first colon divides: "m:a:b=x=y" gives the mean "m", the name "a:b" and the text "x=y".
        size_t colon = head.find(':');
        c->kind = Change::kFreeform;
        c->mean = colon == std::string::npos ? "com.apple.iTunes" : head.substr(0, colon);
        c->name = colon == std::string::npos ? head : head.substr(colon + 1);
        c->text = value.substr(e + 1);
        // Reached by ":NAME=x" and "MEAN:=x"; a missing name without a colon was caught above.
        if (c->mean.empty() || c->name.empty())
            return Usage("--freeform takes [MEAN:]NAME=VALUE with a mean and a name, not '" +
                         value + "'");
        // A host asking the library for a name that begins with "cover" gets
        // the pictures: such an item could not be read back by name.
        if (c->name.compare(0, 5, "cover") == 0)
            return Usage("a freeform name may not begin with 'cover' (that names the pictures)");
        return 0;
    }
    return Usage("unknown option --" + key + " for set");
}

// The options of `set` as changes, in their order; 0, or 2 after a usage
// message.
int ParseChanges(const std::vector<std::string>& options, std::vector<Change>* changes) {
    for (size_t a = 0; a < options.size(); ++a) {
        const std::string& opt = options[a];
        // A bare "--" counts as an option for IsOption but names nothing, so its length is checked
        // too.
        if (!IsOption(opt) || opt.size() == 2)
            return Usage("unexpected argument '" + opt + "' for set");
        std::string key = opt.substr(2);
        std::string value;
        // Only the first equals sign divides, so "--item=desc=a=b" gives the key "item" and leaves
        // "desc=a=b" for ParseChange to split again.
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            // The value has to be taken before the key is shortened, since both come from the same
            // string. "--title=" gives an empty value, which asks for removal.
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else {
            // A value that begins with "--" is taken for a forgotten value;
            // --title=--x passes such a text.
            if (a + 1 >= options.size() || IsOption(options[a + 1]))
                return Usage("option --" + key + " needs a value");
            // Moves the loop past the value as well, so it is not read as an option. An empty
            // argument is accepted here and means removal.
            value = options[++a];
        }
        // A new Change for each option, because ParseChange sets only the fields of its own kind
        // and relies on defaults for the others.
        Change c;
        int status = ParseChange(key, value, &c);
        if (status) return status;
        changes->push_back(c);
    }
    if (changes->empty()) return Usage("set needs at least one option");
    return 0;
}

}  // namespace

// Every option is parsed before the file is opened, so a mistake in the last one is found before
// the first is applied. The changes then go to one handle in the order given, and a single Save
// writes them together.
int SetCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> options;
    if (int status = FileAndOptions("set", args, &file, &options)) return status;
    std::vector<Change> changes;
    if (int status = ParseChanges(options, &changes)) return status;
    Handle h;
    if (!Open(file, true, &h)) return 1;
    for (const Change& c : changes) {
        std::string error;
        if (!ApplyChange(h.handle, c, &error)) {
            // Changes made before the failing one exist only in the handle, so giving it up
            // without Save drops them too.
            Abandon(&h);
            Fail(file, "could not set " + c.option + (error.empty() ? "" : " (" + error + ")") +
                           "; the file was left unchanged");
            return 1;
        }
    }
    return Save(file, &h) ? 0 : 1;
}

void SetHelp() {
    std::printf("usage: velmor set FILE --OPTION VALUE...   (or --OPTION=VALUE)\n\n"
                "Text items (the bytes are stored as given):\n");
    // The lists are printed from the same tables that ParseChange searches, so a new entry shows
    // up in the help by itself.
    for (const TextCode& t : kTextCodes)
        std::printf("  --%-24s %s\n", (std::string(t.name) + " TEXT").c_str(), t.item);
    for (const NamedItem& n : kNamedItems)
        if (n.option) std::printf("  --%-24s %s\n", (std::string(n.name) + " TEXT").c_str(), n.type);
    // "  --%-24s " and "  %-26s " both take 29 columns, which lines up the continuation lines with
    // the descriptions.
    std::printf("  --%-24s any text item by its four characters; \xC2\xA9 (UTF-8) is\n"
                "  %-26s stored as the byte 0xA9, e.g. --item \xC2\xA9mvn=Allegro\n",
                "item TYPE=TEXT", "");
    std::printf("Numbers and flags (0 removes):\n"
                "  --%-24s trkn\n  --%-24s disk\n"
                "  --%-24s a text goes to \xC2\xA9gen; an ID3 genre number (0 Blues ...\n"
                "  %-26s 191 Psybient) to gnre, which holds the number + 1\n",
                "track N[/TOTAL]", "disc N[/TOTAL]", "genre TEXT|0..191", "");
    for (const NumberCode& n : kNumberCodes) {
        std::string arg = std::string(n.name) + " 0.." + std::to_string(n.maximum);
        const char* note = "";
        // Flags, the media kind and the advisory replace the plain range, because ParseChange
        // accepts names for them.
        if (IsFlagCode(n.code)) {
            arg = std::string(n.name) + " yes|no";
            note = " (also true/false, 1/0)";
        } else if (n.code == kMediaKind) {
            arg = std::string(n.name) + " KIND";
            note = " (a kind below or a number 0..255; 0 is a kind:\n"
                   "                             only an empty value removes)";
        } else if (n.code == kAdvisory) {
            arg = std::string(n.name) + " RATING";
            note = " none (0), explicit (1; 4 is read as explicit too),\n"
                   "                             clean (2), or a number 0..255";
        }
        std::printf("  --%-24s %s%s\n", arg.c_str(), n.item, note);
    }
    // The media kinds, a few to a line.
    std::string line = "  media kinds:";
    for (const NamedValue& k : kMediaKinds) {
        std::string one = " " + std::string(k.name) + " (" + std::to_string(k.value) + ")";
        // The line is printed before an entry that would take it past 76 characters, so no entry
        // is split.
        if (line.size() + one.size() > 76) {
            std::printf("%s\n", line.c_str());
            line = "              ";
        }
        line += one;
    }
    // The loop prints a line only when the next entry does not fit, so the last one is still
    // waiting here.
    std::printf("%s\n", line.c_str());
    std::printf("Freeform items:\n"
                "  --%-24s ----; MEAN defaults to com.apple.iTunes, and only\n"
                "  %-26s the item of that mean and exactly that name is changed\n"
                "\n"
                "An empty value removes the item. Options may repeat (--freeform for\n"
                "several items). The file is saved once, at the end, and left unchanged\n"
                "when any change fails. A value that begins with -- is passed as\n"
                "--OPTION=VALUE. Setting an item that holds several values (two\n"
                "artists) replaces them all with the one value given.\n",
                "freeform [MEAN:]NAME=VALUE", "");
}

}  // namespace velmor_cli
