// velmor: the command-line tool. Reading, tagging, removing and optimizing go
// through the library's twelve exported functions, the path a host takes;
// `tree` (and the listing of freeform names, which the exports cannot
// enumerate) looks at the atom objects of the core directly.
//
// Exit status: 0 success, 1 the operation failed, 2 usage error. Every
// failure prints exactly one line on standard error. Usage errors are found
// before any file is opened.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/files.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "velmor.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

using velmor_cli::Bytes;
using velmor_cli::JsonString;

// ------------------------------------------------------------------ codes

struct TextCode {
    uint8_t code;
    const char* name;
    const char* item;  // the item's type, for the help text
};

// One readable name per text code 13 to 50.
const TextCode kTextCodes[] = {
    {13, "title", "\xC2\xA9nam"},
    {14, "artist", "\xC2\xA9" "ART"},
    {15, "album", "\xC2\xA9" "alb"},
    {16, "comment", "\xC2\xA9" "cmt"},
    {17, "year", "\xC2\xA9" "day"},
    {18, "composer", "\xC2\xA9wrt"},
    {19, "encoder", "\xC2\xA9too"},
    {20, "lyrics", "\xC2\xA9lyr"},
    {21, "grouping", "\xC2\xA9grp"},
    {22, "url", "\xC2\xA9url"},
    {23, "original-artist", "\xC2\xA9ope"},
    {24, "qt-copyright", "\xC2\xA9" "cpy"},
    {25, "encoded-by", "\xC2\xA9" "enc"},
    {26, "copyright", "cprt"},
    {27, "lyricist", "lyrt"},
    {28, "original-lyricist", "olyr"},
    {29, "album-artist", "aART"},
    {30, "conductor", "cond"},
    {31, "remix-name", "rnam"},
    {32, "file-url", "furl"},
    {33, "artist-url", "aurl"},
    {34, "source-url", "surl"},
    {35, "radio-url", "rurl"},
    {36, "buy-url", "burl"},
    {37, "mood", "mood"},
    {38, "isrc", "isrc"},
    {39, "label", "labl"},
    {40, "catalog-number", "cat#"},
    {41, "description", "desc"},
    {42, "category", "catg"},
    {43, "keywords", "keyw"},
    {44, "tv-network", "tvnn"},
    {45, "tv-show", "tvsh"},
    {46, "tv-episode-id", "tven"},
    {47, "purchase-date", "purd"},
    {48, "podcast-url", "purl"},
    {49, "long-description", "ldes"},
    {50, "account", "apID"},
};

struct NumberCode {
    uint8_t code;
    const char* name;
    const char* item;
    unsigned maximum;
};

// Codes 2 to 11: flags and numbers. 0 removes the item, except for the media
// kind, where 0 is a value and only an empty value removes. Media kinds are
// one byte (99, the library's "none", removes as well).
const NumberCode kNumberCodes[] = {
    {2, "compilation", "cpil", 1},     {3, "podcast", "pcst", 1},
    {4, "mmrt", "mmrt", 255},          {5, "rati", "rati", 255},
    {6, "advisory", "rtng", 255},      {7, "tempo", "tmpo", 65535},
    {8, "tv-season", "tvsn", 65535},   {9, "tv-episode", "tves", 65535},
    {10, "media-kind", "stik", 255},    {11, "gapless", "pgap", 1},
};

const uint8_t kMediaKind = 10;
const unsigned kNoMediaKind = 99;  // what the library reads for an absent stik

// ------------------------------------------------------------------ output

void Fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "velmor: %s: %s\n", file.c_str(), what.c_str());
}

int Usage(const std::string& what) {
    std::fprintf(stderr, "velmor: %s (see velmor --help)\n", what.c_str());
    return 2;
}

const char* StatusMeaning(unsigned status) {
    switch (status) {
        case 2: return "root atom already present";
        case 3: return "root atom not created";
        case 4: return "the movie header lacks a modification time";
        case 5: return "the movie header lacks a time scale";
        case 6: return "the movie header lacks a duration";
        case 7: return "the file could not be opened";
        case 8: return "a track summary could not be built";
        case 9: return "the file size is not available";
        case 11: return "the file has a second movie atom";
        case 12: return "the file has no movie atom";
        case 13: return "no track with the expected ID";
        case 15: return "replacing the source file failed";
        case 16: return "the file is open for reading only";
        case 18: return "a descriptor runs past its declared size";
        case 21: return "the file is damaged or not an MPEG-4 file";
        case 22: return "the file has no track (not an MPEG-4 audio file?)";
        default: return "the file could not be read";
    }
}

std::string StatusText(unsigned status) {
    if (status <= 1) return StatusMeaning(status);
    return "status " + std::to_string(status) + ": " + StatusMeaning(status);
}

const char* SniffImage(const uint8_t* p, uint32_t n) {
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "JPEG";
    if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1A\n", 8) == 0) return "PNG";
    if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
        return "GIF";
    if (n >= 14 && p[0] == 'B' && p[1] == 'M') return "BMP";
    return "unknown";
}

const char* ImageExtension(const char* type) {
    if (!std::strcmp(type, "JPEG")) return "jpg";
    if (!std::strcmp(type, "PNG")) return "png";
    if (!std::strcmp(type, "GIF")) return "gif";
    if (!std::strcmp(type, "BMP")) return "bmp";
    return "bin";
}

const char* AudioObjectTypeIdName(unsigned id) {
    switch (id) {
        case 0x40: return "MPEG-4 audio";
        case 0x66: return "MPEG-2 AAC Main";
        case 0x67: return "MPEG-2 AAC LC";
        case 0x68: return "MPEG-2 AAC SSR";
        case 0x69: return "MPEG-2 audio";
        case 0x6B: return "MPEG-1 audio";
        case 0xA5: return "AC-3";
        case 0xA6: return "E-AC-3";
        case 0xDD: return "Vorbis";
        case 0: return "none";
        default: return "other";
    }
}

const char* AacObjectTypeName(unsigned type) {
    switch (type) {
        case 1: return "AAC Main";
        case 2: return "AAC LC";
        case 3: return "AAC SSR";
        case 4: return "AAC LTP";
        case 5: return "SBR (HE-AAC)";
        case 29: return "PS (HE-AAC v2)";
        case 0: return "none";
        default: return "other";
    }
}

const char* VideoCodecName(unsigned code) {
    switch (code) {
        case 32: return "MPEG-4 Visual";
        case 33: return "H.264";
        case 108: return "JPEG";
        case 4081: return "other";
        case 4082: return "H.264 (avc1)";
        case 4083: return "protected (drms)";
        default: return "object type";
    }
}

void PrintBytes(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// ------------------------------------------------------------------ handles

struct Handle {
    void* handle = nullptr;
    velmor_info_t info;
    std::u16string wide;
};

// A handle opened for saving whose changes are dropped: it is never closed,
// since closing saves, and nothing reaches the file before CloseM4A. It stays
// referenced here (a plain global, which no destructor clears) until the
// process ends; each command abandons one handle at most.
void* g_abandoned = nullptr;

void Abandon(Handle* h) {
    g_abandoned = h->handle;
    h->handle = nullptr;
}

const velmor_char_t* AsHostPath(const std::u16string& s) {
    return reinterpret_cast<const velmor_char_t*>(s.c_str());
}

bool Open(const std::string& file, bool forWriting, Handle* h) {
    h->wide = velmor_cli::Utf16(file);
    std::memset(&h->info, 0, sizeof(h->info));
    h->info.path = AsHostPath(h->wide);
    // A directory opens as a stream on some systems; it is never a file here.
    if (velmor_cli::IsDirectory(file)) {
        Fail(file, "is a directory");
        return false;
    }
    bool ok = forWriting ? WriteM4A(&h->info) : ReadM4A(&h->info);
    if (!ok) {
        Fail(file, StatusText(h->info.channels));
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

// Closing a handle from WriteM4A saves it; one line on failure.
bool Save(const std::string& file, Handle* h) {
    if (CloseM4A(h->handle)) return true;
    Abandon(h);
    Fail(file, "saving failed; the file may hold a partly written movie atom");
    return false;
}

// ------------------------------------------------------------------ reading

void FreeText(char* text) {
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, text);
#else
    std::free(text);
#endif
}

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

// Absent numbers read as 0 (99 for the media kind), which is also what
// removes them: a number that reads as that value is not shown.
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

struct Genre {
    bool present = false;
    bool isNumber = false;
    unsigned number = 0;
    std::string text;
};

Genre GetGenre(void* handle) {
    Genre g;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = 12;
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

struct Picture {
    uint32_t size = 0;
    const char* type = "unknown";
    Bytes data;
};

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

// The library finds a freeform item by the first stored name that begins
// with the requested name. The index of the item a request reaches among
// `names` (in search order), or -1 when none.
int FreeformTarget(const std::vector<std::string>& names, const std::string& request) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].compare(0, request.size(), request) == 0) return int(i);
    return -1;
}

struct Freeform {
    std::string name;
    bool reachable = false;  // false: an earlier item's longer name hides it
    std::string hiddenBy;
    std::string value;
};

std::vector<Freeform> GetFreeform(void* handle, const std::u16string& path) {
    std::vector<Freeform> out;
    std::vector<std::string> names = velmor_cli::FreeformNames(path);
    for (size_t i = 0; i < names.size(); ++i) {
        bool seen = false;
        for (size_t k = 0; k < i && !seen; ++k) seen = names[k] == names[i];
        if (seen) continue;  // the second item of a name is never reached by it
        Freeform f;
        f.name = names[i];
        int target = FreeformTarget(names, names[i]);
        if (target >= 0 && names[size_t(target)] != names[i]) {
            f.hiddenBy = names[size_t(target)];
            out.push_back(f);
            continue;
        }
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = f.name.c_str();
        if (!GetCustom(handle, &m) || !m.lengthRef) continue;  // no payload
        f.reachable = true;
        f.value.assign(reinterpret_cast<const char*>(m.payload), *m.lengthRef);
        out.push_back(f);
    }
    return out;
}

// ------------------------------------------------------------------ info

struct FileInfo {
    velmor_info_t info;
    std::vector<std::pair<std::string, std::string>> texts;
    bool hasTrack = false, hasDisc = false;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    std::vector<std::pair<std::string, unsigned>> numbers;
    Genre genre;
    std::vector<Picture> pictures;
    std::vector<Freeform> freeform;
};

bool ReadInfo(const std::string& file, FileInfo* out) {
    Handle h;
    if (!Open(file, false, &h)) return false;
    out->info = h.info;
    for (const TextCode& t : kTextCodes) {
        std::string text;
        if (GetText(h.handle, t.code, &text)) out->texts.push_back({t.name, text});
    }
    out->hasTrack = GetNumber(h.handle, 0, &out->track, &out->trackTotal);
    out->hasDisc = GetNumber(h.handle, 1, &out->disc, &out->discTotal);
    for (const NumberCode& n : kNumberCodes) {
        unsigned value = 0, total = 0;
        if (GetNumber(h.handle, n.code, &value, &total)) out->numbers.push_back({n.name, value});
    }
    out->genre = GetGenre(h.handle);
    out->pictures = GetPictures(h.handle, false);
    out->freeform = GetFreeform(h.handle, h.wide);
    CloseM4A(h.handle);
    return true;
}

void PrintInfoJson(const std::string& file, const FileInfo& fi, const char* indent) {
    const velmor_info_t& i = fi.info;
    std::printf("%s{\"file\": %s, \"duration\": %.0f, \"bitrate\": %u, \"maxBitrate\": %u, "
                "\"sampleRate\": %u, \"channels\": %u, \"audioObjectTypeId\": %u, "
                "\"aacObjectType\": %u, \"sampleCount\": %u, \"trackCount\": %u, "
                "\"audioTrack\": %u, \"videoTrack\": %u, \"videoCodec\": %u, "
                "\"fileSize\": %u,\n%s \"tags\": {",
                indent, JsonString(file).c_str(), i.duration, i.bitrate, i.maxBitrate,
                i.sampleRate, i.channels, i.audioObjectTypeId, i.aacObjectType, i.sampleCount,
                i.trackCount, i.audioTrack, i.videoTrack, i.videoCodec, i.fileSize, indent);
    const char* sep = "";
    for (const auto& t : fi.texts) {
        std::printf("%s%s: %s", sep, JsonString(t.first).c_str(), JsonString(t.second).c_str());
        sep = ", ";
    }
    if (fi.hasTrack) {
        std::printf("%s\"track\": {\"number\": %u, \"total\": %u}", sep, fi.track, fi.trackTotal);
        sep = ", ";
    }
    if (fi.hasDisc) {
        std::printf("%s\"disc\": {\"number\": %u, \"total\": %u}", sep, fi.disc, fi.discTotal);
        sep = ", ";
    }
    for (const auto& n : fi.numbers) {
        std::printf("%s%s: %u", sep, JsonString(n.first).c_str(), n.second);
        sep = ", ";
    }
    if (fi.genre.present) {
        if (fi.genre.isNumber)
            std::printf("%s\"genre\": %u", sep, fi.genre.number);
        else
            std::printf("%s\"genre\": %s", sep, JsonString(fi.genre.text).c_str());
    }
    std::printf("},\n%s \"pictures\": [", indent);
    for (size_t p = 0; p < fi.pictures.size(); ++p)
        std::printf("%s{\"index\": %u, \"size\": %u, \"type\": \"%s\"}", p ? ", " : "",
                    unsigned(p + 1), fi.pictures[p].size, fi.pictures[p].type);
    std::printf("],\n%s \"freeform\": [", indent);
    for (size_t p = 0; p < fi.freeform.size(); ++p) {
        const Freeform& f = fi.freeform[p];
        std::printf("%s{\"name\": %s, \"value\": %s}", p ? ", " : "", JsonString(f.name).c_str(),
                    f.reachable ? JsonString(f.value).c_str() : "null");
    }
    std::printf("]}");
}

void PrintLine(const char* key, const std::string& value) {
    std::printf("%-18s ", (std::string(key) + ":").c_str());
    PrintBytes(value);
    std::printf("\n");
}

void PrintInfoText(const FileInfo& fi) {
    const velmor_info_t& i = fi.info;
    std::printf("%-18s %.0f s\n", "duration:", i.duration);
    std::printf("%-18s %u kbit/s\n", "bitrate:", i.bitrate);
    std::printf("%-18s %u kbit/s\n", "max bitrate:", i.maxBitrate);
    std::printf("%-18s %u Hz\n", "sample rate:", i.sampleRate);
    std::printf("%-18s %u\n", "channels:", i.channels);
    std::printf("%-18s %s (0x%02X), %s (audio object type %u)\n", "codec:",
                AudioObjectTypeIdName(i.audioObjectTypeId), i.audioObjectTypeId,
                AacObjectTypeName(i.aacObjectType), i.aacObjectType);
    std::printf("%-18s %u\n", "samples:", i.sampleCount);
    std::printf("%-18s %u (audio track %u)\n", "tracks:", i.trackCount, i.audioTrack);
    if (i.videoTrack)
        std::printf("%-18s track %u, %s (%u)\n", "video:", i.videoTrack,
                    VideoCodecName(i.videoCodec), i.videoCodec);
    for (const auto& t : fi.texts) PrintLine(t.first.c_str(), t.second);
    if (fi.hasTrack) std::printf("%-18s %u/%u\n", "track:", fi.track, fi.trackTotal);
    if (fi.hasDisc) std::printf("%-18s %u/%u\n", "disc:", fi.disc, fi.discTotal);
    for (const auto& n : fi.numbers)
        std::printf("%-18s %u\n", (n.first + ":").c_str(), n.second);
    if (fi.genre.present) {
        if (fi.genre.isNumber)
            std::printf("%-18s %u\n", "genre:", fi.genre.number);
        else
            PrintLine("genre", fi.genre.text);
    }
    for (size_t p = 0; p < fi.pictures.size(); ++p)
        std::printf("%-18s %u: %s, %u bytes\n", "picture:", unsigned(p + 1), fi.pictures[p].type,
                    fi.pictures[p].size);
    for (const Freeform& f : fi.freeform) {
        std::printf("%-18s ", "freeform:");
        PrintBytes(f.name);
        if (f.reachable) {
            std::printf(" = ");
            PrintBytes(f.value);
        } else {
            std::printf(" (hidden by the earlier item ");
            PrintBytes(f.hiddenBy);
            std::printf(", which the library finds first by this name)");
        }
        std::printf("\n");
    }
}

int Info(const std::vector<std::string>& files, bool json) {
    int status = 0;
    bool many = files.size() > 1;
    size_t printed = 0;
    if (json && many) std::printf("[\n");
    for (const std::string& file : files) {
        FileInfo fi;
        if (!ReadInfo(file, &fi)) {
            status = 1;
            continue;
        }
        if (json) {
            if (printed) std::printf(",\n");
            PrintInfoJson(file, fi, many ? " " : "");
            if (!many) std::printf("\n");
        } else {
            if (many) {
                std::printf("%s", printed ? "\n" : "");
                PrintBytes(file);
                std::printf("\n");
            }
            PrintInfoText(fi);
        }
        ++printed;
        std::fflush(stdout);
    }
    if (json && many) std::printf("%s]\n", printed ? "\n" : "");
    return status;
}

// ------------------------------------------------------------------ set

bool ParseUnsigned(const std::string& s, unsigned maximum, unsigned* out) {
    if (s.empty() || s.size() > 9) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > maximum) return false;
    *out = unsigned(v);
    return true;
}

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
        c->code = key == "track" ? 0 : 1;
        if (!ParsePair(value, &c->value, &c->total))
            return Usage("--" + key + " takes N or N/TOTAL (numbers up to 65535), not '" +
                         value + "'");
        return 0;
    }
    if (key == "genre") {
        c->kind = Change::kGenre;
        c->code = 12;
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

int Set(const std::string& file, const std::vector<std::string>& args) {
    std::vector<Change> changes;
    for (size_t a = 0; a < args.size(); ++a) {
        const std::string& opt = args[a];
        if (opt.compare(0, 2, "--") != 0 || opt.size() == 2)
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
            if (a + 1 >= args.size() || args[a + 1].compare(0, 2, "--") == 0)
                return Usage("option --" + key + " needs a value");
            value = args[++a];
        }
        Change c;
        int status = ParseChange(key, value, &c);
        if (status) return status;
        changes.push_back(c);
    }
    if (changes.empty()) return Usage("set needs at least one option");

    // The library reaches a freeform item by the first stored name that
    // begins with the given name: refuse changes that would reach another.
    bool anyFreeform = false;
    for (const Change& c : changes) anyFreeform = anyFreeform || c.kind == Change::kFreeform;
    if (anyFreeform) {
        std::vector<std::string> names = velmor_cli::FreeformNames(velmor_cli::Utf16(file));
        for (const Change& c : changes) {
            if (c.kind != Change::kFreeform) continue;
            int target = FreeformTarget(names, c.name);
            if (target >= 0 && names[size_t(target)] != c.name) {
                Fail(file, "freeform name '" + c.name + "' would reach the item '" +
                               names[size_t(target)] +
                               "' (names match by their beginning); the file was left unchanged");
                return 1;
            }
            if (target >= 0 && c.text.empty())
                names.erase(names.begin() + target);
            else if (target < 0 && !c.text.empty())
                names.push_back(c.name);
        }
    }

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

// ------------------------------------------------------------------ cover

bool ReadPicture(const std::string& path, Bytes* out) {
    std::string why;
    if (!velmor_cli::ReadWholeFile(path, out, &why)) {
        Fail(path, "not a readable picture file: " + why);
        return false;
    }
    if (out->empty()) {
        Fail(path, "the picture file is empty");
        return false;
    }
    if (out->size() > 0xFFFFFFF0u) {
        Fail(path, "the picture file is too large");
        return false;
    }
    return true;
}

int ExtractPictures(const std::string& file, const std::string& dir) {
    if (!velmor_cli::IsDirectory(dir)) {
        Fail(dir, "not a directory");
        return 1;
    }
    Handle h;
    if (!Open(file, false, &h)) return 1;
    std::vector<Picture> pictures = GetPictures(h.handle, true);
    CloseM4A(h.handle);
    std::string base = dir;
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
    for (size_t p = 0; p < pictures.size(); ++p) {
        std::string out =
            base + "cover-" + std::to_string(p + 1) + "." + ImageExtension(pictures[p].type);
        std::string why;
        if (!velmor_cli::WriteWholeFile(out, pictures[p].data.data(), pictures[p].data.size(),
                                        &why)) {
            Fail(out, "could not write the picture: " + why);
            return 1;
        }
        PrintBytes(out);
        std::printf("\n");
    }
    return 0;
}

int Cover(const std::string& file, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("cover needs --add, --replace, --delete or --extract");
    const std::string& action = args[0];
    unsigned index = 0;
    if (action == "--extract") {
        if (args.size() != 2) return Usage("--extract takes one directory");
        return ExtractPictures(file, args[1]);
    } else if (action == "--add") {
        if (args.size() < 2) return Usage("--add takes one or more pictures");
    } else if (action == "--replace") {
        if (args.size() != 3) return Usage("--replace takes N and one picture");
        if (!ParseUnsigned(args[1], 255, &index) || index == 0)
            return Usage("--replace takes a picture number from 1 to 255, not '" + args[1] + "'");
    } else if (action == "--delete") {
        if (args.size() != 2) return Usage("--delete takes N");
        if (!ParseUnsigned(args[1], 255, &index) || index == 0)
            return Usage("--delete takes a picture number from 1 to 255, not '" + args[1] + "'");
    } else {
        return Usage("unknown cover action '" + action + "'");
    }

    std::vector<Bytes> pictures;
    size_t first = action == "--add" ? 1 : 2;
    if (action != "--delete")
        for (size_t i = first; i < args.size(); ++i) {
            Bytes b;
            if (!ReadPicture(args[i], &b)) return 1;
            pictures.push_back(std::move(b));
        }

    Handle h;
    if (!Open(file, true, &h)) return 1;
    uint16_t count = 0;
    GetCoverArtCount(h.handle, &count);
    bool ok = true;
    if (action == "--add") {
        // Picture positions pass through the library as 8 bits.
        if (count + pictures.size() > 255) {
            Abandon(&h);
            Fail(file, "a file holds at most 255 pictures; the file was left unchanged");
            return 1;
        }
        for (const Bytes& b : pictures) {
            ok = SetCustom(h.handle, "cover", count, uint32_t(b.size()), b.data());
            if (!ok) break;
            ++count;
        }
    } else {
        if (index > count) {
            Abandon(&h);
            Fail(file, "there is no picture " + std::to_string(index) + " (the file has " +
                           std::to_string(count) + "); the file was left unchanged");
            return 1;
        }
        if (action == "--replace")
            ok = SetCustom(h.handle, "cover", index - 1, uint32_t(pictures[0].size()),
                           pictures[0].data());
        else
            ok = SetCustom(h.handle, "cover", index - 1, 0, nullptr);
    }
    if (!ok) {
        Abandon(&h);
        Fail(file, "could not change the pictures; the file was left unchanged");
        return 1;
    }
    return Save(file, &h) ? 0 : 1;
}

// ------------------------------------------------------------------ remove

int Remove(const std::string& file) {
    Handle h;
    if (!Open(file, true, &h)) return 1;
    if (!DeleteMeta(h.handle)) {
        // No tags: nothing to save, and the file stays as it was.
        Abandon(&h);
        PrintBytes(file);
        std::printf(": no tags to remove\n");
        return 0;
    }
    return Save(file, &h) ? 0 : 1;
}

// ------------------------------------------------------------------ optimize

enum class Optimized { kDone, kUnchanged, kStranded };

// Optimizes `target` in place. The new file is built beside it (not in the
// current directory, which may be on another file system) and then takes
// its place. kStranded: the old file was removed but the new one could not
// be renamed; `temporary` then names it.
Optimized OptimizeInPlace(const std::string& target, std::string* temporary) {
    *temporary = velmor_cli::UnusedNameBeside(target, ".velmor-optimizing");
    std::u16string wideTarget = velmor_cli::Utf16(target);
    std::u16string wideTemporary = velmor_cli::Utf16(*temporary);
    if (OptimizeM4A(AsHostPath(wideTarget), AsHostPath(wideTemporary))) return Optimized::kDone;
    if (!velmor_cli::Exists(target) && velmor_cli::Exists(*temporary))
        return Optimized::kStranded;
    velmor_cli::RemoveFile(*temporary);
    return Optimized::kUnchanged;
}

const char* kNotOptimized = "not optimized (damaged, not an MPEG-4 file, or not writable)";

int Optimize(const std::string& file, const std::vector<std::string>& args) {
    std::string into;
    if (!args.empty()) {
        if (args[0] != "--into" || args.size() != 2 || args[1].empty())
            return Usage("optimize takes FILE [--into PATH]");
        into = args[1];
    }
    if (velmor_cli::IsDirectory(file)) {
        Fail(file, "is a directory");
        return 1;
    }
    if (!velmor_cli::IsReadableFile(file)) {
        Fail(file, StatusText(7));
        return 1;
    }
    std::string temporary;
    if (into.empty()) {
        switch (OptimizeInPlace(file, &temporary)) {
            case Optimized::kDone:
                return 0;
            case Optimized::kUnchanged:
                Fail(file, std::string(kNotOptimized) + "; the file was left unchanged");
                return 1;
            case Optimized::kStranded:
                break;
        }
        Fail(file, "the optimized file could not take the place of the old one; it is at " +
                       temporary);
        return 1;
    }
    if (velmor_cli::IsDirectory(into)) {
        Fail(into, "is a directory");
        return 1;
    }
    if (velmor_cli::SameFile(file, into))
        return Usage("--into names FILE itself; leave --into out to optimize in place");
    // FILE stays as it is: a copy at PATH is optimized.
    std::string why;
    if (!velmor_cli::CopyWholeFile(file, into, &why)) {
        velmor_cli::RemoveFile(into);
        Fail(into, "could not write the copy: " + why);
        return 1;
    }
    switch (OptimizeInPlace(into, &temporary)) {
        case Optimized::kDone:
            return 0;
        case Optimized::kUnchanged:
            velmor_cli::RemoveFile(into);
            Fail(file, std::string(kNotOptimized) + "; nothing was written to " + into);
            return 1;
        case Optimized::kStranded:
            break;
    }
    Fail(into, "the optimized file could not be renamed to this path; it is at " + temporary);
    return 1;
}

// ------------------------------------------------------------------ tree

int Tree(const std::string& file, bool fields, bool json) {
    if (velmor_cli::IsDirectory(file)) {
        Fail(file, "is a directory");
        return 1;
    }
    std::string error;
    if (!velmor_cli::PrintTree(file, fields, json, &error)) {
        Fail(file, error);
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ help

const char* kHelp =
    "velmor: read and write the tags of MPEG-4 audio files (.m4a, .mp4)\n"
    "\n"
    "usage:\n"
    "  velmor info FILE... [--json]         stream summary and every tag\n"
    "  velmor set FILE --OPTION VALUE...    change tags (an empty value removes)\n"
    "  velmor cover FILE --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "  velmor remove FILE                   remove all tags\n"
    "  velmor optimize FILE [--into PATH]   movie atom first, media interleaved\n"
    "  velmor tree FILE [--fields] [--json] the atom tree, for looking into a file\n"
    "  velmor COMMAND --help                help on one command\n"
    "  velmor --version                     the library's version\n"
    "\n"
    "Text is passed as bytes: what the shell gives (UTF-8) is stored, and the\n"
    "stored bytes are printed, unchanged.\n"
    "\n"
    "exit status: 0 success, 1 the operation failed, 2 usage error; every\n"
    "failure prints one line on standard error.\n";

const char* kInfoHelp =
    "usage: velmor info FILE... [--json]\n"
    "\n"
    "Prints the stream summary and every tag of each FILE: text items by name\n"
    "(the option names of 'velmor set'), track and disc as N/TOTAL, the flags\n"
    "and numbers, the genre (a number or a text), the pictures with their size\n"
    "and their image type sniffed from the bytes (JPEG, PNG, GIF, BMP or\n"
    "unknown), and the freeform items by name. A file that does not open gives\n"
    "one line with the library's status code and its meaning, and exit status 1;\n"
    "the other files are still listed.\n"
    "\n"
    "--json prints one object per file (an array of them for several files)\n"
    "with these keys, always all of them, in this order:\n"
    "  file               the path as given\n"
    "  duration           seconds, whole\n"
    "  bitrate            average bit rate, kbit/s\n"
    "  maxBitrate         peak bit rate, kbit/s\n"
    "  sampleRate         Hz\n"
    "  channels           channel count\n"
    "  audioObjectTypeId  objectTypeId of the audio decoder (64 = MPEG-4 audio)\n"
    "  aacObjectType      audio object type (2 = AAC LC)\n"
    "  sampleCount        samples of the audio track\n"
    "  trackCount         number of tracks\n"
    "  audioTrack         position of the audio track, from 1\n"
    "  videoTrack         position of the first video track, 0 when none\n"
    "  videoCodec         video object type or codec code, 0 when none\n"
    "  fileSize           bytes (low 32 bits)\n"
    "  tags               an object holding only the tags present:\n"
    "                     one key per text option of 'velmor set' (a string),\n"
    "                     track, disc ({\"number\": N, \"total\": N}),\n"
    "                     compilation, podcast, mmrt, rati, advisory, tempo,\n"
    "                     tv-season, tv-episode, media-kind, gapless (numbers),\n"
    "                     genre (a number or a string)\n"
    "  pictures           [{\"index\": from 1, \"size\": bytes, \"type\": \"PNG\"...}]\n"
    "  freeform           [{\"name\": string, \"value\": string, or null when an\n"
    "                     earlier item with a longer name hides the item}]\n"
    "Strings hold the stored bytes: valid UTF-8 as it is, other bytes as\n"
    "\\u00XX with the byte's value.\n";

const char* kCoverHelp =
    "usage: velmor cover FILE --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "\n"
    "  --add PIC...     appends the pictures (any image file; its bytes are stored)\n"
    "  --replace N PIC  replaces picture N\n"
    "  --delete N       removes picture N\n"
    "  --extract DIR    writes every picture to DIR as cover-N.jpg/.png/.gif/.bmp\n"
    "                   (.bin when the type is not recognised) and prints the paths\n"
    "Pictures are numbered from 1, as 'velmor info' lists them. The file is saved\n"
    "once, and left unchanged when anything fails.\n";

const char* kRemoveHelp =
    "usage: velmor remove FILE\n"
    "\n"
    "Removes all tags: the whole moov.udta.meta atom with every item, picture and\n"
    "freeform item. A file without tags is left as it is.\n";

const char* kOptimizeHelp =
    "usage: velmor optimize FILE [--into PATH]\n"
    "\n"
    "Rewrites FILE with its movie atom before the media data and the media of\n"
    "all tracks interleaved in time order, as streaming players want it. The\n"
    "new file is built beside FILE and then takes its place. With --into, FILE\n"
    "stays as it is and the optimized file is written to PATH.\n";

const char* kTreeHelp =
    "usage: velmor tree FILE [--fields] [--json]\n"
    "\n"
    "Prints every atom with its offset, size and path (the dotted path the\n"
    "library uses; [N] counts equal siblings from 0). --fields adds every\n"
    "field by its path and value: numbers, texts in quotes, bytes as hex (the\n"
    "first 16 and the count). Atoms kept as raw bytes and bytes that no layout\n"
    "describes are marked.\n"
    "\n"
    "--json prints an array with one object per atom, in file order, with the\n"
    "keys path, type (the four bytes; the copyright sign as UTF-8, other bytes\n"
    "outside printable ASCII as \\xNN), offset and size (bytes), and with\n"
    "--fields also fields: an array of {\"path\": string, \"value\": V} where V\n"
    "is a number, a string (texts, and bytes in the hex form above) or null.\n";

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

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

int CommandHelp(const std::string& command) {
    if (command == "info")
        std::fputs(kInfoHelp, stdout);
    else if (command == "set")
        SetHelp();
    else if (command == "cover")
        std::fputs(kCoverHelp, stdout);
    else if (command == "remove")
        std::fputs(kRemoveHelp, stdout);
    else if (command == "optimize")
        std::fputs(kOptimizeHelp, stdout);
    else if (command == "tree")
        std::fputs(kTreeHelp, stdout);
    else
        return Usage("unknown command '" + command + "'");
    return 0;
}

// Splits the arguments of info and tree into files and the given flags.
int FilesAndFlags(const std::vector<std::string>& rest, const std::vector<const char*>& known,
                  std::vector<std::string>* files, std::vector<bool>* flags) {
    flags->assign(known.size(), false);
    for (const std::string& a : rest) {
        bool matched = false;
        for (size_t k = 0; k < known.size(); ++k)
            if (a == known[k]) flags->at(k) = matched = true;
        if (matched) continue;
        if (a.compare(0, 2, "--") == 0) return Usage("unknown option " + a);
        files->push_back(a);
    }
    return 0;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command given");
    const std::string& command = args[0];
    if (IsHelp(command)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "help") {
        if (args.size() == 1) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        return CommandHelp(args[1]);
    }
    if (command == "--version") {
        std::printf("velmor %.1f\n", M4AQueryDLLVersion());
        return 0;
    }
    static const char* const kCommands[] = {"info", "set", "cover", "remove", "optimize", "tree"};
    bool known = false;
    for (const char* c : kCommands) known = known || command == c;
    if (!known) return Usage("unknown command '" + command + "'");

    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const std::string& a : rest)
        if (IsHelp(a)) return CommandHelp(command);

    if (command == "info" || command == "tree") {
        std::vector<std::string> files;
        std::vector<bool> flags;
        std::vector<const char*> names;
        if (command == "info")
            names = {"--json"};
        else
            names = {"--json", "--fields"};
        int status = FilesAndFlags(rest, names, &files, &flags);
        if (status) return status;
        if (command == "info") {
            if (files.empty()) return Usage("info needs a file");
            return Info(files, flags[0]);
        }
        if (files.size() != 1) return Usage("tree takes one file");
        return Tree(files[0], flags[1], flags[0]);
    }

    if (rest.empty()) return Usage(command + " needs a file");
    const std::string& file = rest[0];
    if (file.compare(0, 2, "--") == 0) return Usage(command + " needs the file first");
    std::vector<std::string> options(rest.begin() + 1, rest.end());
    if (command == "set") return Set(file, options);
    if (command == "cover") return Cover(file, options);
    if (command == "remove") {
        if (!options.empty()) return Usage("remove takes only a file");
        return Remove(file);
    }
    return Optimize(file, options);
}

}  // namespace

int main(int argc, char** argv) {
    velmor_cli::BinaryStdout();
    int status = Run(velmor_cli::Arguments(argc, argv));
    std::fflush(stdout);
    return status;
}
