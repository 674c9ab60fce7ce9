// velmor set: changes text items, numbers, the genre and freeform items,
// saved once at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/console.h"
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

namespace velmor_cli {

namespace {

// Compares with the ASCII digits directly, so the locale plays no part. An empty string is no
// number, which lets ParseChange treat an empty genre as a text, that is, as a removal.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "3", "3/12" or "" (empty: remove).
bool ParsePair(const std::string& s, unsigned* number, unsigned* total) {
    *number = *total = 0;
    // Both halves stay 0, which ApplyToModel takes as an absent item.
    if (s.empty()) return true;
    size_t slash = s.find('/');
    // Without a slash the total stays 0: "3" gives 3 and 0.
    if (slash == std::string::npos) return ParseUnsigned(s, 65535, number);
    // "3/12" is cut at index 1 into "3" and "12". Each half is limited to 65535 because
    // ApplyChange narrows both to uint16_t.
    return ParseUnsigned(s.substr(0, slash), 65535, number) &&
           ParseUnsigned(s.substr(slash + 1), 65535, total);
}

// One parsed option, independent of any file, so that the same Change can be applied to each file
// of the batch. `kind` decides which of the other fields count; an empty `text` together with a
// `value` of 0 stands for removal, except that the media kind uses kNoMediaKind for that.
struct Change {
    enum Kind { kText, kNumber, kPair, kGenre, kItem, kFreeform } kind = kText;
    std::string option;  // as given, for messages
    // Set for kText, kNumber, kPair and kGenre. kItem and kFreeform leave it 0 and go by `type` or
    // by `mean` and `name`.
    uint8_t code = 0;
    std::string text;
    // The number itself, the part before the slash for kPair, or the ID3 number plus one for
    // kGenre. A genre given as text leaves it 0.
    unsigned value = 0;
    unsigned total = 0;
    std::string type;  // kItem: the four stored bytes
    std::string mean;  // kFreeform
    std::string name;
};

// What the options of one `set` ask for.
struct SetPlan {
    // Kept in command line order. They are applied one after the other, so of two changes to the
    // same item the later one wins.
    std::vector<Change> changes;
    bool fromJson = false;  // then `json` holds the tags the file is to have
    TagSet json;
    bool dryRun = false;
    bool fastStart = true;
};

// Shared by all options of one command, --from-json included. Standard input can be drained once,
// so whichever option reads it first sets the flag and a second one is refused.
struct SetInputs {
    bool stdinUsed = false;
};

// The text code of an item type, or 0 when no code stands for it.
uint8_t TextCodeOf(const std::string& type) {
    // Compares whole types and takes the first match. The 0 for "none" is what lets the callers
    // test the result directly in an if.
    for (const TextCode& t : kTextCodes)
        if (type == t.item) return t.code;
    return 0;
}

// Carries out one change on the open file, in memory until the caller saves. Kinds with a code
// fill a Predefined and meet at the SetPredefined call at the end; other items and freeform items
// return early through their own writers. Only those writers are handed `error`, so a failed
// SetPredefined leaves it empty and SetOne then prints no reason in parentheses.
bool ApplyChange(velmor::File& file, const Change& c, std::string* error) {
    velmor::Predefined tag;
    tag.text = c.text;
    unsigned code = c.code;
    std::vector<ItemValue> values;
    // An empty text gives an empty list instead of one empty value, which is how a removal is
    // passed to WriteItem and WriteFreeform.
    if (!c.text.empty()) values.push_back(ItemValue::Text(c.text));
    switch (c.kind) {
        case Change::kText:
            break;
        case Change::kNumber:
            tag.value = uint16_t(c.value);
            break;
        case Change::kPair:
            // Nothing is lost in the narrowing, as ParsePair refused anything above 65535.
            tag.value = uint16_t(c.value);
            tag.total = uint16_t(c.total);
            break;
        case Change::kGenre:
            // The genre goes into `number`, not `value`. With a genre text this is 0 and tag.text
            // carries the genre.
            tag.number = uint16_t(c.value);
            break;
        case Change::kItem:
            if (c.type == "\xA9gen") {
                // The text genre, which replaces a gnre number as --genre does.
                code = kGenre;
            } else if (uint8_t text = TextCodeOf(c.type)) {
                // A type that has a text code takes the same path as the option of that code, so
                // both spellings of a request end in the same call.
                code = text;
            } else {
                return WriteItem(file, c.type, values, error);
            }
            break;
        case Change::kFreeform:
            return WriteFreeform(file, c.mean, c.name, values, error);
    }
    return Tried([&] { return file.SetPredefined(code, tag); });
}

// A value given by name or by number: the number of the name (any case), or
// the number itself up to `maximum`.
bool NamedOrNumber(const std::string& value, const NamedValue* names, size_t count,
                   unsigned maximum, unsigned* out) {
    // Only the copy is put in lower case, and the names in the table have to be in lower case to
    // match it. "YES" becomes "yes" and finds 1 in kFlagNames, while "1" matches no name there and
    // goes on to ParseUnsigned as it was given.
    std::string lower;
    for (char ch : value) lower += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    for (size_t i = 0; i < count; ++i)
        if (lower == names[i].name) {
            *out = names[i].value;
            return true;
        }
    return ParseUnsigned(value, maximum, out);
}

// Joins the names for a usage message. A table may list the same name more than once, and then
// only its first place is shown.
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

// ParseChange passes the length of this table as a plain 4, so adding a name means changing that
// number as well.
const NamedValue kFlagNames[] = {{1, "yes"}, {0, "no"}, {1, "true"}, {0, "false"}};

// The item types that --item refuses: those of numbers, pictures and
// freeform items, which hold no text.
bool IsTextlessType(const std::string& type) {
    static const char* const kTypes[] = {"trkn", "disk", "gnre", "covr", "----"};
    for (const char* t : kTypes)
        if (type == t) return true;
    // Types of the number codes come from their table, so a number added there is refused by
    // --item without a change to the list above.
    for (const NumberCode& n : kNumberCodes)
        if (type == n.item) return true;
    return false;
}

// The value of a text option: "@FILE" reads it from a file, "@-" from
// standard input (once), "@@..." is the text "@..."; anything else is the
// text itself. One newline ending a file's or standard input's text is
// dropped, as the shell drops it from $(...). 0, 1 after the failure line,
// or 2 after the usage line.
int ResolveValue(const std::string& option, const std::string& raw, SetInputs* inputs,
                 std::string* out) {
    // The size test comes first, so an empty value and a lone "@" are taken as text and raw[1]
    // below exists.
    if (raw.size() < 2 || raw[0] != '@') {
        *out = raw;
        return 0;
    }
    // Drops just the first "@": "@@home" becomes "@home".
    if (raw[1] == '@') {
        *out = raw.substr(1);
        return 0;
    }
    Bytes bytes;
    std::string why;
    if (raw == "@-") {
        // A second read would find the input already at its end and quietly give an empty value,
        // which means removal, so it is refused.
        if (inputs->stdinUsed)
            return Usage(option + " @-: standard input is read once, by one option");
        inputs->stdinUsed = true;
        if (!ReadStandardInput(&bytes, &why)) {
            Fail("standard input", "could not be read: " + why);
            return 1;
        }
    } else if (!ReadWholeFile(raw.substr(1), &bytes, &why)) {
        Fail(raw.substr(1), "could not read the value of " + option + ": " + why);
        return 1;
    }
    out->assign(bytes.begin(), bytes.end());
    // The newline has to go first for a line ending of two bytes to vanish whole: "one\r\n"
    // becomes "one". Just one line ending is taken, so "one\n\n" keeps a newline.
    if (!out->empty() && out->back() == '\n') out->pop_back();
    if (!out->empty() && out->back() == '\r') out->pop_back();
    // Checked here alone because a command line argument ends at its first zero byte and so cannot
    // contain one.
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
    // Every text value may come from a file or standard input: the text
    // items, a genre text, and the TEXT and VALUE of --item and --freeform.
    std::string value = given;
    // Keys left out of this test keep their "@" as it is: --track @x reaches ParsePair unchanged
    // and has to pass as a number.
    bool text = key == "genre";
    for (const TextCode& t : kTextCodes) text = text || key == t.name;
    for (const NamedItem& n : kNamedItems) text = text || (n.option && key == n.name);
    if (text) {
        if (int status = ResolveValue(c->option, given, inputs, &value)) return status;
    } else if (key == "item" || key == "freeform") {
        // Only the part after the first "=" may name a file. For "NOTE=@a.txt" the head "NOTE=" is
        // kept and the content of a.txt is put behind it. The head has no other "=", so the search
        // for the first one further down finds the same place even when the content has some too.
        size_t e = given.find('=');
        if (e != std::string::npos) {
            std::string part;
            if (int status = ResolveValue(c->option + " " + given.substr(0, e), given.substr(e + 1),
                                          inputs, &part))
                return status;
            value = given.substr(0, e + 1) + part;
        }
    }
    for (const TextCode& t : kTextCodes)
        if (key == t.name) {
            c->kind = Change::kText;
            c->code = t.code;
            c->text = value;
            return 0;
        }
    // Named items without `option` are skipped here as in the test above, so their names end as
    // unknown options unless a later branch knows them.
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
            bool ok = true;
            // An empty value asks for removal. For most numbers that is 0, but 0 is a real media
            // kind, so that one needs its own marker.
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
            // Past this point the value was refused, and what remains is choosing the message that
            // tells which forms the option takes.
            if (ok) return 0;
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
    // Both options share a kind and differ in the code alone, which ApplyToModel reads to pick the
    // track or the disc fields. "--track 3/12" gives value 3 and total 12.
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
        // A number with a sign is no genre text: it is refused as out of
        // range, as 192 is, instead of being stored as text.
        bool signedNumber = value.size() > 1 && (value[0] == '-' || value[0] == '+') &&
                            AllDigits(value.substr(1));
        // An empty value and one such as "80s" are not all digits and become text. "+5" is refused
        // although 5 is in range.
        if (AllDigits(value) || signedNumber) {
            // An ID3 genre number; the gnre item holds it plus one.
            unsigned id3 = 0;
            if (signedNumber || !ParseUnsigned(value, kGenreCount - 1, &id3))
                return Usage("--genre takes an ID3 genre number from 0 to " +
                             std::to_string(kGenreCount - 1) + " or a text, not '" + value + "'");
            // "17" is stored as 18. The shift keeps 0 free to mean that no number was given, which
            // both ApplyToModel and GetGenre rely on.
            c->value = id3 + 1;
        } else {
            c->text = value;
        }
        return 0;
    }
    if (key == "item") {
        size_t e = value.find('=');
        // The length is tested after the conversion: "\xC2\xA9mvn" has five bytes in UTF-8 and
        // four once the sign is the single byte 0xA9. Without an "=" an empty type is converted,
        // and the test below refuses it.
        std::string type = StoredType(value.substr(0, e == std::string::npos ? 0 : e).c_str());
        if (e == std::string::npos || type.size() != 4)
            return Usage("--item takes TYPE=TEXT with a TYPE of four characters (\xC2\xA9 counts "
                         "as one), not '" + value + "'");
        // Writing text under one of these types would put a text value where readers expect a
        // number, a picture or a named item.
        if (IsTextlessType(type))
            return Usage("--item sets text items; '" + value.substr(0, e) +
                         "' holds no text (use its own option)");
        c->kind = Change::kItem;
        c->type = type;
        // Everything after the first "=" is text, further equals signs included.
        c->text = value.substr(e + 1);
        return 0;
    }
    if (key == "freeform") {
        size_t e = value.find('=');
        if (e == std::string::npos || e == 0)
            return Usage("--freeform takes [MEAN:]NAME=VALUE, not '" + value + "'");
        // The colon is looked for in the head only, so one in the value does no harm.
        // "my.mean:NOTE=a=b" gives the mean "my.mean", the name "NOTE" and the text "a=b"; with
        // several colons the first one divides and the rest belong to the name.
        std::string head = value.substr(0, e);
        size_t colon = head.find(':');
        c->kind = Change::kFreeform;
        c->mean = colon == std::string::npos ? "com.apple.iTunes" : head.substr(0, colon);
        c->name = colon == std::string::npos ? head : head.substr(colon + 1);
        c->text = value.substr(e + 1);
        // Catches ":NOTE=x" and "my.mean:=x", where the head is not empty but one of its halves
        // is.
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

// Reads the JSON object of --from-json from a file or ("-") standard input;
// 0, or 1 after the failure line.
int ReadJsonTags(const std::string& source, SetInputs* inputs, TagSet* out) {
    Bytes bytes;
    std::string why;
    std::string name = source == "-" ? "standard input" : source;
    if (source == "-") {
        if (inputs->stdinUsed) return Usage("standard input is read once, by one option");
        // Set before the read, so a failed attempt also counts as the one use.
        inputs->stdinUsed = true;
        if (!ReadStandardInput(&bytes, &why)) {
            Fail(name, "could not be read: " + why);
            return 1;
        }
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
        // The element lives inside `json`, so it is copied out first. Assigning it directly would
        // read from a list that the assignment is replacing.
        JsonValue only = json.items[0];
        json = only;
    }
    // Tested before the conversion so that the user learns what the object really is. An object
    // that has "tags" passes, whatever other keys it holds.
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
    // The index moves by one more when an option's value is the next argument. Values from files,
    // standard input and JSON are read during this loop, once for the whole batch.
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
        // The length test refuses a bare "--", which would leave an empty key.
        if (!IsOption(opt) || opt.size() == 2)
            return Usage("unexpected argument '" + opt + "' for set");
        std::string key = opt.substr(2);
        std::string value;
        // Cut at the first "=", so "--item=TYPE=TEXT" gives the key "item" and the value
        // "TYPE=TEXT".
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else {
            // A value that begins with "--" is taken for a forgotten value;
            // --title=--x passes such a text.
            if (a + 1 >= options.size() || IsOption(options[a + 1]))
                return Usage("option --" + key + " needs a value");
            // Steps over the value, so that the loop does not take it for an option of its own.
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
    // --dry-run and --no-fast-start do not count as something to set. --from-json is enough by
    // itself.
    if (plan->changes.empty() && !plan->fromJson)
        return Usage("set needs at least one option");
    return 0;
}

// The tags that a change gives a file whose tags are `s`.
void ApplyToModel(const Change& c, TagSet* s) {
    // The counterpart of ApplyChange that works on a TagSet instead of a file. Both have to treat
    // a kind alike, or a dry run would announce something other than what a real run writes; a new
    // kind needs a case in each.
    switch (c.kind) {
        case Change::kText: s->SetText(c.code, c.text); break;
        case Change::kNumber: s->SetNumber(c.code, c.value); break;
        case Change::kPair:
            if (c.code == kTrack) {
                // The item is there when either half is not 0: "3" and "0/12" both count, and 0
                // with 0 removes it.
                s->hasTrack = c.value || c.total, s->track = c.value, s->trackTotal = c.total;
            } else {
                s->hasDisc = c.value || c.total, s->disc = c.value, s->discTotal = c.total;
            }
            break;
        case Change::kGenre:
            // Starting from a blank genre keeps text and number from standing side by side. If the
            // change has neither, the blank one remains and the genre is gone.
            s->genre = Genre();
            if (!c.text.empty()) {
                s->genre.present = true;
                s->genre.text = c.text;
            } else if (c.value) {
                s->genre.present = s->genre.isNumber = true;
                s->genre.number = c.value;
            }
            break;
        case Change::kItem:
            // The same special case as in ApplyChange: the text genre replaces the whole genre, a
            // number included, and an empty text removes it.
            if (c.type == "\xA9gen") {
                s->genre = Genre();
                s->genre.present = !c.text.empty();
                s->genre.text = c.text;
            } else if (uint8_t code = TextCodeOf(c.type)) {
                s->SetText(code, c.text);
            } else {
                s->SetOther(c.type, c.text);
            }
            break;
        case Change::kFreeform: s->SetFreeform(c.mean, c.name, c.text); break;
    }
}

// How many values follow an option of set.
int SetOptionValues(const std::string& option) {
    // Everything else counts as taking one value, unknown options too. Those are refused later, by
    // ParseChanges.
    return option == "--dry-run" || option == "--no-fast-start" ? 0 : 1;
}

// Sets the tags of one file as the plan says; false after the failure line.
bool SetOne(const std::string& file, const SetPlan& plan) {
    // The dry run plays the changes through on TagSets and ends before the file is opened for
    // saving, so it has no path to a write.
    if (plan.dryRun) {
        Handle h;
        if (!Open(file, false, &h)) return false;
        TagSet before = ReadTagSet(*h.file, false);
        h.file.reset();
        // Without JSON the result starts as what the file holds, and untouched items show no
        // difference. With JSON it starts from the JSON tags alone, so items missing there show as
        // removed.
        TagSet after = before;
        if (plan.fromJson) {
            after = plan.json;
            // The JSON holds no picture bytes and the pictures stay, so they must not be listed as
            // going.
            after.withPictures = false;
        }
        for (const Change& c : plan.changes) ApplyToModel(c, &after);
        PrintDifferences(file, Differences(before, after));
        return true;
    }
    Handle h;
    if (!Open(file, true, &h)) return false;
    if (plan.fromJson) {
        TagSet current = ReadTagSet(*h.file, false);
        // A copy for this file, since the plan is shared by the whole batch. The other options are
        // put on top of it before anything is written, so where both name an item the option
        // decides.
        TagSet target = plan.json;
        for (const Change& c : plan.changes) ApplyToModel(c, &target);
        std::string failed;
        if (!WriteTagSet(*h.file, current, target, &failed)) {
            Abandon(&h);
            Fail(file, "could not set " + failed + "; the file was left unchanged");
            return false;
        }
    } else {
        // Without JSON the changes go straight to the open file, in order. The first failure
        // abandons the handle, and with it the changes already made, because the save is reached
        // only when all have succeeded.
        for (const Change& c : plan.changes) {
            std::string error;
            if (!ApplyChange(*h.file, c, &error)) {
                Abandon(&h);
                // The option is named as the user typed it, followed by a reason when there is
                // one.
                Fail(file, "could not set " + c.option + (error.empty() ? "" : " (" + error + ")") +
                               "; the file was left unchanged");
                return false;
            }
        }
    }
    return SaveKeepingFastStart(file, &h, plan.fastStart);
}

}  // namespace

int SetCommand(const std::vector<std::string>& args) {
    Batch batch;
    if (int status = ParseBatch("set", args, SetOptionValues, true, &batch)) return status;
    SetPlan plan;
    SetInputs inputs;
    // Done once and ahead of the batch: standard input could not be read again for a second file,
    // and a mistake in the options shows before any file is changed.
    if (int status = ParseChanges(batch.options, &plan, inputs)) return status;
    if (batch.files.empty() && !batch.folders) return Usage("set needs a file");
    // The plan is captured by reference and SetOne takes it as const, so all files work from the
    // same one and none can alter it for the next.
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return SetOne(file, plan); }, "", false);
}

// The option lists are printed from the tables that ParseChange searches, so a new table entry
// appears by itself. The fixed keys and the prose are written out here and have to be kept in step
// by hand.
void SetHelp() {
    Print("usage: velmor set FILE... --OPTION VALUE...   (or --OPTION=VALUE)\n"
                "                  [--dry-run] [--no-fast-start] [-r DIR] [-j N]\n\n"
                "Text items (the bytes are stored as given):\n");
    for (const TextCode& t : kTextCodes)
        Print("  --%-24s %s\n", (std::string(t.name) + " TEXT").c_str(),
                    ItemTypeText(t.item).c_str());
    // Shows just the named items that can be given as options, by the same test as in ParseChange.
    for (const NamedItem& n : kNamedItems)
        if (n.option) Print("  --%-24s %s\n", (std::string(n.name) + " TEXT").c_str(), n.type);
    // The empty argument for %-26s prints 26 blanks. With the two before it that makes 28 columns,
    // as wide as the two blanks, the "--" and the 24 of an option line, so the continuation lines
    // up.
    Print("  --%-24s any text item by its four characters; \xC2\xA9 (UTF-8) is\n"
                "  %-26s stored as the byte 0xA9, e.g. --item \xC2\xA9mvn=Allegro\n",
                "item TYPE=TEXT", "");
    Print("Numbers and flags (0 removes):\n"
                "  --%-24s trkn\n  --%-24s disk\n"
                "  --%-24s a text goes to \xC2\xA9gen; an ID3 genre number (0 Blues ...\n"
                "  %-26s 191 Psybient) to gnre, which holds the number + 1\n",
                "track N[/TOTAL]", "disc N[/TOTAL]", "genre TEXT|0..191", "");
    for (const NumberCode& n : kNumberCodes) {
        // The range is the general form; flags, the media kind and the advisory rating replace it
        // below because they take names as well.
        std::string arg = std::string(n.name) + " 0.." + std::to_string(n.maximum);
        const char* note = "";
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
        Print("  --%-24s %s%s\n", arg.c_str(), n.item, note);
    }
    // The media kinds, a few to a line.
    std::string line = "  media kinds:";
    for (const NamedValue& k : kMediaKinds) {
        std::string one = " " + std::string(k.name) + " (" + std::to_string(k.value) + ")";
        // The line is printed before a name that would take it beyond 76 columns, and that name
        // then opens the next, indented line.
        if (line.size() + one.size() > 76) {
            Print("%s\n", line.c_str());
            line = "              ";
        }
        line += one;
    }
    // The last line is still waiting when the loop ends.
    Print("%s\n", line.c_str());
    // The text is itself the format: a percent sign added to it has to be doubled, and the two
    // arguments at the end fill its first two lines.
    Print("Freeform items:\n"
                "  --%-24s ----; MEAN defaults to com.apple.iTunes, and only\n"
                "  %-26s the item of that mean and exactly that name is changed\n"
                "Values from files (every text value: text items, a genre text, the\n"
                "TEXT of --item and the VALUE of --freeform):\n"
                "  --lyrics @notes.txt       the bytes of the file (one final newline dropped)\n"
                "  --title @-                standard input, the same way (one option only)\n"
                "  --title @@home            the text \"@home\": a value beginning with @\n"
                "                            is written with @@\n"
                "All the tags of another file:\n"
                "  --from-json FILE|-        sets exactly the tags of a JSON object in the\n"
                "                            form of 'velmor info --json': its \"tags\", its\n"
                "                            \"freeform\" items and its \"items\" beyond\n"
                "                            them; what the file holds beyond those is\n"
                "                            removed. The pictures are not in it by value\n"
                "                            and stay. Other options apply on top of it.\n"
                "    velmor info --json a.m4a | velmor set b.m4a --from-json -\n"
                "\n"
                "--dry-run prints each item that would change (\"FILE: would change title:\n"
                "\"old\" -> \"new\"\") and writes nothing. When saving moved the movie\n"
                "atom of a file that had it first behind the media, the file is optimized\n"
                "afterwards so that it still starts fast; --no-fast-start leaves it as\n"
                "saved. -r DIR and -j N: see velmor --help.\n"
                "\n"
                "An empty value removes the item. Options may repeat (--freeform for\n"
                "several items). The file is saved once, at the end, and left unchanged\n"
                "when any change fails. A value that begins with -- is passed as\n"
                "--OPTION=VALUE. Setting an item that holds several values (two\n"
                "artists) replaces them all with the one value given.\n",
                "freeform [MEAN:]NAME=VALUE", "");
}

}  // namespace velmor_cli
