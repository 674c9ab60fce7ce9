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

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "3", "3/12" or "" (empty: remove).
bool ParsePair(const std::string& s, unsigned* number, unsigned* total) {
    *number = *total = 0;
    if (s.empty()) return true;
    size_t slash = s.find('/');
    if (slash == std::string::npos) return ParseUnsigned(s, 65535, number);
    return ParseUnsigned(s.substr(0, slash), 65535, number) &&
           ParseUnsigned(s.substr(slash + 1), 65535, total);
}

struct Change {
    enum Kind { kText, kNumber, kPair, kGenre, kFreeform } kind = kText;
    std::string option;  // as given, for messages
    uint8_t code = 0;
    std::string text;
    unsigned value = 0;
    unsigned total = 0;
    std::string name;
};

bool ApplyChange(void* handle, const Change& c) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = c.code;
    switch (c.kind) {
        case Change::kText:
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
            m.value = uint16_t(c.value);
            m.text = const_cast<char*>(c.text.c_str());
            return SetPredefinedMeta(&m);
        case Change::kFreeform:
            return SetCustom(handle, c.name.c_str(), 0, uint32_t(c.text.size()), c.text.data());
    }
    return false;
}

// Parses one option of `set` with its value; 0, or 2 after a usage message.
int ParseChange(const std::string& key, const std::string& value, Change* c) {
    c->option = "--" + key;
    for (const TextCode& t : kTextCodes)
        if (key == t.name) {
            c->kind = Change::kText;
            c->code = t.code;
            c->text = value;
            return 0;
        }
    for (const NumberCode& n : kNumberCodes)
        if (key == n.name) {
            c->kind = Change::kNumber;
            c->code = n.code;
            if (value.empty())
                c->value = n.code == kMediaKind ? kNoMediaKind : 0;
            else if (!ParseUnsigned(value, n.maximum, &c->value))
                return Usage("--" + key + " takes a number from 0 to " +
                             std::to_string(n.maximum) + ", not '" + value + "'");
            return 0;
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
            if (!ParseUnsigned(value, 65535, &c->value))
                return Usage("--genre takes a genre number up to 65535 or a text, not '" +
                             value + "'");
        } else {
            c->text = value;
        }
        return 0;
    }
    if (key == "freeform") {
        size_t e = value.find('=');
        if (e == std::string::npos || e == 0)
            return Usage("--freeform takes NAME=VALUE, not '" + value + "'");
        c->kind = Change::kFreeform;
        c->name = value.substr(0, e);
        c->text = value.substr(e + 1);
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
        if (!IsOption(opt) || opt.size() == 2)
            return Usage("unexpected argument '" + opt + "' for set");
        std::string key = opt.substr(2);
        std::string value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else {
            // A value that begins with "--" is taken for a forgotten value;
            // --title=--x passes such a text.
            if (a + 1 >= options.size() || IsOption(options[a + 1]))
                return Usage("option --" + key + " needs a value");
            value = options[++a];
        }
        Change c;
        int status = ParseChange(key, value, &c);
        if (status) return status;
        changes->push_back(c);
    }
    if (changes->empty()) return Usage("set needs at least one option");
    return 0;
}

// The library reaches a freeform item by the first stored name that begins
// with the given name: false, after the failure line, when a change would
// reach another item than the one it names.
bool FreeformNamesFit(const std::string& file, const std::vector<Change>& changes) {
    bool anyFreeform = false;
    for (const Change& c : changes) anyFreeform = anyFreeform || c.kind == Change::kFreeform;
    if (!anyFreeform) return true;
    std::vector<std::string> names = FreeformNames(Utf16(file));
    for (const Change& c : changes) {
        if (c.kind != Change::kFreeform) continue;
        int target = FreeformTarget(names, c.name);
        if (target >= 0 && names[size_t(target)] != c.name) {
            Fail(file, "freeform name '" + c.name + "' would reach the item '" +
                           names[size_t(target)] +
                           "' (names match by their beginning); the file was left unchanged");
            return false;
        }
        if (target >= 0 && c.text.empty())
            names.erase(names.begin() + target);
        else if (target < 0 && !c.text.empty())
            names.push_back(c.name);
    }
    return true;
}

}  // namespace

int SetCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> options;
    if (int status = FileAndOptions("set", args, &file, &options)) return status;
    std::vector<Change> changes;
    if (int status = ParseChanges(options, &changes)) return status;
    if (!FreeformNamesFit(file, changes)) return 1;
    Handle h;
    if (!Open(file, true, &h)) return 1;
    for (const Change& c : changes) {
        if (!ApplyChange(h.handle, c)) {
            Abandon(&h);
            Fail(file, "could not set " + c.option + "; the file was left unchanged");
            return 1;
        }
    }
    return Save(file, &h) ? 0 : 1;
}

void SetHelp() {
    std::printf("usage: velmor set FILE --OPTION VALUE...   (or --OPTION=VALUE)\n\n"
                "Text items (the bytes are stored as given):\n");
    for (const TextCode& t : kTextCodes)
        std::printf("  --%-20s %s\n", (std::string(t.name) + " TEXT").c_str(), t.item);
    std::printf("Numbers and flags (0 removes):\n"
                "  --%-20s trkn\n  --%-20s disk\n"
                "  --%-20s gnre (a number) or \xC2\xA9gen (a text)\n",
                "track N[/TOTAL]", "disc N[/TOTAL]", "genre NUMBER|TEXT");
    for (const NumberCode& n : kNumberCodes)
        std::printf("  --%-20s %s%s\n",
                    (std::string(n.name) + " 0.." + std::to_string(n.maximum)).c_str(), n.item,
                    n.code == kMediaKind ? " (0 is a kind; only an empty value removes)" : "");
    std::printf("Freeform items:\n"
                "  --%-20s ----, mean com.apple.iTunes\n"
                "\n"
                "An empty value removes the item. Options may repeat (--freeform for\n"
                "several items). The file is saved once, at the end, and left unchanged\n"
                "when any change fails. A value that begins with -- is passed as\n"
                "--OPTION=VALUE. The library finds a freeform item by the first name that\n"
                "begins with NAME, so a NAME that would reach an item with a longer name\n"
                "is refused.\n",
                "freeform NAME=VALUE");
}

}  // namespace velmor_cli
