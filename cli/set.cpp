// velmor set: changes text items, numbers, the genre and freeform items,
// saved once at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/items.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "cli/tagset.h"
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

// What the options of one `set` ask for.
struct SetPlan {
    std::vector<Change> changes;
    bool fromJson = false;  // then `json` holds the tags the file is to have
    TagSet json;
    bool dryRun = false;
    bool fastStart = true;
};

struct SetInputs {
    bool stdinUsed = false;
    std::string stdinBytes;  // as read, for the workers of several files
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

// The value of a text option: "@FILE" reads it from a file, "@-" from
// standard input (once), "@@..." is the text "@..."; anything else is the
// text itself. One newline ending a file's or standard input's text is
// dropped, as the shell drops it from $(...). 0, 1 after the failure line,
// or 2 after the usage line.
int ResolveValue(const std::string& option, const std::string& raw, SetInputs* inputs,
                 std::string* out) {
    if (raw.size() < 2 || raw[0] != '@') {
        *out = raw;
        return 0;
    }
    if (raw[1] == '@') {
        *out = raw.substr(1);
        return 0;
    }
    Bytes bytes;
    std::string why;
    if (raw == "@-") {
        if (inputs->stdinUsed)
            return Usage(option + " @-: standard input is read once, by one option");
        inputs->stdinUsed = true;
        if (!ReadStandardInput(&bytes, &why)) {
            Fail("standard input", "could not be read: " + why);
            return 1;
        }
        inputs->stdinBytes.assign(bytes.begin(), bytes.end());
    } else if (!ReadWholeFile(raw.substr(1), &bytes, &why)) {
        Fail(raw.substr(1), "could not read the value of " + option + ": " + why);
        return 1;
    }
    out->assign(bytes.begin(), bytes.end());
    if (!out->empty() && out->back() == '\n') out->pop_back();
    if (!out->empty() && out->back() == '\r') out->pop_back();
    if (out->find('\0') != std::string::npos) {
        Fail(raw == "@-" ? "standard input" : raw.substr(1),
             "the value of " + option + " holds a zero byte, which a text item cannot");
        return 1;
    }
    return 0;
}

// Parses one option of `set` with its value; 0, 1 after a failure line, or
// 2 after a usage message.
int ParseChange(const std::string& key, const std::string& given, SetInputs* inputs, Change* c) {
    c->option = "--" + key;
    std::string value = given;
    bool text = key == "genre" || key == "freeform";
    for (const TextCode& t : kTextCodes) text = text || key == t.name;
    if (text && key != "freeform")
        if (int status = ResolveValue(c->option, given, inputs, &value)) return status;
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
        if (int status = ResolveValue(c->option + " " + c->name, value.substr(e + 1), inputs,
                                      &c->text))
            return status;
        if (c->name.compare(0, 5, "cover") == 0)
            return Usage("a freeform name may not begin with 'cover' (that names the pictures)");
        return 0;
    }
    return Usage("unknown option --" + key + " for set");
}

// Reads the JSON object of --from-json from a file or ("-") standard input;
// 0, or 1 after the failure line.
int ReadJsonTags(const std::string& source, SetInputs* inputs, TagSet* out) {
    Bytes bytes;
    std::string why;
    std::string name = source == "-" ? "standard input" : source;
    if (source == "-") {
        if (inputs->stdinUsed) return Usage("standard input is read once, by one option");
        inputs->stdinUsed = true;
        if (!ReadStandardInput(&bytes, &why)) {
            Fail(name, "could not be read: " + why);
            return 1;
        }
        inputs->stdinBytes.assign(bytes.begin(), bytes.end());
    } else if (!ReadWholeFile(source, &bytes, &why)) {
        Fail(name, "could not be read: " + why);
        return 1;
    }
    JsonValue json;
    std::string text(bytes.begin(), bytes.end());
    if (!ParseJsonText(text, &json, &why)) {
        Fail(name, "not valid JSON, " + why);
        return 1;
    }
    // `info --json` on several files gives an array: one object of it is
    // taken only when it is the only one.
    if (json.kind == JsonValue::kArray && json.items.size() == 1) {
        JsonValue only = json.items[0];
        json = only;
    }
    if (json.kind == JsonValue::kObject && json.Find("status") && json.Find("message") &&
        !json.Find("tags")) {
        Fail(name, "holds the error object of a file that could not be read, not its tags");
        return 1;
    }
    if (!TagSetFromJson(json, out, &why)) {
        Fail(name, why);
        return 1;
    }
    return 0;
}

// The options of `set` as changes, in their order; 0, 1 after a failure
// line, or 2 after a usage message.
int ParseChanges(const std::vector<std::string>& options, SetPlan* plan, SetInputs& inputs) {
    for (size_t a = 0; a < options.size(); ++a) {
        const std::string& opt = options[a];
        if (opt == "--dry-run") {
            plan->dryRun = true;
            continue;
        }
        if (opt == "--no-fast-start") {
            plan->fastStart = false;
            continue;
        }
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
        if (key == "from-json") {
            if (plan->fromJson) return Usage("--from-json is given once");
            if (value.empty()) return Usage("--from-json takes a file or -");
            plan->fromJson = true;
            if (int status = ReadJsonTags(value, &inputs, &plan->json)) return status;
            continue;
        }
        Change c;
        int status = ParseChange(key, value, &inputs, &c);
        if (status) return status;
        plan->changes.push_back(c);
    }
    if (plan->changes.empty() && !plan->fromJson)
        return Usage("set needs at least one option");
    return 0;
}

// The tags that a change gives a file whose tags are `s`.
void ApplyToModel(const Change& c, TagSet* s) {
    switch (c.kind) {
        case Change::kText: s->SetText(c.code, c.text); break;
        case Change::kNumber: s->SetNumber(c.code, c.value); break;
        case Change::kPair:
            if (c.code == kTrack) {
                s->hasTrack = c.value || c.total, s->track = c.value, s->trackTotal = c.total;
            } else {
                s->hasDisc = c.value || c.total, s->disc = c.value, s->discTotal = c.total;
            }
            break;
        case Change::kGenre:
            s->genre = Genre();
            if (!c.text.empty()) {
                s->genre.present = true;
                s->genre.text = c.text;
            } else if (c.value) {
                s->genre.present = s->genre.isNumber = true;
                s->genre.number = c.value;
            }
            break;
        case Change::kFreeform: s->SetFreeform(c.name, c.text); break;
    }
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

// How many values follow an option of set.
int SetOptionValues(const std::string& option) {
    return option == "--dry-run" || option == "--no-fast-start" ? 0 : 1;
}

// Points the options that read standard input at `path`, which holds what
// it gave: @- values, and "-" for --from-json.
void RewriteStandardInput(std::vector<std::string>* options, const std::string& path) {
    for (size_t i = 0; i < options->size(); ++i) {
        std::string& opt = (*options)[i];
        if (!IsOption(opt)) continue;
        size_t eq = opt.find('=');
        std::string key = opt.substr(0, eq);
        bool inline_ = eq != std::string::npos;
        if (!inline_ && i + 1 >= options->size()) continue;
        std::string value = inline_ ? opt.substr(eq + 1) : (*options)[i + 1];
        if (key == "--from-json" && value == "-") {
            value = path;
        } else if (value == "@-" && key != "--freeform") {
            value = "@" + path;
        } else if (key == "--freeform" && value.size() > 3 &&
                   value.compare(value.size() - 3, 3, "=@-") == 0 && value.find('=') == value.size() - 3) {
            value = value.substr(0, value.size() - 2) + path;
            value.insert(value.size() - path.size(), "@");
        } else {
            continue;
        }
        if (inline_)
            opt = key + "=" + value;
        else
            (*options)[++i] = value;
    }
}

// Sets the tags of one file as the plan says; false after the failure line.
bool SetOne(const std::string& file, const SetPlan& plan) {
    if (!plan.fromJson && !FreeformNamesFit(file, plan.changes)) return false;
    if (plan.dryRun) {
        Handle h;
        if (!Open(file, false, &h)) return false;
        TagSet before = ReadTagSet(h.handle, h.wide, false);
        CloseM4A(h.handle);
        TagSet after = before;
        if (plan.fromJson) {
            after = plan.json;
            after.withPictures = false;
        }
        for (const Change& c : plan.changes) ApplyToModel(c, &after);
        PrintDifferences(file, Differences(before, after));
        return true;
    }
    bool moovFirst = MovieAtomFirst(file);
    Handle h;
    if (!Open(file, true, &h)) return false;
    if (plan.fromJson) {
        TagSet current = ReadTagSet(h.handle, h.wide, false);
        TagSet target = plan.json;
        for (const Change& c : plan.changes) ApplyToModel(c, &target);
        std::string failed;
        if (!WriteTagSet(h.handle, current, target, &failed)) {
            Abandon(&h);
            Fail(file, "could not set " + failed + "; the file was left unchanged");
            return false;
        }
    } else {
        for (const Change& c : plan.changes) {
            if (!ApplyChange(h.handle, c)) {
                Abandon(&h);
                Fail(file, "could not set " + c.option + "; the file was left unchanged");
                return false;
            }
        }
    }
    return SaveKeepingFastStart(file, &h, moovFirst, plan.fastStart);
}

}  // namespace

int SetCommand(const std::vector<std::string>& args) {
    Batch batch;
    if (int status = ParseBatch("set", args, SetOptionValues, true, &batch)) return status;
    SetPlan plan;
    SetInputs inputs;
    if (int status = ParseChanges(batch.options, &plan, inputs)) return status;
    if (batch.files.empty() && !batch.folders) return Usage("set needs a file");
    if (inputs.stdinUsed && batch.files.size() > 1) {
        // Workers have no standard input: they read what it held from a file.
        std::string path = BatchTemporary(&batch, inputs.stdinBytes);
        if (path.empty()) {
            Fail("standard input", "could not be kept for the other files");
            return 1;
        }
        RewriteStandardInput(&batch.options, path);
    }
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return SetOne(file, plan); }, "", false);
}

void SetHelp() {
    std::printf("usage: velmor set FILE... --OPTION VALUE...   (or --OPTION=VALUE)\n"
                "                  [--dry-run] [--no-fast-start] [-r DIR] [-j N]\n\n"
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
                "Values from files (every text value: text items, a genre text, the\n"
                "VALUE of --freeform NAME=VALUE):\n"
                "  --lyrics @notes.txt     the bytes of the file (one final newline dropped)\n"
                "  --title @-              standard input, the same way (one option only)\n"
                "  --title @@home          the text \"@home\": a value beginning with @ is\n"
                "                          written with @@\n"
                "All the tags of another file:\n"
                "  --from-json FILE|-      sets exactly the tags of a JSON object in the form\n"
                "                          of 'velmor info --json' (its \"tags\" and\n"
                "                          \"freeform\"; the pictures are not in it by value\n"
                "                          and stay): items that the file holds beyond them\n"
                "                          are removed. Other options apply on top of it.\n"
                "                          velmor info --json a.m4a | velmor set b.m4a --from-json -\n"
                "\n"
                "An empty value removes the item. Options may repeat (--freeform for\n"
                "several items). The file is saved once, at the end, and left unchanged\n"
                "when any change fails. A value that begins with -- is passed as\n"
                "--OPTION=VALUE. The library finds a freeform item by the first name that\n"
                "begins with NAME, so a NAME that would reach an item with a longer name\n"
                "is refused.\n"
                "\n"
                "--dry-run prints each item that would change (\"FILE: would change title:\n"
                "\"old\" -> \"new\"\") and writes nothing. When saving moved the movie\n"
                "atom of a file that had it first behind the media, the file is optimized\n"
                "afterwards so that it still starts fast; --no-fast-start leaves it as\n"
                "saved. -r DIR and -j N: see velmor --help.\n",
                "freeform NAME=VALUE");
}

}  // namespace velmor_cli
