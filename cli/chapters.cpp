// velmor chapters: lists, sets and clears the chapters of files, in both
// forms at once (the chapter list and the chapter track), and the chapter
// lists it takes.
#include "cli/chapters.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/handle.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"

namespace velmor_cli {

// Turns a library failure into an empty list, with `forms` back at its default when one was given,
// so a caller sees such a file like one without chapters. ChangeOne passes null because it needs
// only the list.
std::vector<velmor::Chapter> ListChapters(const velmor::File& file, velmor::ChapterForms* forms) {
    try {
        return file.Chapters(forms);
    } catch (const velmor::Error&) {
        if (forms) *forms = velmor::ChapterForms();
        return {};
    }
}

namespace {

// Adds half the scale before the last division to round to the nearest millisecond. For 66150
// ticks at 44100 a second, the whole second gives 1000 and the other 22050 ticks give 22072050 /
// 44100 = 500, so the result is 1500.
uint64_t Milliseconds(uint64_t ticks, uint32_t scale) {
    // A scale of 0 would divide by zero, so such a time reads as 0.
    if (scale == 0) return 0;
    // Whole seconds and the rest apart: no product overflows.
    return ticks / scale * 1000 + ((ticks % scale) * 1000 + scale / 2) / scale;
}

}  // namespace

// Hours are neither padded nor limited, while minutes and seconds wrap at 60: 3723004 ms prints as
// 1:02:03.004. ClockToMs reads this form back.
std::string ChapterTime(uint64_t ticks, uint32_t scale) {
    uint64_t ms = Milliseconds(ticks, scale);
    uint64_t s = ms / 1000;
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%llu:%02u:%02u.%03u",
                  static_cast<unsigned long long>(s / 3600), unsigned(s / 60 % 60),
                  unsigned(s % 60), unsigned(ms % 1000));
    return buffer;
}

// Rounds as ChapterTime does but stays in seconds: 1500 ms gives "1.500", a form that SecondsToMs
// accepts.
std::string ChapterSeconds(uint64_t ticks, uint32_t scale) {
    uint64_t ms = Milliseconds(ticks, scale);
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%llu.%03u",
                  static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return buffer;
}

namespace {

const uint64_t kMaxMs = uint64_t(1) << 52;  // far beyond any audio, exact in a double

// The range leaves out `to`, and an empty range fails, so callers also refuse a missing number,
// such as the one before the dot in ".5".
bool Digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Does not check its input: callers run Digits over the same characters first.
uint64_t Number(const std::string& s, size_t from, size_t to) {
    uint64_t v = 0;
    for (size_t i = from; i < to; ++i) {
        // v is at most 2^52 when it is multiplied, so the step by ten stays inside 64 bits. A
        // number that runs on past that comes back as kMaxMs + 1, which SecondsToMs then refuses.
        if (v > kMaxMs) return kMaxMs + 1;
        v = v * 10 + unsigned(s[i] - '0');
    }
    return v;
}

// "S", "S.fff" (any number of decimals, rounded to the millisecond): false
// for anything else.
bool SecondsToMs(const std::string& s, uint64_t* ms) {
    size_t dot = s.find('.');
    size_t end = dot == std::string::npos ? s.size() : dot;
    if (!Digits(s, 0, end)) return false;
    uint64_t whole = Number(s, 0, end);
    uint64_t frac = 0;
    if (dot != std::string::npos) {
        if (!Digits(s, dot + 1, s.size())) return false;
        std::string d = s.substr(dot + 1);
        // The fourth decimal decides the rounding and has to be read before resize drops it. For
        // "1.9996" the kept digits are 999 and `up` adds one, so frac is 1000 and the result
        // carries over to 2000 ms.
        bool up = d.size() > 3 && d[3] >= '5';
        // Pads as well as cuts: one decimal stands for tenths, so "5" becomes "500".
        d.resize(3, '0');
        frac = Number(d, 0, 3) + (up ? 1 : 0);
    }
    // Tested before the multiplication, so that whole * 1000 cannot overflow.
    if (whole > kMaxMs / 1000) return false;
    *ms = whole * 1000 + frac;
    return true;
}

// "H:MM:SS.mmm", "M:SS.mmm", "SS.mmm" (the fraction optional).
bool ClockToMs(const std::string& s, uint64_t* ms) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        // Empty pieces are kept, so "1::5" yields an empty field that Digits refuses below. At
        // least one piece is stored even for an empty string, which makes parts.back() valid.
        size_t colon = s.find(':', start);
        parts.push_back(s.substr(start, colon == std::string::npos ? std::string::npos
                                                                  : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 3) return false;
    uint64_t seconds = 0;
    if (!SecondsToMs(parts.back(), &seconds)) return false;
    uint64_t total = seconds;
    // Fields are read from the right, minutes first and then hours. For "1:02:03.5" the total is
    // 3500 + 2 * 60000 + 1 * 3600000 = 3723500.
    uint64_t unit = 60000;
    // Starts at the field left of the seconds. Testing before the decrement lets the unsigned
    // index reach 0 and stop, and a lone seconds field skips the loop.
    for (size_t i = parts.size() - 1; i-- > 0; unit *= 60) {
        const std::string& p = parts[i];
        // Twelve digits times an hour in milliseconds stays below 3.6e18, so the sum fits 64 bits
        // until the kMaxMs test after the loop.
        if (!Digits(p, 0, p.size()) || p.size() > 12) return false;
        // Minutes and seconds below a larger field stay below 60.
        if (i + 1 < parts.size() && i > 0 && Number(p, 0, p.size()) >= 60) return false;
        // The leftmost field may pass 59, so "90:00" is ninety minutes, 5400000 ms.
        total += Number(p, 0, p.size()) * unit;
    }
    // Seconds standing alone may pass 59, as in "75.5", but not beside minutes, so "1:75" is
    // refused.
    if (parts.size() > 1 && seconds >= 60000) return false;
    if (total > kMaxMs) return false;
    *ms = total;
    return true;
}

std::string LineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Reads one chapter a line, in the form ListOne prints. On failure the entries added so far stay
// in `out`, and ParseChapterList clears them.
bool ParseLines(const std::string& text, std::vector<ChapterEntry>* out, std::string* error) {
    size_t start = 0, line = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the text as an editor shows it.
        ++line;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        size_t first = l.find_first_not_of(" \t");
        // The first character that is not a blank decides, so an indented '#' starts a comment
        // too. This also skips the headings and the note that ListOne prints.
        if (first == std::string::npos || l[first] == '#') continue;
        // The time ends at the first blank. The title starts after the whole run of blanks and
        // keeps its inner spaces and any '#'.
        size_t gap = l.find_first_of(" \t", first);
        std::string time = l.substr(first, gap == std::string::npos ? std::string::npos
                                                                    : gap - first);
        ChapterEntry e;
        if (!ClockToMs(time, &e.startMs)) {
            *error = LineError(line, "'" + time + "' is not a time (H:MM:SS.mmm)");
            return false;
        }
        if (gap != std::string::npos) {
            size_t title = l.find_first_not_of(" \t", gap);
            if (title != std::string::npos) e.title = l.substr(title);
        }
        if (e.title.empty()) {
            *error = LineError(line, "the chapter has no title");
            return false;
        }
        out->push_back(std::move(e));
    }
    return true;
}

// FFMETADATA: "key=value" lines, '\' escaping the next byte, sections in
// brackets; the chapters are the [CHAPTER] sections with TIMEBASE, START
// and title.
bool ParseFfmetadata(const std::string& text, std::vector<ChapterEntry>* out,
                     std::string* error) {
    // Keeps the raw text until all lines are read, because TIMEBASE may come after START in a
    // section and the time needs both.
    struct Section {
        size_t line = 0;
        // A section without a TIMEBASE line keeps this value, so its START counts nanoseconds.
        std::string timebase = "1/1000000000", start, title;
        bool hasTitle = false;
    };
    std::vector<Section> chapters;
    bool inChapter = false;
    size_t pos = 0, line = 0;
    while (pos < text.size()) {
        // One logical line: an escaped newline continues it.
        std::string l;
        bool escaped = false;
        ++line;
        // Errors name the line on which the logical line began, even when escaped newlines stretch
        // it over several.
        size_t lineStart = line;
        for (; pos < text.size(); ++pos) {
            char c = text[pos];
            if (escaped) {
                if (c == '\n') ++line;
                l += '\x01';  // marks the next byte as literal
                l += c;
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '\n') {
                // The break skips the loop's own ++pos, so the newline is stepped over here.
                // Otherwise the next turn would meet it again as an empty line and the count would
                // run ahead.
                ++pos;
                break;
            } else {
                l += c;
            }
        }
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // An escaped ';' or '#' has the mark byte in front of it, so it begins a key and not a
        // comment.
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l[0] == '[') {
            // Any other section ends the chapter, and its keys are passed over until the next
            // [CHAPTER].
            inChapter = l == "[CHAPTER]";
            if (inChapter) {
                chapters.push_back(Section());
                chapters.back().line = lineStart;
            }
            continue;
        }
        // The key ends at the first '=' that is not escaped.
        std::string key, value;
        bool inValue = false;
        for (size_t i = 0; i < l.size(); ++i) {
            char c = l[i];
            bool literal = false;
            // Drops the mark and keeps the byte after it, while `literal` stops an escaped '='
            // from ending the key. A line a\=b=c gives the key "a=b" and the value "c".
            if (c == '\x01' && i + 1 < l.size()) {
                c = l[++i];
                literal = true;
            }
            if (!inValue && c == '=' && !literal) {
                inValue = true;
                continue;
            }
            (inValue ? value : key) += c;
        }
        // Applies outside chapter sections too, so one malformed line anywhere fails the whole
        // text.
        if (!inValue) {
            *error = LineError(lineStart, "no '=' in '" + key + "'");
            return false;
        }
        if (!inChapter) continue;
        // inChapter is set only together with a push, so there is a last section here.
        Section& s = chapters.back();
        // Keys match exactly, case included. A repeated key replaces the earlier value, and other
        // keys are ignored.
        if (key == "TIMEBASE") s.timebase = value;
        else if (key == "START") s.start = value;
        else if (key == "title") {
            s.title = value;
            s.hasTitle = true;
        }
    }
    for (const Section& s : chapters) {
        size_t slash = s.timebase.find('/');
        // The position of the slash is also the count of digits before it, so the numerator has at
        // most 9 digits and the denominator at most 10, just enough for the default 1/1000000000.
        if (slash == std::string::npos || !Digits(s.timebase, 0, slash) ||
            !Digits(s.timebase, slash + 1, s.timebase.size()) || slash > 9 ||
            s.timebase.size() - slash - 1 > 10) {
            *error = LineError(s.line, "TIMEBASE '" + s.timebase + "' is not N/D");
            return false;
        }
        uint64_t num = Number(s.timebase, 0, slash);
        uint64_t den = Number(s.timebase, slash + 1, s.timebase.size());
        // A zero denominator would divide by zero below, and a zero numerator would put every
        // chapter at 0.
        if (num == 0 || den == 0) {
            *error = LineError(s.line, "TIMEBASE '" + s.timebase + "' is not N/D");
            return false;
        }
        if (!Digits(s.start, 0, s.start.size()) || s.start.size() > 18) {
            *error = LineError(s.line, "the chapter has no START (a whole number)");
            return false;
        }
        uint64_t start = Number(s.start, 0, s.start.size());
        // start * num / den seconds, in milliseconds, rounded.
        long double ms = (long double)start * (long double)num * 1000.0L / (long double)den;
        // With TIMEBASE 1/1000 and START 1500, ms is 1500 * 1 * 1000 / 1000 = 1500. The product is
        // taken in floating point because it can pass 64 bits, and the limit comes before the cast
        // because casting a value too large for uint64_t is undefined.
        if (ms > (long double)kMaxMs) {
            *error = LineError(s.line, "START is beyond any audio");
            return false;
        }
        ChapterEntry e;
        // The cast cuts off the fraction, so adding a half first rounds to the nearest
        // millisecond.
        e.startMs = uint64_t(ms + 0.5L);
        e.title = s.title;
        if (e.title.empty()) {
            *error = LineError(s.line, "the chapter has no title");
            return false;
        }
        out->push_back(std::move(e));
    }
    return true;
}

bool ParseJsonChapters(const std::string& text, std::vector<ChapterEntry>* out,
                       std::string* error) {
    // `list` points into this value, so it has to outlive the loop at the end.
    JsonValue root;
    if (!ParseJsonText(text, &root, error)) return false;
    const JsonValue* list = &root;
    // An array whose first object has a "file" member is taken as a list of files; any other array
    // is taken as the chapters themselves.
    if (root.kind == JsonValue::kArray && !root.items.empty() &&
        root.items[0].kind == JsonValue::kObject && root.items[0].Find("file")) {
        if (root.items.size() != 1) {
            *error = "the JSON holds the objects of several files";
            return false;
        }
        list = &root.items[0];
    }
    if (list->kind == JsonValue::kObject) {
        list = list->Find("chapters");
        if (!list) {
            *error = "the JSON object has no \"chapters\"";
            return false;
        }
    }
    if (list->kind != JsonValue::kArray) {
        *error = "\"chapters\" is not an array";
        return false;
    }
    for (size_t i = 0; i < list->items.size(); ++i) {
        const JsonValue& c = list->items[i];
        std::string where = "chapter " + std::to_string(i + 1) + ": ";
        // An item that is not an object leaves both pointers null and so fails the test of "start"
        // below.
        const JsonValue* start = c.kind == JsonValue::kObject ? c.Find("start") : nullptr;
        const JsonValue* title = c.kind == JsonValue::kObject ? c.Find("title") : nullptr;
        ChapterEntry e;
        // The number's text goes to SecondsToMs directly, so its decimals are rounded once and as
        // written. Forms that are not plain digits, such as -1 or 1e3, are refused.
        if (!start || start->kind != JsonValue::kNumber || !SecondsToMs(start->text, &e.startMs)) {
            *error = where + "\"start\" is not a number of seconds";
            return false;
        }
        if (!title || title->kind != JsonValue::kString || title->text.empty()) {
            *error = where + "the chapter has no title";
            return false;
        }
        e.title = title->text;
        out->push_back(std::move(e));
    }
    return true;
}

}  // namespace

// Picks a reader from the first characters, then applies the rules common to the three forms.
// `out` is replaced, and emptied again on failure, so a caller never gets half a list.
bool ParseChapterList(const std::string& text, std::vector<ChapterEntry>* out,
                      std::string* error) {
    out->clear();
    size_t first = text.find_first_not_of(" \t\r\n");
    bool ok;
    // JSON may follow blanks and empty lines, but the FFMETADATA mark has to stand at the very
    // first byte.
    if (first != std::string::npos && (text[first] == '{' || text[first] == '['))
        ok = ParseJsonChapters(text, out, error);
    else if (text.compare(0, 11, ";FFMETADATA") == 0)
        ok = ParseFfmetadata(text, out, error);
    else
        ok = ParseLines(text, out, error);
    if (!ok) {
        out->clear();
        return false;
    }
    for (size_t i = 0; i < out->size(); ++i) {
        const ChapterEntry& e = (*out)[i];
        std::string where = "chapter " + std::to_string(i + 1) + ": ";
        if (!IsUtf8(e.title)) {
            *error = where + "the title is not UTF-8";
            out->clear();
            return false;
        }
        // Starts have to rise strictly, so two chapters at the same time are refused as well. The
        // starts are milliseconds, so a scale of 1000 makes ChapterTime print them unchanged.
        if (i > 0 && e.startMs <= (*out)[i - 1].startMs) {
            *error = where + "starts at " + ChapterTime(e.startMs, 1000) +
                     ", not after the chapter before it (" +
                     ChapterTime((*out)[i - 1].startMs, 1000) + ")";
            out->clear();
            return false;
        }
    }
    return true;
}

namespace {

const char* kChaptersHelp =
    "usage: velmor chapters FILE... [-r DIR] [-j N]\n"
    "       velmor chapters FILE... --set LIST | --clear [--dry-run] [--no-fast-start]\n"
    "\n"
    "Lists the chapters of each FILE, one line each: the start as H:MM:SS.mmm\n"
    "and the title. A file carries chapters in two forms: the Nero chapter\n"
    "list (moov.udta.chpl, read by most players) and the QuickTime chapter\n"
    "track (a text track that the audio track names, read by Apple's players).\n"
    "When a file has both, the chapter track's are listed; a line starting with\n"
    "'#' says so when the list tells other chapters. Times are those of the\n"
    "audio track; each chapter runs to the next one's start, the last to the\n"
    "end of the audio.\n"
    "\n"
    "--set LIST writes the chapters of LIST (a file, or - for standard input)\n"
    "in both forms, replacing those the file has; the media stays where it is\n"
    "and the chapter track's samples are written before the movie atom that\n"
    "points at them. LIST is one of\n"
    "  lines 'H:MM:SS.mmm Title' (what this command lists; M:SS.mmm and SS.mmm\n"
    "  too; empty lines and lines starting with '#' are skipped),\n"
    "  ffmpeg's FFMETADATA (';FFMETADATA1' with [CHAPTER] sections: TIMEBASE,\n"
    "  START, title),\n"
    "  the JSON of 'velmor info --json' (its \"chapters\" array of {\"start\":\n"
    "  seconds, \"title\": string}).\n"
    "Starts must increase and lie before the end of the audio; titles must be\n"
    "UTF-8 and not empty (the chapter list keeps at most 255 bytes of each, cut\n"
    "at a character). A list the file holds already (in both forms) changes\n"
    "nothing: the file stays byte for byte. --clear removes both forms.\n"
    "Bad input changes no file. --dry-run prints what would change;\n"
    "--no-fast-start as for set.\n";

// `many` comes from the whole batch, so a file found through -r gets its heading even when it is
// the only one.
bool ListOne(const std::string& file, bool many, bool anyBefore) {
    Handle h;
    if (!Open(file, false, &h)) return false;
    velmor::ChapterForms forms;
    std::vector<velmor::Chapter> chapters = ListChapters(*h.file, &forms);
    // The chapters are already in the vector, so the file is let go before anything is printed.
    h.file.reset();
    if (many) {
        // On several threads `anyBefore` is false and RunBatch prints the empty line as its
        // separator, so it appears once in either mode.
        Print("%s# ", anyBefore ? "\n" : "");
        PrintBytes(file);
        Print("\n");
    }
    if (forms.disagree)
        Print("# from the chapter track; the chapter list (chpl) tells other chapters\n");
    for (const velmor::Chapter& c : chapters) {
        Print("%s ", ChapterTime(c.start, c.timeScale).c_str());
        PrintBytes(c.title);
        Print("\n");
    }
    return true;
}

// Filled by ChaptersCommand before the run and only read after that, so threads share it without a
// lock. With `clear` the entries stay empty, and that empty list is what removes the chapters.
struct ChangePlan {
    bool clear = false;
    std::vector<ChapterEntry> entries;
    bool dryRun = false;
    bool fastStart = true;
};

std::vector<velmor::Chapter> AsChapters(const std::vector<ChapterEntry>& entries) {
    std::vector<velmor::Chapter> out;
    for (const ChapterEntry& e : entries) {
        velmor::Chapter c;
        c.start = e.startMs;
        // At 1000 ticks a second, the entry's milliseconds serve as ticks as they are.
        c.timeScale = 1000;
        c.title = e.title;
        out.push_back(std::move(c));
    }
    return out;
}

// Each return after a successful open first hands the handle to Abandon or to
// SaveKeepingFastStart; a new way out needs one of them too.
bool ChangeOne(const std::string& file, const ChangePlan& plan) {
    std::vector<velmor::Chapter> wanted = AsChapters(plan.entries);
    Handle h;
    if (!Open(file, true, &h)) return false;
    // Read before SetChapters replaces them, and used only for the count in the dry-run message.
    std::vector<velmor::Chapter> before = ListChapters(*h.file, nullptr);
    bool changed = false;
    try {
        // Called for a dry run as well, so that it meets the same refusals and the same answer on
        // whether anything changes as a real run.
        changed = h.file->SetChapters(wanted);
    } catch (const velmor::Error& e) {
        Abandon(&h);
        Fail(file, e.what());
        return false;
    }
    if (!changed || plan.dryRun) {
        Abandon(&h);
        if (!changed)
            Print("%s: the chapters are as given; nothing to change\n", ShownName(file).c_str());
        else
            Print("%s: %s chapters (%u before, %u after)\n", ShownName(file).c_str(),
                        plan.clear ? "would remove the" : "would set the", unsigned(before.size()),
                        unsigned(wanted.size()));
        return true;
    }
    return SaveKeepingFastStart(file, &h, plan.fastStart);
}

// Tells ParseBatch that the argument after --set is its list and not a file to work on.
int ChapterOptionValues(const std::string& option) { return option == "--set" ? 1 : 0; }

}  // namespace

int ChaptersCommand(const std::vector<std::string>& args) {
    Batch batch;
    // ParseBatch has printed its own line when the status is not 0, so the status is passed
    // straight on.
    if (int status = ParseBatch("chapters", args, ChapterOptionValues, false, &batch)) return status;
    ChangePlan plan;
    bool set = false;
    std::string source;
    for (size_t i = 0; i < batch.options.size(); ++i) {
        const std::string& o = batch.options[i];
        if (o == "--set" && i + 1 < batch.options.size()) {
            if (set) return Usage("--set is given once");
            set = true;
            source = batch.options[++i];
        } else if (o.compare(0, 6, "--set=") == 0) {
            if (set) return Usage("--set is given once");
            set = true;
            source = o.substr(6);
        } else if (o == "--clear") {
            plan.clear = true;
        } else if (o == "--dry-run") {
            plan.dryRun = true;
        } else if (o == "--no-fast-start") {
            plan.fastStart = false;
        } else {
            return Usage("unknown option " + o + " for chapters");
        }
    }
    if (set && plan.clear) return Usage("--set and --clear exclude each other");
    if (!set && !plan.clear && (plan.dryRun || !plan.fastStart))
        return Usage("--dry-run and --no-fast-start go with --set or --clear");
    // A -r folder without media files passes this test and gives a run over no files, which ends
    // with status 0.
    if (batch.files.empty() && !batch.folders) return Usage("chapters needs a file");
    if (!set && !plan.clear) {
        bool many = batch.several;
        return RunBatch(
            &batch,
            [&](const std::string& file, bool anyBefore) { return ListOne(file, many, anyBefore); },
            "\n", false);
    }
    // The list is read and checked once, before any file is opened: standard input cannot be read
    // again for each file, and a bad list leaves the files untouched.
    if (set) {
        Bytes bytes;
        std::string why;
        std::string name = source == "-" ? "standard input" : source;
        bool read = source == "-" ? ReadStandardInput(&bytes, &why) : ReadWholeFile(source, &bytes, &why);
        if (!read) {
            Fail(name, "could not be read: " + why);
            return 1;
        }
        std::string text(bytes.begin(), bytes.end());
        if (!ParseChapterList(text, &plan.entries, &why)) {
            Fail(name, why);
            return 1;
        }
    }
    // The callback holds `plan` by reference, which works because RunBatch joins its threads
    // before it returns. It ignores `anyBefore`, and the separator is empty, because the messages
    // of ChangeOne are whole lines that need no gap.
    return RunBatch(
        &batch, [&](const std::string& file, bool) { return ChangeOne(file, plan); }, "", false);
}

void ChaptersHelp() { PrintText(kChaptersHelp); }

}  // namespace velmor_cli
