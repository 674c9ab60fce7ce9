// velmor info: the stream summary and every tag of one or more files, as
// text or as JSON.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/batch.h"
#include "cli/chapters.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/handle.h"
#include "cli/items.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "cli/text.h"
#include "cli/tree.h"

namespace velmor_cli {

namespace {

// A number item that is set. The code stays beside the name because the printers need it to find
// the words for the value.
struct NamedNumber {
    std::string name;
    uint8_t code;
    unsigned value;
};

// What one file's listing needs, filled by ReadInfoOf and then only read by the printers. The
// handle has to stay open until printing ends, since both printers visit the file's items once
// more.
struct FileInfo {
    Handle h;               // the open file, read item by item as it is printed
    velmor::Summary info;   // the summary it opened with
    TrackDetails stream;    // the audio track as its atoms tell it
    std::vector<std::pair<std::string, std::string>> texts;
    struct MoreValues {
        std::string name;  // the item's name
        std::string type;  // its stored type
        std::vector<ItemValue> values;  // its values from the second on
    };
    std::vector<MoreValues> moreTexts;
    MoreValues moreGenres;  // of the first genre item
    bool hasTrack = false, hasDisc = false;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    std::vector<NamedNumber> numbers;
    Genre genre;
    std::vector<Picture> pictures;
    std::vector<Freeform> freeform;
    // What one pass over the items finds, so that printing them later holds
    // one item at a time: the first value of the first item of each named
    // type (by name, in file order, as JSON), and the position of the first
    // keyed item of each text code.
    std::vector<std::pair<std::string, std::string>> namedFirst;
    std::vector<size_t> firstOfKeyCode;
    std::vector<velmor::Chapter> chapters;
    velmor::ChapterForms chapterForms;
    OpenFailure failure;  // why the file could not be listed
};

// The first value of an item known by name, as the "tags" object of the
// JSON shows it.
std::string FirstValueJson(const velmor::ItemView& it) {
    // Reads the first value without a check, so the caller must make sure that there is one. Text
    // and hex become quoted strings; an integer stays a bare JSON number.
    DecodedValue d = Decode(it.values[0], it.type);
    return d.kind == DecodedValue::kText      ? JsonString(d.text)
           : d.kind == DecodedValue::kInteger ? std::to_string(d.number)
                                              : JsonString(d.hex);
}

// The values of an item from the second on, copied.
std::vector<ItemValue> LaterValues(const velmor::ItemView& it) {
    std::vector<ItemValue> out;
    // Starts at 1, so an item with one value or none gives an empty list.
    for (size_t k = 1; k < it.values.size(); ++k) out.push_back(it.values[k].Copy());
    return out;
}

// Needs a file that Open opened for reading, because only then is the summary filled. Library
// errors are not caught here; they pass to ReadInfo, which words them.
bool ReadInfoOf(FileInfo* out) {
    velmor::File& f = *out->h.file;
    out->info = out->h.summary;
    out->stream = GetTrackDetails(f, out->info.audioTrack);
    for (const TextCode& t : kTextCodes) {
        std::string text;
        // Codes without a text are left out, so the list holds just the texts that are set, in the
        // order of the code table.
        if (GetText(f, t.code, &text)) out->texts.push_back({t.name, text});
    }
    // One pass over the items for what the listing needs before it lists
    // them: the later values of the first item of each text type that is
    // set and of the first genre item, the first value of each named type,
    // the first keyed item of each text code, and the freeform items.
    std::vector<std::string> seenTypes;  // named and text types: a few dozen at most
    // Set at the first genre item even when that has a single value, so the further values of a
    // second genre item are never taken for those of the first.
    bool genreSeen = false;
    size_t position = 0;
    std::vector<Item> freeform;  // copied: the lookup by name compares them
    f.VisitItems([&](const velmor::ItemView& it) {
        if (it.IsFreeform()) freeform.push_back(it.Copy());
        // Counts each item, freeform ones included, before any early return. PrintInfoText numbers
        // the items the same way and compares its positions with those stored here, so the two
        // counts must stay alike.
        size_t at = position++;
        if (it.keyCode) {
            std::vector<size_t>& first = out->firstOfKeyCode;
            // The vector is indexed by key code and grows on demand, with SIZE_MAX for "none
            // seen". Code 5 as the first one met makes it six long, with slots 0 to 4 still
            // SIZE_MAX. Code 0 means no text code and never gets here.
            if (first.size() <= it.keyCode) first.resize(it.keyCode + 1, SIZE_MAX);
            if (first[it.keyCode] == SIZE_MAX) first[it.keyCode] = at;
        }
        // The escape ends before the "g", which is no hexadecimal digit, so the literal is the
        // four bytes A9 67 65 6E.
        if (!genreSeen && (it.type == "gnre" || it.type == "\xA9gen")) {
            genreSeen = true;
            if (it.values.size() > 1)
                out->moreGenres = {"genre", std::string(it.type), LaterValues(it)};
        }
        // Named types are those with a name that no code already covers; text types are those in
        // the code table. A type that is neither needs nothing from this pass beyond the steps
        // above.
        bool named = *ItemName(it.type) && !CoveredByCode(it.type);
        bool text = false;
        for (const TextCode& t : kTextCodes)
            if (it.type == t.item) text = true;
        if (!named && !text) return true;
        for (const std::string& type : seenTypes)
            if (it.type == type) return true;
        // Marked as seen before the values are looked at, so an empty first item also keeps later
        // items of its type out of the lists.
        seenTypes.push_back(std::string(it.type));
        if (named && !it.values.empty())
            out->namedFirst.push_back({ItemName(it.type), FirstValueJson(it)});
        // The item's type is matched to its option name through the code table, and only names
        // that GetText found are considered. Later values are therefore never kept without the
        // first value they are printed under.
        if (text && it.values.size() > 1)
            for (const auto& t : out->texts)
                for (const TextCode& c : kTextCodes)
                    if (c.name == t.first && it.type == c.item) {
                        out->moreTexts.push_back({t.first, std::string(it.type), LaterValues(it)});
                        break;
                    }
        return true;
    });
    // In the order of the text codes, as they are printed.
    std::vector<FileInfo::MoreValues> ordered;
    // The pass met the items in file order; walking the texts in the outer loop puts their later
    // values in the order of the text codes. The entries are moved, not copied, and the old list
    // is replaced right after.
    for (const auto& t : out->texts)
        for (FileInfo::MoreValues& m : out->moreTexts)
            if (m.name == t.first) ordered.push_back(std::move(m));
    out->moreTexts = std::move(ordered);
    // The flag tells an absent track number from one stored as 0; the printers look at the numbers
    // only when it is set.
    out->hasTrack = GetNumber(f, kTrack, &out->track, &out->trackTotal);
    out->hasDisc = GetNumber(f, kDisc, &out->disc, &out->discTotal);
    for (const NumberCode& n : kNumberCodes) {
        unsigned value = 0, total = 0;
        // The total is asked for because GetNumber fills two numbers, but these items are shown
        // without one.
        if (GetNumber(f, n.code, &value, &total)) out->numbers.push_back({n.name, n.code, value});
    }
    out->genre = GetGenre(f);
    out->pictures = GetPictures(f, false);
    out->freeform = GetFreeform(f, freeform);
    out->chapters = ListChapters(f, &out->chapterForms);
    return true;
}

// Opens the file and reads what info prints before its items; false after
// the failure line (a file that does not open, or items that cannot be
// read).
bool ReadInfo(const std::string& file, FileInfo* out) {
    // Open has already printed the failure line, so this path only keeps the reason for the JSON
    // object. The path below prints its own line; either way the user sees one.
    if (!Open(file, false, &out->h)) {
        out->failure = LastOpenFailure();
        return false;
    }
    try {
        return ReadInfoOf(out);
    } catch (const velmor::Error& e) {
        // Kept as well as printed, since the JSON form puts the status and the text into the
        // object for this file.
        out->failure.status = e.code();
        out->failure.message = std::string(e.what()) + " (" + StatusText(e.code()) + ")";
    }
    Fail(file, out->failure.message);
    return false;
}

// The name of a number's value, or null: media kinds, advisories, yes/no.
const char* ValueName(uint8_t code, unsigned value) {
    // Null means that the number is shown alone, or with a null name in JSON. For a flag any value
    // but 0 counts as "yes".
    if (code == kMediaKind) return MediaKindName(value);
    if (code == kAdvisory) return AdvisoryName(value);
    if (IsFlagCode(code)) return value ? "yes" : "no";
    return nullptr;
}

// The genre number as stored, its ID3 number and name.
const char* NumericGenreName(const Genre& g) {
    // The stored number is one above the ID3 number: 18 stands for ID3 genre 17. Testing for at
    // least 1 first keeps a stored 0 from wrapping round to a huge index.
    return g.isNumber && g.number >= 1 ? GenreName(g.number - 1) : nullptr;
}

// Exact seconds, to the millisecond: whole seconds and the rounded rest.
// False without a time scale, and for a fragmented movie whose track header
// holds no duration (the library's whole seconds add up its fragments).
// The seconds are those presented: the edit list applied.
bool ExactSeconds(const TrackDetails& t, double librarySeconds, uint64_t* seconds,
                  unsigned* millis) {
    if (!t.found || t.timeScale == 0) return false;
    if (t.presented == 0 && librarySeconds > 0) return false;
    *seconds = t.presented / t.timeScale;
    uint64_t rest = t.presented % t.timeScale;
    // Adding half the time scale rounds to the nearest millisecond. With 44100 ticks per second,
    // 100000 ticks are 2 s and 11800 ticks over, and (11800 * 1000 + 22050) / 44100 gives 268, so
    // 2.268 s.
    uint64_t ms = (rest * 1000 + t.timeScale / 2) / t.timeScale;
    // Rounding can reach a full second: 88199 ticks at 44100 leave 44099 over, which round to 1000
    // ms. The carry makes that 2.000 s instead of 1 s and a four-digit fraction.
    if (ms >= 1000) {
        ++*seconds;
        ms -= 1000;
    }
    *millis = unsigned(ms);
    return true;
}

// The encoder delay and padding that a file states, in samples of the
// decoded rate.
struct Gapless {
    // Tells "nothing stated" from stated zeros. The other fields mean something only when it is
    // true.
    bool stated = false;
    uint64_t delay = 0;
    uint64_t padding = 0;
    uint64_t samples = 0;  // the iTunSMPB's count of the samples between
};

// Those of the edit list: the media ticks it leaves out before and after.
Gapless EditListGapless(const TrackDetails& t, uint32_t sampleRate) {
    Gapless g;
    // An edit list that leaves nothing out counts as stating nothing, so it shows as null in JSON
    // and has no line in the text.
    if (!t.edited || t.timeScale == 0 || (t.delay == 0 && t.padding == 0)) return g;
    // Without a sample rate the time scale takes its place, and ticks below 2^32 then pass through
    // unchanged.
    uint64_t rate = sampleRate ? sampleRate : t.timeScale;
    // Converts media ticks to samples, rounded to the nearest: 48 ticks of a 1000-tick scale at
    // 44100 Hz are (48 * 44100 + 500) / 1000 = 2117 samples.
    auto samples = [&](uint64_t ticks) {
        // Ticks are below 2^32 in every real file; beyond, the rate is
        // applied after the division.
        if (ticks < (uint64_t(1) << 32)) return (ticks * rate + t.timeScale / 2) / t.timeScale;
        // Dividing first keeps the product small at the price of precision: the ticks beyond the
        // last whole second are dropped.
        return ticks / t.timeScale * rate;
    };
    g.stated = true;
    g.delay = samples(t.delay);
    g.padding = samples(t.padding);
    return g;
}

// Those of an iTunSMPB item (com.apple.iTunes): hexadecimal words, of which
// the second is the delay, the third the padding and the fourth the count
// of the samples between.
Gapless SmpbGapless(const std::vector<Freeform>& freeform) {
    // Only the first matching item that has a value is read; if its text is not in the expected
    // form, the result is "not stated" and no later item is tried. The text " 00000000 00000840
    // 000000E0 00015000" gives a delay of 2112, a padding of 224 and 86016 samples.
    Gapless g;
    for (const Freeform& f : freeform) {
        if (f.name != "iTunSMPB" || f.mean != "com.apple.iTunes" || f.values.empty()) continue;
        const std::string& text = f.values[0].bytes;
        std::vector<uint64_t> words;
        size_t i = 0;
        // Stops after the fourth word, so whatever follows it is neither read nor checked.
        while (i < text.size() && words.size() < 4) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            // Trailing blanks end the text here; without this test they would add a word of value
            // 0.
            if (i == text.size()) break;
            uint64_t v = 0;
            size_t digits = 0;
            for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; ++i, ++digits) {
                char c = text[i];
                int d = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                // Sixteen hexadecimal digits fill 64 bits, so a seventeenth is refused before it
                // could push the first one out of the value.
                if (d < 0 || digits >= 16) return g;  // not the item's form
                v = v * 16 + unsigned(d);
            }
            words.push_back(v);
        }
        // With fewer than four words nothing is taken over, not even a delay that was read.
        if (words.size() < 4) return g;
        g.stated = true;
        g.delay = words[1];
        g.padding = words[2];
        g.samples = words[3];
        return g;
    }
    return g;
}

// Null says that the file states nothing, which differs from an object of zeros. The sample count
// is asked for only with the iTunSMPB item, since the edit list fills no such count.
std::string GaplessJson(const Gapless& g, bool withSamples) {
    if (!g.stated) return "null";
    std::string out = "{\"delay\": " + std::to_string(g.delay) +
                      ", \"padding\": " + std::to_string(g.padding);
    if (withSamples) out += ", \"samples\": " + std::to_string(g.samples);
    return out + "}";
}

void PrintGapless(const Gapless& g, uint32_t sampleRate, const char* source) {
    if (!g.stated) return;
    // A sample rate of 0 would make this a division by zero, so the times are then shown as 0.000
    // ms. At 44100 Hz a delay of 2112 samples is 47.891 ms.
    auto ms = [&](uint64_t samples) { return sampleRate ? samples * 1000.0 / sampleRate : 0.0; };
    Print("%-18s %llu samples (%.3f ms), padding %llu samples (%.3f ms), from the %s\n",
                "encoder delay:", static_cast<unsigned long long>(g.delay), ms(g.delay),
                static_cast<unsigned long long>(g.padding), ms(g.padding), source);
}

// Every byte in base64, made and printed a few kilobytes at a time.
void PrintBase64(std::string_view bytes) {
    // Base64 turns three bytes into four characters and pads a shorter group with "=". Pieces of
    // 3072 bytes become 4096 characters without padding, so the joined output reads as one
    // encoding; only the last piece may be padded.
    const size_t kPiece = 3 * 1024;  // whole groups of three bytes
    for (size_t at = 0; at < bytes.size(); at += kPiece) PrintBytes(Base64(bytes.substr(at, kPiece)));
}

// A value as JSON, printed piece by piece: a picture's base64 is made from
// the library's own bytes, never from a copy of them.
void PrintJsonValue(const velmor::ValueView& v, std::string_view type) {
    // Each case below writes the rest of the "kind" member and the value, and the size closes the
    // object after the switch. A new kind must leave the output at the same point, with its
    // strings closed, or the JSON breaks.
    DecodedValue d = Decode(v, type);
    Print("{\"typeIndicator\": %u, \"kind\": ", unsigned(v.indicator));
    switch (d.kind) {
        case DecodedValue::kText:
            Print("\"text\", \"value\": %s", JsonString(d.text).c_str());
            break;
        case DecodedValue::kInteger:
            Print("\"integer\", \"value\": %lld", d.number);
            break;
        case DecodedValue::kPicture:
            Print("\"picture\", \"format\": \"%s\", \"value\": %s, \"base64\": \"", d.format,
                  JsonString(d.hex).c_str());
            // The quote opened in the format above stays open while the pieces are printed, and is
            // closed by the next Print. Nothing else may be printed between the two.
            PrintBase64(v.bytes);
            Print("\"");
            break;
        case DecodedValue::kBytes:
            // The leading bytes in hex to read, every byte in base64 to set
            // the value back whole.
            Print("\"bytes\", \"value\": %s, \"base64\": \"", JsonString(d.hex).c_str());
            PrintBase64(v.bytes);
            Print("\"");
            break;
    }
    Print(", \"size\": %zu}", d.size);
}

// The two overloads let PrintJsonValues take both the values the library hands out during a visit
// and the copies kept in FileInfo. The first passes its argument on; the second builds a view with
// the same indicator and bytes.
velmor::ValueView AsView(const velmor::ValueView& v) { return v; }
velmor::ValueView AsView(const ItemValue& v) {
    velmor::ValueView view;
    view.indicator = v.indicator;
    view.bytes = v.bytes;
    return view;
}

// Works for a list whose elements have an AsView overload. An empty list prints as [].
template <typename Values>
void PrintJsonValues(const Values& values, std::string_view type) {
    Print("[");
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) Print(", ");
        PrintJsonValue(AsView(values[i]), type);
    }
    Print("]");
}

// Prints one object without a line break after it, so the caller can put a comma or a line break
// there. The indent goes in front of each line the object starts, a single space inside an array.
// A library error during the visit of the items leaves the object unfinished; Listed catches it.
void PrintInfoJson(const std::string& file, const FileInfo& fi, const char* indent) {
    const velmor::Summary& i = fi.info;
    // The size is cut to its low 32 bits, as the help says: a file of 5 GiB (5368709120 bytes)
    // shows 1073741824. The "tags" object is opened here and closed before the pictures.
    Print("%s{\"file\": %s, \"duration\": %.0f, \"bitrate\": %u, \"maxBitrate\": %u, "
                "\"sampleRate\": %u, \"channels\": %u, \"audioObjectTypeId\": %u, "
                "\"aacObjectType\": %u, \"sampleCount\": %u, \"trackCount\": %u, "
                "\"audioTrack\": %u, \"videoTrack\": %u, \"videoCodec\": %u, "
                "\"fileSize\": %u,\n%s \"tags\": {",
                indent, JsonString(file).c_str(), double(i.wholeSeconds), i.bitrate, i.maxBitrate,
                i.sampleRate, i.channels, i.audioObjectTypeId, i.aacObjectType, i.sampleCount,
                i.trackCount, i.audioTrack, i.videoTrack, i.videoCodec, uint32_t(i.fileSize),
                indent);
    // Empty until a tag has been printed, then a comma. Any of the tags may be missing, so each
    // group prints the separator before itself and sets it afterwards.
    const char* sep = "";
    for (const auto& t : fi.texts) {
        Print("%s%s: %s", sep, JsonString(t.first).c_str(), JsonString(t.second).c_str());
        sep = ", ";
    }
    if (fi.hasTrack) {
        Print("%s\"track\": {\"number\": %u, \"total\": %u}", sep, fi.track, fi.trackTotal);
        sep = ", ";
    }
    if (fi.hasDisc) {
        Print("%s\"disc\": {\"number\": %u, \"total\": %u}", sep, fi.disc, fi.discTotal);
        sep = ", ";
    }
    for (const NamedNumber& n : fi.numbers) {
        Print("%s%s: %u", sep, JsonString(n.name).c_str(), n.value);
        sep = ", ";
        // These two numbers get a second member with the name. It is there even when the value has
        // no name, as null, so a reader can rely on the key.
        if (n.code == kMediaKind || n.code == kAdvisory) {
            const char* name = ValueName(n.code, n.value);
            Print(", %s: %s", JsonString(n.name + "-name").c_str(),
                        name ? JsonString(name).c_str() : "null");
        }
    }
    if (fi.genre.present) {
        if (fi.genre.isNumber) {
            const char* name = NumericGenreName(fi.genre);
            Print("%s\"genre\": %u, \"genre-name\": %s", sep, fi.genre.number,
                        name ? JsonString(name).c_str() : "null");
        } else {
            Print("%s\"genre\": %s", sep, JsonString(fi.genre.text).c_str());
        }
        sep = ", ";
    }
    // The well-known items beyond the codes, by name, with their first value.
    for (const auto& named : fi.namedFirst) {
        // The second half is JSON already, made by FirstValueJson. Passing it through JsonString
        // would quote it twice and turn numbers into strings.
        Print("%s%s: %s", sep, JsonString(named.first).c_str(), named.second.c_str());
        sep = ", ";
    }
    Print("},\n%s \"pictures\": [", indent);
    for (size_t p = 0; p < fi.pictures.size(); ++p)
        Print("%s{\"index\": %u, \"size\": %u, \"type\": \"%s\"}", p ? ", " : "",
                    unsigned(p + 1), fi.pictures[p].size, fi.pictures[p].type);
    Print("],\n%s \"freeform\": [", indent);
    for (size_t p = 0; p < fi.freeform.size(); ++p) {
        const Freeform& f = fi.freeform[p];
        // The value is what a lookup by name gives, so it is null when that lookup does not reach
        // this item. The item's own values follow in "values" in either case.
        Print("%s{\"name\": %s, \"value\": %s, \"mean\": %s, \"values\": ", p ? ", " : "",
              JsonString(f.name).c_str(), f.reachable ? JsonString(f.value).c_str() : "null",
              JsonString(f.mean).c_str());
        PrintJsonValues(f.values, "----");
        Print(", \"hiddenBy\": %s}",
              f.hiddenBy.empty() ? "null"
                                 : ("{\"mean\": " + JsonString(f.hiddenByMean) +
                                    ", \"name\": " + JsonString(f.hiddenBy) + "}")
                                       .c_str());
    }
    Print("],\n%s \"sampleEntry\": %s, \"codecName\": %s, \"timeScale\": %u, "
                "\"mediaDuration\": %llu, \"exactDuration\": ",
                indent, JsonString(ItemTypeText(fi.stream.codec.entry)).c_str(),
                JsonString(fi.stream.codec.name).c_str(), fi.stream.timeScale,
                static_cast<unsigned long long>(fi.stream.duration));
    uint64_t seconds = 0;
    unsigned millis = 0;
    // The milliseconds are padded to three digits: 2 s and 7 ms must read 2.007, not 2.7.
    if (ExactSeconds(fi.stream, double(fi.info.wholeSeconds), &seconds, &millis))
        Print("%llu.%03u", static_cast<unsigned long long>(seconds), millis);
    else
        Print("null");
    // Both sources are given side by side and never merged, since a file may state one, both or
    // neither, and the two may differ.
    Print(", \"editList\": %s, \"iTunSMPB\": %s",
                GaplessJson(EditListGapless(fi.stream, i.sampleRate), false).c_str(),
                GaplessJson(SmpbGapless(fi.freeform), true).c_str());
    Print(", \"countsFrames\": %s,\n%s \"items\": [",
                fi.stream.codec.countsFrames ? "true" : "false", indent);
    // Each item printed as it is read: none is held beyond its own line.
    size_t k = 0;
    // Reads the items from the file again, so the handle must still be open. The counter puts a
    // comma before each item but the first.
    fi.h.file->VisitItems([&](const velmor::ItemView& it) {
        const char* name = ItemName(it.type);
        Print("%s\n%s  {\"type\": %s, \"name\": %s, \"mean\": %s, \"freeformName\": %s, "
                    "\"values\": ",
                    k++ ? "," : "", indent, JsonString(ItemTypeText(it.type)).c_str(),
                    *name ? JsonString(name).c_str() : "null",
                    it.IsFreeform() ? JsonString(std::string(it.mean)).c_str() : "null",
                    it.IsFreeform() ? JsonString(std::string(it.name)).c_str() : "null");
        PrintJsonValues(it.values, it.type);
        Print(", \"damaged\": %s, \"key\": %s}", it.damaged ? "true" : "false",
              it.key.empty() ? "null" : JsonString(std::string(it.key)).c_str());
        return true;
    });
    // The counter now tells whether there was an item: without one the closing bracket follows the
    // opening one directly, as [].
    Print("%s],\n%s \"chapters\": [", k == 0 ? "" : "\n", indent);
    for (size_t k = 0; k < fi.chapters.size(); ++k) {
        const velmor::Chapter& c = fi.chapters[k];
        Print("%s{\"start\": %s, \"duration\": %s, \"title\": %s}", k ? ", " : "",
                    ChapterSeconds(c.start, c.timeScale).c_str(),
                    ChapterSeconds(c.duration, c.timeScale).c_str(), JsonString(c.title).c_str());
    }
    Print("]}");
}

// A value after its label; a value of several lines starts on the next
// line, each line indented under the label.
void PrintValue(const std::string& label, const std::string& value) {
    // A line break is a CR, an LF or both together; a value with neither takes the short form,
    // also when it is empty.
    if (value.find_first_of("\r\n") == std::string::npos) {
        Print("%-18s ", (label + ":").c_str());
        // Stored text goes out through PrintBytes because a "%s" would end at the first zero byte
        // in it.
        PrintBytes(value);
        Print("\n");
        return;
    }
    PrintBytes(label + ":\n");
    size_t start = 0;
    // "a\r\nb\n" prints the lines "a" and "b". After "b" the start equals the size, where substr
    // still gives an empty string, and the loop ends below without a third line. Empty lines
    // inside a value are kept.
    while (start <= value.size()) {
        size_t end = value.find_first_of("\r\n", start);
        std::string line = value.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        // A break at the very end of the value opens no further line.
        if (end == std::string::npos && line.empty()) break;
        Print("    ");
        PrintBytes(line);
        Print("\n");
        if (end == std::string::npos) break;
        start = end + 1;
        // Steps over the LF of a CR LF pair, which would otherwise count as a second break and
        // print an empty line.
        if (value[end] == '\r' && start < value.size() && value[start] == '\n') ++start;
    }
}

// A value in words for the text listing: text may hold several lines, which PrintValue then lays
// out. A picture is described by format and size, never by its bytes.
std::string ValueText(const velmor::ValueView& v, std::string_view type) {
    DecodedValue d = Decode(v, type);
    switch (d.kind) {
        case DecodedValue::kText: return d.text;
        case DecodedValue::kInteger: return std::to_string(d.number);
        case DecodedValue::kPicture:
            return std::string(d.format) + " picture, " + std::to_string(d.size) + " bytes";
        // Leaves the switch for the general description below.
        case DecodedValue::kBytes: break;
    }
    // The hex comes after a colon only when there are bytes; a value without any reads "type 0, 0
    // bytes" for indicator 0.
    return "type " + std::to_string(v.indicator) + ", " + std::to_string(d.size) + " bytes" +
           (d.size ? ": " + d.hex : std::string());
}

// Prints the summary first, then the tags known by code, then the remaining items, the freeform
// items and the chapters. Like the JSON form it visits the file again and may throw part of the
// way through.
void PrintInfoText(const FileInfo& fi) {
    const velmor::Summary& i = fi.info;
    uint64_t seconds = 0;
    unsigned millis = 0;
    // 3725 seconds and 40 ms print as 1:02:05.040 (3725.040 s). Without an exact duration the
    // library's whole seconds are shown instead.
    if (ExactSeconds(fi.stream, double(i.wholeSeconds), &seconds, &millis))
        Print("%-18s %llu:%02u:%02u.%03u (%llu.%03u s)\n", "duration:",
                    static_cast<unsigned long long>(seconds / 3600), unsigned(seconds / 60 % 60),
                    unsigned(seconds % 60), millis, static_cast<unsigned long long>(seconds),
                    millis);
    else
        Print("%-18s %.0f s\n", "duration:", double(i.wholeSeconds));
    PrintGapless(EditListGapless(fi.stream, i.sampleRate), i.sampleRate, "edit list");
    PrintGapless(SmpbGapless(fi.freeform), i.sampleRate, "iTunSMPB item");
    Print("%-18s %u kbit/s\n", "bitrate:", i.bitrate);
    Print("%-18s %u kbit/s\n", "max bitrate:", i.maxBitrate);
    Print("%-18s %u Hz\n", "sample rate:", i.sampleRate);
    Print("%-18s %u\n", "channels:", i.channels);
    const velmor::Codec& codec = fi.stream.codec;
    Print("%-18s %s (%s", "codec:", codec.name.c_str(),
                codec.entry.empty() ? "no sample entry" : ItemTypeText(codec.entry).c_str());
    // An object type of 0 means that there is none to show, so the bracket then holds only the
    // sample entry.
    if (codec.objectTypeId)
        Print(", %s 0x%02X", velmor::ObjectTypeName(codec.objectTypeId).c_str(),
                    codec.objectTypeId);
    // 0x40 is MPEG-4 audio, a family of codecs, so the audio object type is needed to say which
    // one it is.
    if (codec.objectTypeId == 0x40)
        Print(", audio object type %u", codec.audioObjectType);
    Print(")\n");
    Print("%-18s %u\n", codec.countsFrames ? "frames:" : "samples:", i.sampleCount);
    Print("%-18s %u (audio track %u)\n", "tracks:", i.trackCount, i.audioTrack);
    if (i.videoTrack)
        // The number is the record's videoCodec: an object type indicator
        // of MPEG-4 systems, or the library's code for a sample entry.
        Print("%-18s track %u, %s (videoCodec %u)\n", "video:", i.videoTrack,
                    velmor::VideoCodecName(i.videoCodec).c_str(), i.videoCodec);
    for (const auto& t : fi.texts) {
        PrintValue(t.first, t.second);
        // The further values of the same item follow directly, each under the same label, so a
        // text with three values takes three entries.
        for (const auto& more : fi.moreTexts)
            if (more.name == t.first)
                for (const ItemValue& v : more.values) PrintValue(t.first, ValueText(AsView(v), more.type));
    }
    if (fi.hasTrack) Print("%-18s %u/%u\n", "track:", fi.track, fi.trackTotal);
    if (fi.hasDisc) Print("%-18s %u/%u\n", "disc:", fi.disc, fi.discTotal);
    for (const NamedNumber& n : fi.numbers) {
        const char* name = ValueName(n.code, n.value);
        // The number is printed in both cases, so a value without a known name is still shown.
        if (name)
            Print("%-18s %u (%s)\n", (n.name + ":").c_str(), n.value, name);
        else
            Print("%-18s %u\n", (n.name + ":").c_str(), n.value);
    }
    if (fi.genre.present) {
        if (fi.genre.isNumber) {
            // Null for a number outside the known genres and for a stored 0, and both are then
            // shown as the bare number. The subtraction in the named case cannot wrap, because a
            // name requires at least 1.
            const char* name = NumericGenreName(fi.genre);
            if (name)
                Print("%-18s %s (gnre %u, ID3 genre %u)\n", "genre:", name, fi.genre.number,
                            fi.genre.number - 1);
            else
                Print("%-18s gnre %u (not a known genre)\n", "genre:", fi.genre.number);
        } else {
            PrintValue("genre", fi.genre.text);
        }
    }
    for (const ItemValue& v : fi.moreGenres.values) {
        // A further ID3 number is named like the first.
        DecodedValue d = Decode(v, fi.moreGenres.type);
        // Joins two bytes with the high one first: 00 12 gives 18, shown as ID3 genre 17. The
        // casts matter where char is signed, since a byte such as 90 would otherwise turn
        // negative. Any other length gives 0, which means no number.
        unsigned n = v.bytes.size() == 2 ? (unsigned(uint8_t(v.bytes[0])) << 8) | uint8_t(v.bytes[1])
                                         : 0;
        // Only the numeric item type is looked up by number. Two bytes of a text genre would
        // otherwise be read as a genre number.
        const char* name = fi.moreGenres.type == "gnre" && n >= 1 ? GenreName(n - 1) : nullptr;
        if (name && d.kind != DecodedValue::kText)
            Print("%-18s %s (gnre %u, ID3 genre %u)\n", "genre:", name, n, n - 1);
        else
            PrintValue("genre", ValueText(AsView(v), fi.moreGenres.type));
    }
    for (size_t p = 0; p < fi.pictures.size(); ++p)
        Print("%-18s %u: %s, %u bytes\n", "picture:", unsigned(p + 1), fi.pictures[p].type,
                    fi.pictures[p].size);
    // Every item that no code stands for, by name or by type, each value,
    // printed as it is read.
    size_t position = 0;
    fi.h.file->VisitItems([&](const velmor::ItemView& it) {
        // Taken before the test that skips items, so that the positions match those ReadInfoOf
        // stored.
        size_t at = position++;
        // A keyed item whose value the library gives for its text code (the
        // first with that code's standard key) is listed under that name.
        if (CoveredByCode(it.type) || (it.keyCode && fi.firstOfKeyCode[it.keyCode] == at))
            return true;
        const char* name = ItemName(it.type);
        // The most telling label that exists: the known name, else the metadata key, else the
        // four-character type.
        std::string label = *name            ? std::string(name)
                            : !it.key.empty() ? "key " + std::string(it.key)
                                              : "item " + ItemTypeText(it.type);
        // An item without values still gets a line; the loop below would print nothing for it.
        if (it.values.empty()) PrintValue(label, "(no value)");
        for (const velmor::ValueView& v : it.values) PrintValue(label, ValueText(v, it.type));
        // Comes in addition to the values that could be read, not in their place.
        if (it.damaged) PrintValue(label, "(damaged: bytes that form no data atom)");
        return true;
    });
    for (const Freeform& f : fi.freeform) {
        std::string head = f.mean + ":" + f.name;
        if (f.values.empty()) PrintValue("freeform", head + " (no value)");
        for (const ItemValue& v : f.values) {
            std::string text = ValueText(AsView(v), "----");
            // A value with line breaks starts on a line of its own. The break after "=" puts the
            // item's name on the first indented line and keeps it apart from the value's first
            // line.
            if (text.find_first_of("\r\n") == std::string::npos)
                PrintValue("freeform", head + " = " + text);
            else
                PrintValue("freeform", head + " =\n" + text);
        }
        // The item itself was printed above; this says that asking for it by name gives something
        // else or nothing. The name of the item in the way is added when it is known.
        if (!f.reachable) {
            std::string why = f.hiddenBy.empty()
                                  ? "(the library's lookup by name does not reach it)"
                                  : "(hidden: the library's lookup by the name " + f.name +
                                        " reaches the earlier item " + f.hiddenByMean + ":" +
                                        f.hiddenBy + ")";
            // An empty label of the usual width, so the remark stands under the values and not
            // under the labels.
            Print("%-18s ", "");
            PrintBytes(why);
            Print("\n");
        }
    }
    // Said before the chapters, since the lines below then show just one of two differing lists.
    if (fi.chapterForms.disagree)
        Print("%-18s from the chapter track; the chapter list (chpl) tells other "
                    "chapters\n", "chapters:");
    // The title is stored text and is printed apart from the formatted time, so that zero bytes in
    // it do not cut it short.
    for (const velmor::Chapter& c : fi.chapters) {
        Print("%-18s %s ", "chapter:", ChapterTime(c.start, c.timeScale).c_str());
        PrintBytes(c.title);
        Print("\n");
    }
}

// Prints a file's listing; false after the failure line when its items
// could not be read after all (the output then ends where they did).
template <typename Listing>
bool Listed(const std::string& file, Listing&& listing) {
    // Wraps either printer, because reading items can still fail after ReadInfo succeeded. Only
    // library errors are caught; anything else passes through.
    try {
        listing();
        return true;
    } catch (const velmor::Error& e) {
        // Ends the line that was being printed, so that whatever comes next on standard output
        // starts on a fresh one.
        Print("\n");
        Fail(file, std::string(e.what()) + " (" + StatusText(e.code()) + ")");
    }
    return false;
}

// The help promises the JSON keys and their order, and PrintInfoJson writes them out by hand. A
// key added, renamed or moved there has to be changed here too.
const char* kInfoHelp =
    "usage: velmor info FILE... [--json] [-r DIR] [-j N]\n"
    "\n"
    "Prints the stream summary and every item of each FILE. The summary: the\n"
    "duration as h:mm:ss.mmm with the exact seconds, from the audio track's\n"
    "own time scale with its edit list applied, as players show it; the\n"
    "encoder delay and padding where the file states them (edit list,\n"
    "iTunSMPB item); the codec named for its sample entry (AAC LC, HE-AAC,\n"
    "HE-AAC v2, ALAC, AC-3, E-AC-3, FLAC, Opus, MP3, ...) with the entry's\n"
    "type and decoder numbers; 'frames' (or 'samples' for PCM, whose samples\n"
    "are single samples). Then the items: the text items by name (the option\n"
    "names of 'velmor set'), track and disc as N/TOTAL, the flags and numbers\n"
    "(compilation yes/no, the media kind and advisory with their names), the\n"
    "genre (a gnre number with its genre name and ID3 number), the pictures\n"
    "with their size and image type sniffed from the bytes (JPEG, PNG, GIF,\n"
    "BMP or unknown), every other item by its name (sort-title, sort-artist,\n"
    "sort-album-artist, sort-album, sort-composer, sort-show, playlist-id,\n"
    "content-id, artist-id, genre-id, storefront-id, composer-id,\n"
    "account-kind, hd-video, show-movement, movement-name, movement-number,\n"
    "movement-count, work, rating, episode-guid, owner, xid,\n"
    "series-description), by its key for QuickTime keyed metadata ('key\n"
    "com.apple.quicktime.title') or as 'item TYPE', and the freeform items as\n"
    "MEAN:NAME = VALUE. Each value is decoded by its type indicator: 1 text,\n"
    "21 an integer of its width (1, 2, 3, 4 or 8 bytes), 13/14/27/12 a JPEG,\n"
    "PNG, BMP or GIF picture (its size), any other its type, length and\n"
    "leading bytes in hex. An item with several values gets one line per\n"
    "value; a value of several lines starts below its label, each line\n"
    "indented. A file that does not open gives one line saying why, with the\n"
    "library's status code and its meaning, and exit status 1; the other\n"
    "files are still listed.\n"
    "\n"
    "--json prints one object per file (an array of them for several files, in\n"
    "the order of the files); for a file that does not open the object is\n"
    "  {\"file\": path, \"status\": the library's status code, \"message\": why}\n"
    "Any other object has these keys, always all of them, in this order:\n"
    "  file               the path as given\n"
    "  duration           seconds, whole\n"
    "  bitrate            average bit rate, kbit/s\n"
    "  maxBitrate         peak bit rate, kbit/s\n"
    "  sampleRate         Hz\n"
    "  channels           channel count\n"
    "  audioObjectTypeId  objectTypeId of the audio decoder (64 = MPEG-4 audio)\n"
    "  aacObjectType      audio object type (2 = AAC LC)\n"
    "  sampleCount        samples (frames) of the audio track\n"
    "  trackCount         number of tracks\n"
    "  audioTrack         position of the audio track, from 1\n"
    "  videoTrack         position of the first video track, 0 when none\n"
    "  videoCodec         video object type or codec code, 0 when none\n"
    "  fileSize           bytes (low 32 bits)\n"
    "  tags               an object holding only the tags present:\n"
    "                     one key per text option of 'velmor set' (a string,\n"
    "                     the first value), track, disc ({\"number\": N,\n"
    "                     \"total\": N}), compilation, podcast, mmrt, rati,\n"
    "                     advisory, tempo, tv-season, tv-episode, media-kind,\n"
    "                     gapless (numbers), advisory-name and media-kind-name\n"
    "                     (beside their numbers: a string, or null for a value\n"
    "                     without a name), genre (the gnre number or a string),\n"
    "                     genre-name (beside a gnre number: a string or null),\n"
    "                     and the other named items above by name (their\n"
    "                     first value: a string, a number, or hex)\n"
    "  pictures           [{\"index\": from 1, \"size\": bytes, \"type\": \"PNG\"...}]\n"
    "  freeform           every freeform item in file order: {\"name\": string,\n"
    "                     \"value\": what the library's lookup by this name\n"
    "                     gives (a string), or null when it reaches another\n"
    "                     item, \"mean\": string, \"values\": [VALUE...],\n"
    "                     \"hiddenBy\": {\"mean\": string, \"name\": string} of\n"
    "                     the item that lookup reaches instead, or null}\n"
    "  sampleEntry        type of the audio track's sample entry (\"mp4a\"...)\n"
    "  codecName          the codec, as the text shows it\n"
    "  timeScale          ticks per second of the audio track's media header\n"
    "  mediaDuration      the audio track's duration in those ticks\n"
    "  exactDuration      seconds to the millisecond as players show them (the\n"
    "                     edit list applied: encoder delay and padding left\n"
    "                     out), or null (no time scale)\n"
    "  editList           {\"delay\": samples, \"padding\": samples} that the\n"
    "                     edit list leaves out, or null when it leaves none out\n"
    "  iTunSMPB           {\"delay\": N, \"padding\": N, \"samples\": N} of an\n"
    "                     iTunSMPB freeform item, or null without one\n"
    "  countsFrames       true when sampleCount counts frames (not PCM)\n"
    "  items              every item of the file in file order: {\"type\":\n"
    "                     four characters (the copyright sign as UTF-8, other\n"
    "                     bytes outside printable ASCII as \\xNN), \"name\":\n"
    "                     the name info uses or null, \"mean\" and\n"
    "                     \"freeformName\" (strings for freeform items, else\n"
    "                     null), \"values\": [VALUE...], \"damaged\": true when\n"
    "                     bytes in the item form no data atom, \"key\": for\n"
    "                     QuickTime keyed metadata the name of the key whose\n"
    "                     index the type holds, else null}\n"
    "  chapters           the chapters (velmor chapters): [{\"start\": seconds,\n"
    "                     \"duration\": seconds (to the millisecond), \"title\":\n"
    "                     string}], empty without chapters\n"
    "A VALUE is {\"typeIndicator\": N, \"kind\": \"text\"|\"integer\"|\"picture\"|\n"
    "\"bytes\", \"value\": the text, the number, or for pictures and bytes the\n"
    "first 16 bytes in hex (\"00 01 ...\"), \"size\": bytes}; pictures have\n"
    "\"format\": \"JPEG\"|\"PNG\"|\"BMP\"|\"GIF\" before \"value\", and pictures\n"
    "and bytes have \"base64\": every byte of the value, which set --from-json\n"
    "takes back. The value of an item known as text whose bytes are UTF-8 is\n"
    "text whatever its type indicator (other writers store some with 0).\n"
    "Strings hold the stored bytes: valid UTF-8 as it is, other bytes as\n"
    "\\u00XX with the byte's value.\n";

}  // namespace

// Parses the arguments, then hands RunBatch a function that reads and prints one file. The files
// share nothing in that function but the settings fixed before the run.
int InfoCommand(const std::vector<std::string>& args) {
    Batch batch;
    // A status other than 0 ends the command at once and becomes its result.
    if (int status = ParseBatch("info", args, NoOptionValues, false, &batch)) return status;
    bool json = false;
    for (const std::string& o : batch.options) {
        // The one option info has of its own; giving it twice changes nothing.
        if (o != "--json") return Usage("unknown option " + o);
        json = true;
    }
    // A folder that was named counts as input even when no file has been found in it.
    if (batch.files.empty() && !batch.folders) return Usage("info needs a file");
    bool many = batch.several;
    // The brackets depend on whether the batch is one of several files, not on how many open. A
    // single file gives a bare object instead.
    bool array = json && many;
    if (array) Print("[\n");
    int status = RunBatch(
        &batch,
        [&](const std::string& file, bool anyBefore) {
            // Made anew for each file, so nothing carries over from the one before; its end closes
            // the file.
            FileInfo fi;
            // Opens the file and takes over the reason for a failure in one call on one thread, as
            // the record kept per thread requires.
            bool ok = ReadInfo(file, &fi);
            if (json) {
                if (anyBefore) Print(",\n");
                if (ok) ok = Listed(file, [&] { PrintInfoJson(file, fi, many ? " " : ""); });
                if (!ok) {
                    const OpenFailure& f = fi.failure;
                    Print("%s{\"file\": %s, \"status\": %u, \"message\": %s}", many ? " " : "",
                                JsonString(file).c_str(), unsigned(f.status),
                                JsonString(f.message).c_str());
                }
                if (!many) Print("\n");
            } else if (ok) {
                // The path is a heading that is needed only to tell several listings apart. The
                // empty line goes before it, and not before the first.
                if (many) {
                    Print("%s", anyBefore ? "\n" : "");
                    PrintBytes(file);
                    Print("\n");
                }
                ok = Listed(file, [&] { PrintInfoText(fi); });
            }
            return ok;
        },
        json ? ",\n" : "\n", json);
    // The last object ends without a line break, so one is added before the bracket. Without any
    // file the output is just the two brackets, each on its own line, which is still a valid empty
    // array.
    if (array) Print("%s]\n", batch.files.empty() ? "" : "\n");
    return status;
}

void InfoHelp() { PrintText(kInfoHelp); }

}  // namespace velmor_cli
