// velmor: the command-line tool. Reading, tagging, removing and optimizing go
// through the library's twelve exported functions, the path a host takes;
// `tree` (and the listing of freeform names, which the exports cannot
// enumerate) looks at the atom objects of the core directly.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli/tree.h"
#include "velmor.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

typedef std::vector<uint8_t> Bytes;

// ------------------------------------------------------------------ codes

struct TextCode {
    uint8_t code;
    const char* name;
};

// One readable name per text code 13 to 50.
const TextCode kTextCodes[] = {
    {13, "title"},         {14, "artist"},           {15, "album"},
    {16, "comment"},       {17, "year"},             {18, "composer"},
    {19, "encoder"},       {20, "lyrics"},           {21, "grouping"},
    {22, "url"},           {23, "original-artist"},  {24, "qt-copyright"},
    {25, "encoded-by"},    {26, "copyright"},        {27, "lyricist"},
    {28, "original-lyricist"}, {29, "album-artist"}, {30, "conductor"},
    {31, "remix-name"},    {32, "file-url"},         {33, "artist-url"},
    {34, "source-url"},    {35, "radio-url"},        {36, "buy-url"},
    {37, "mood"},          {38, "isrc"},             {39, "label"},
    {40, "catalog-number"}, {41, "description"},     {42, "category"},
    {43, "keywords"},      {44, "tv-network"},       {45, "tv-show"},
    {46, "tv-episode-id"}, {47, "purchase-date"},    {48, "podcast-url"},
    {49, "long-description"}, {50, "account"},
};

struct NumberCode {
    uint8_t code;
    const char* name;
    unsigned maximum;
};

// Codes 2 to 11: flags and numbers.
const NumberCode kNumberCodes[] = {
    {2, "compilation", 1}, {3, "podcast", 1},     {4, "mmrt", 255},
    {5, "rati", 255},      {6, "advisory", 255},  {7, "tempo", 65535},
    {8, "tv-season", 65535}, {9, "tv-episode", 65535}, {10, "media-kind", 255},
    {11, "gapless", 1},
};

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
        case 4: return "movie header lacks a modification time";
        case 5: return "movie header lacks a time scale";
        case 6: return "movie header lacks a duration";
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
        case 22: return "the file has no track";
        default: return "the operation failed";
    }
}

std::string StatusText(unsigned status) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "status %u: ", status);
    return std::string(buf) + StatusMeaning(status);
}

// JSON strings: valid UTF-8 passes through; other bytes become \u00XX.
std::string JsonString(const uint8_t* p, size_t n) {
    std::string out = "\"";
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        size_t len = (c >= 0xF0 && c < 0xF5) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2) ? 2 : 0;
        bool valid = len > 0 && i + len <= n && c < 0xF5;
        for (size_t k = 1; valid && k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
        if (valid) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string JsonString(const std::string& s) {
    return JsonString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const char* SniffImage(const uint8_t* p, uint32_t n) {
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "JPEG";
    if (n >= 4 && p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G') return "PNG";
    if (n >= 4 && std::memcmp(p, "GIF8", 4) == 0) return "GIF";
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return "BMP";
    return "unknown";
}

const char* ImageExtension(const char* type) {
    if (!std::strcmp(type, "JPEG")) return "jpg";
    if (!std::strcmp(type, "PNG")) return "png";
    if (!std::strcmp(type, "GIF")) return "gif";
    if (!std::strcmp(type, "BMP")) return "bmp";
    return "bin";
}

// ------------------------------------------------------------------ paths

std::u16string WidePath(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t c = uint8_t(utf8[i]);
        int extra = 0;
        if (c >= 0xF0) { c &= 0x07; extra = 3; }
        else if (c >= 0xE0) { c &= 0x0F; extra = 2; }
        else if (c >= 0xC0) { c &= 0x1F; extra = 1; }
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            c = (c << 6) | (uint8_t(utf8[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

const velmor_char_t* AsHostPath(const std::u16string& s) {
    return reinterpret_cast<const velmor_char_t*>(s.c_str());
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool ReadWholeFile(const std::string& path, Bytes* out) {
    if (IsDirectory(path)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Bytes data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (ok) *out = std::move(data);
    return ok;
}

bool WriteWholeFile(const std::string& path, const uint8_t* p, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(p, 1, n, f) == n;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// ------------------------------------------------------------------ opening

struct Handle {
    void* handle = nullptr;
    velmor_info_t info;
    std::u16string wide;
};

bool OpenForReading(const std::string& file, Handle* h) {
    h->wide = WidePath(file);
    std::memset(&h->info, 0, sizeof(h->info));
    h->info.path = AsHostPath(h->wide);
    if (IsDirectory(file)) {
        Fail(file, StatusText(7));
        return false;
    }
    if (!ReadM4A(&h->info)) {
        Fail(file, StatusText(h->info.channels));
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

bool OpenForWriting(const std::string& file, Handle* h) {
    h->wide = WidePath(file);
    std::memset(&h->info, 0, sizeof(h->info));
    h->info.path = AsHostPath(h->wide);
    if (IsDirectory(file)) {
        Fail(file, StatusText(7));
        return false;
    }
    if (!WriteM4A(&h->info)) {
        Fail(file, StatusText(h->info.channels));
        return false;
    }
    h->handle = h->info.handle;
    return true;
}

// ------------------------------------------------------------------ info

struct PredefinedValue {
    bool present = false;
    std::string text;
    unsigned value = 0;
    unsigned total = 0;
};

PredefinedValue GetText(void* handle, uint8_t code) {
    PredefinedValue v;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = code;
    if (GetPredefinedMeta(&m) && m.text) {
        v.present = true;
        v.text.assign(m.text, m.length);
#if defined(_WIN32)
        HeapFree(GetProcessHeap(), 0, m.text);
#else
        std::free(m.text);
#endif
    }
    return v;
}

PredefinedValue GetNumber(void* handle, uint8_t code) {
    PredefinedValue v;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = code;
    if (GetPredefinedMeta(&m)) {
        v.value = m.value;
        v.total = m.total;
        v.present = (code == 10) ? (m.value != 99) : (m.value != 0 || m.total != 0);
    }
    return v;
}

struct GenreValue {
    bool present = false;
    bool isNumber = false;
    unsigned number = 0;
    std::string text;
};

GenreValue GetGenreValue(void* handle) {
    GenreValue g;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = handle;
    m.type = 12;
    m.text = nullptr;
    m.length = 0;
    if (GetPredefinedMeta(&m)) {
        if (m.text) {
            g.present = true;
            g.text.assign(m.text, m.length);
#if defined(_WIN32)
            HeapFree(GetProcessHeap(), 0, m.text);
#else
            std::free(m.text);
#endif
        } else if (m.length != 0) {
            g.present = true;
            g.isNumber = true;
            g.number = m.length;
        }
    }
    return g;
}

struct Picture {
    uint32_t size;
    const char* type;
};

std::vector<Picture> GetPictures(void* handle, std::vector<Bytes>* data) {
    std::vector<Picture> out;
    uint16_t count = 0;
    if (!GetCoverArtCount(handle, &count)) return out;
    for (uint16_t i = 0; i < count; ++i) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = "cover";
        m.index = i;
        if (!GetCustom(handle, &m) || !m.lengthRef) {
            out.push_back({0, "unknown"});
            if (data) data->push_back(Bytes());
            continue;
        }
        uint32_t n = *m.lengthRef;
        out.push_back({n, SniffImage(m.payload, n)});
        if (data) data->push_back(Bytes(m.payload, m.payload + n));
    }
    return out;
}

void PrintText(const std::string& key, const std::string& value) {
    std::printf("%-18s ", (key + ":").c_str());
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::printf("\n");
}

int Info(const std::vector<std::string>& files, bool json) {
    int status = 0;
    if (json && files.size() > 1) std::printf("[\n");
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        Handle h;
        if (!OpenForReading(file, &h)) {
            status = 1;
            continue;
        }
        const velmor_info_t& i = h.info;
        std::vector<std::pair<std::string, std::string>> texts;
        for (const TextCode& t : kTextCodes) {
            PredefinedValue v = GetText(h.handle, t.code);
            if (v.present) texts.push_back({t.name, v.text});
        }
        PredefinedValue track = GetNumber(h.handle, 0);
        PredefinedValue disc = GetNumber(h.handle, 1);
        std::vector<std::pair<std::string, unsigned>> numbers;
        for (const NumberCode& n : kNumberCodes) {
            PredefinedValue v = GetNumber(h.handle, n.code);
            if (v.present) numbers.push_back({n.name, v.value});
        }
        GenreValue genre = GetGenreValue(h.handle);
        std::vector<Picture> pictures = GetPictures(h.handle, nullptr);
        std::vector<std::pair<std::string, Bytes>> freeform;
        for (const std::string& name : velmor_cli::FreeformNames(h.wide)) {
            custom_meta_t m;
            std::memset(&m, 0, sizeof(m));
            m.itemName = name.c_str();
            if (GetCustom(h.handle, &m) && m.lengthRef)
                freeform.push_back({name, Bytes(m.payload, m.payload + *m.lengthRef)});
        }
        CloseM4A(h.handle);

        if (json) {
            std::printf("%s{\"file\": %s, \"duration\": %.0f, \"bitrate\": %u, "
                        "\"maxBitrate\": %u, \"sampleRate\": %u, \"channels\": %u, "
                        "\"audioObjectTypeId\": %u, \"aacObjectType\": %u, "
                        "\"sampleCount\": %u, \"trackCount\": %u, \"audioTrack\": %u, "
                        "\"videoTrack\": %u, \"videoCodec\": %u, \"fileSize\": %u,\n"
                        "  \"tags\": {",
                        files.size() > 1 ? " " : "", JsonString(file).c_str(), i.duration,
                        i.bitrate, i.maxBitrate, i.sampleRate, i.channels,
                        i.audioObjectTypeId, i.aacObjectType, i.sampleCount, i.trackCount,
                        i.audioTrack, i.videoTrack, i.videoCodec, i.fileSize);
            const char* sep = "";
            for (auto& t : texts) {
                std::printf("%s%s: %s", sep, JsonString(t.first).c_str(),
                            JsonString(t.second).c_str());
                sep = ", ";
            }
            if (track.present) {
                std::printf("%s\"track\": {\"number\": %u, \"total\": %u}", sep, track.value,
                            track.total);
                sep = ", ";
            }
            if (disc.present) {
                std::printf("%s\"disc\": {\"number\": %u, \"total\": %u}", sep, disc.value,
                            disc.total);
                sep = ", ";
            }
            for (auto& n : numbers) {
                std::printf("%s%s: %u", sep, JsonString(n.first).c_str(), n.second);
                sep = ", ";
            }
            if (genre.present) {
                if (genre.isNumber)
                    std::printf("%s\"genre\": %u", sep, genre.number);
                else
                    std::printf("%s\"genre\": %s", sep, JsonString(genre.text).c_str());
            }
            std::printf("},\n  \"pictures\": [");
            for (size_t p = 0; p < pictures.size(); ++p)
                std::printf("%s{\"index\": %u, \"size\": %u, \"type\": \"%s\"}",
                            p ? ", " : "", unsigned(p + 1), pictures[p].size,
                            pictures[p].type);
            std::printf("],\n  \"freeform\": [");
            for (size_t p = 0; p < freeform.size(); ++p)
                std::printf("%s{\"name\": %s, \"value\": %s}", p ? ", " : "",
                            JsonString(freeform[p].first).c_str(),
                            JsonString(freeform[p].second.data(), freeform[p].second.size())
                                .c_str());
            std::printf("]}%s\n", (files.size() > 1 && f + 1 < files.size()) ? "," : "");
            continue;
        }
        if (files.size() > 1) std::printf("%s%s\n", f ? "\n" : "", file.c_str());
        std::printf("%-18s %.0f s\n", "duration:", i.duration);
        std::printf("%-18s %u kbit/s\n", "bitrate:", i.bitrate);
        std::printf("%-18s %u kbit/s\n", "max bitrate:", i.maxBitrate);
        std::printf("%-18s %u Hz\n", "sample rate:", i.sampleRate);
        std::printf("%-18s %u\n", "channels:", i.channels);
        std::printf("%-18s 0x%02X, audio object type %u\n", "codec:", i.audioObjectTypeId,
                    i.aacObjectType);
        std::printf("%-18s %u\n", "samples:", i.sampleCount);
        std::printf("%-18s %u (audio track %u)\n", "tracks:", i.trackCount, i.audioTrack);
        if (i.videoTrack)
            std::printf("%-18s track %u, codec %u\n", "video:", i.videoTrack, i.videoCodec);
        for (auto& t : texts) PrintText(t.first, t.second);
        if (track.present) std::printf("%-18s %u/%u\n", "track:", track.value, track.total);
        if (disc.present) std::printf("%-18s %u/%u\n", "disc:", disc.value, disc.total);
        for (auto& n : numbers) std::printf("%-18s %u\n", (n.first + ":").c_str(), n.second);
        if (genre.present) {
            if (genre.isNumber)
                std::printf("%-18s %u\n", "genre:", genre.number);
            else
                PrintText("genre", genre.text);
        }
        for (size_t p = 0; p < pictures.size(); ++p)
            std::printf("%-18s %u: %s, %u bytes\n", "picture:", unsigned(p + 1),
                        pictures[p].type, pictures[p].size);
        for (auto& ff : freeform) {
            std::printf("%-18s %s = ", "freeform:", ff.first.c_str());
            std::fwrite(ff.second.data(), 1, ff.second.size(), stdout);
            std::printf("\n");
        }
    }
    if (json && files.size() > 1) std::printf("]\n");
    return status;
}

// ------------------------------------------------------------------ set

bool ParseUnsigned(const std::string& s, unsigned maximum, unsigned* out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > maximum) return false;
    *out = unsigned(v);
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
    enum Kind { kText, kNumber, kPair, kGenre, kFreeform } kind;
    uint8_t code;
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
            return SetCustom(handle, c.name.c_str(), 0, uint32_t(c.text.size()),
                             c.text.data());
    }
    return false;
}

int Set(const std::string& file, const std::vector<std::string>& args) {
    std::vector<Change> changes;
    for (size_t a = 0; a < args.size(); ++a) {
        std::string opt = args[a];
        if (opt.compare(0, 2, "--") != 0) return Usage("unexpected argument '" + opt + "'");
        std::string key = opt.substr(2);
        std::string value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else {
            if (a + 1 >= args.size()) return Usage("option --" + key + " needs a value");
            value = args[++a];
        }
        Change c;
        bool known = false;
        for (const TextCode& t : kTextCodes)
            if (key == t.name) {
                c.kind = Change::kText;
                c.code = t.code;
                c.text = value;
                known = true;
            }
        for (const NumberCode& n : kNumberCodes)
            if (key == n.name) {
                c.kind = Change::kNumber;
                c.code = n.code;
                unsigned v = 0;
                if (value.empty())
                    v = (n.code == 10) ? 99 : 0;
                else if (!ParseUnsigned(value, n.maximum, &v))
                    return Usage("--" + key + " takes a number from 0 to " +
                                 std::to_string(n.maximum) + ", not '" + value + "'");
                c.value = v;
                known = true;
            }
        if (key == "track" || key == "disc") {
            c.kind = Change::kPair;
            c.code = key == "track" ? 0 : 1;
            if (!ParsePair(value, &c.value, &c.total))
                return Usage("--" + key + " takes N or N/TOTAL, not '" + value + "'");
            known = true;
        }
        if (key == "genre") {
            c.kind = Change::kGenre;
            c.code = 12;
            unsigned v = 0;
            if (!value.empty() && ParseUnsigned(value, 65535, &v))
                c.value = v;
            else
                c.text = value;
            known = true;
        }
        if (key == "freeform") {
            size_t e = value.find('=');
            if (e == std::string::npos || e == 0)
                return Usage("--freeform takes NAME=VALUE, not '" + value + "'");
            c.kind = Change::kFreeform;
            c.code = 0;
            c.name = value.substr(0, e);
            c.text = value.substr(e + 1);
            if (c.name.compare(0, 5, "cover") == 0)
                return Usage("freeform names may not begin with 'cover'");
            known = true;
        }
        if (!known) return Usage("unknown option --" + key);
        changes.push_back(c);
    }
    if (changes.empty()) return Usage("set needs at least one option");
    Handle h;
    if (!OpenForWriting(file, &h)) return 1;
    for (const Change& c : changes) {
        if (!ApplyChange(h.handle, c)) {
            // Nothing has been written yet: leaving the handle unclosed
            // leaves the file exactly as it was.
            Fail(file, "could not set " + (c.kind == Change::kFreeform ? c.name : "a tag") +
                           "; the file was left unchanged");
            return 1;
        }
    }
    if (!CloseM4A(h.handle)) {
        Fail(file, "saving failed");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ cover

int Cover(const std::string& file, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("cover needs --add, --replace, --delete or --extract");
    const std::string& action = args[0];
    if (action == "--extract") {
        if (args.size() != 2) return Usage("--extract takes one directory");
        if (!IsDirectory(args[1])) {
            Fail(args[1], "not a directory");
            return 1;
        }
        Handle h;
        if (!OpenForReading(file, &h)) return 1;
        std::vector<Bytes> data;
        std::vector<Picture> pictures = GetPictures(h.handle, &data);
        int status = 0;
        for (size_t p = 0; p < pictures.size(); ++p) {
            std::string out = args[1] + "/cover-" + std::to_string(p + 1) + "." +
                              ImageExtension(pictures[p].type);
            if (!WriteWholeFile(out, data[p].data(), data[p].size())) {
                Fail(out, std::strerror(errno));
                status = 1;
            } else {
                std::printf("%s\n", out.c_str());
            }
        }
        CloseM4A(h.handle);
        return status;
    }
    std::vector<Bytes> pictures;
    unsigned index = 0;
    if (action == "--add") {
        if (args.size() < 2) return Usage("--add takes one or more pictures");
        for (size_t i = 1; i < args.size(); ++i) {
            Bytes b;
            if (!ReadWholeFile(args[i], &b) || b.empty()) {
                Fail(args[i], "not a readable picture file");
                return 1;
            }
            pictures.push_back(b);
        }
    } else if (action == "--replace") {
        if (args.size() != 3) return Usage("--replace takes N and one picture");
        if (!ParseUnsigned(args[1], 255, &index) || index == 0)
            return Usage("--replace takes a picture number from 1, not '" + args[1] + "'");
        Bytes b;
        if (!ReadWholeFile(args[2], &b) || b.empty()) {
            Fail(args[2], "not a readable picture file");
            return 1;
        }
        pictures.push_back(b);
    } else if (action == "--delete") {
        if (args.size() != 2) return Usage("--delete takes N");
        if (!ParseUnsigned(args[1], 255, &index) || index == 0)
            return Usage("--delete takes a picture number from 1, not '" + args[1] + "'");
    } else {
        return Usage("unknown cover action '" + action + "'");
    }
    Handle h;
    if (!OpenForWriting(file, &h)) return 1;
    uint16_t count = 0;
    GetCoverArtCount(h.handle, &count);
    bool ok = true;
    if (action == "--add") {
        for (const Bytes& b : pictures) {
            if (count >= 255 ||
                !SetCustom(h.handle, "cover", count, uint32_t(b.size()), b.data())) {
                ok = false;
                break;
            }
            ++count;
        }
    } else {
        if (index > count) {
            Fail(file, "there is no picture " + std::to_string(index) + "; the file was left unchanged");
            return 1;
        }
        if (action == "--replace")
            ok = SetCustom(h.handle, "cover", index - 1, uint32_t(pictures[0].size()),
                           pictures[0].data());
        else
            ok = SetCustom(h.handle, "cover", index - 1, 0, nullptr);
    }
    if (!ok) {
        Fail(file, "could not change the pictures; the file was left unchanged");
        return 1;
    }
    if (!CloseM4A(h.handle)) {
        Fail(file, "saving failed");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ remove

int Remove(const std::string& file) {
    Handle h;
    if (!OpenForWriting(file, &h)) return 1;
    if (!DeleteMeta(h.handle)) {
        // No tags: nothing to save, and the file stays as it was.
        std::printf("%s: no tags to remove\n", file.c_str());
        return 0;
    }
    if (!CloseM4A(h.handle)) {
        Fail(file, "saving failed");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ optimize

bool CopyFileBytes(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (std::fwrite(buf.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

int Optimize(const std::string& file, const std::vector<std::string>& args) {
    std::string into;
    if (!args.empty()) {
        if (args[0] != "--into" || args.size() != 2)
            return Usage("optimize takes FILE [--into PATH]");
        into = args[1];
    }
    if (IsDirectory(file)) {
        Fail(file, StatusText(7));
        return 1;
    }
    std::string target = file;
    if (!into.empty()) {
        // The source stays as it is: a copy is made at PATH and optimized.
        if (IsDirectory(into)) {
            Fail(into, "is a directory");
            return 1;
        }
        if (!CopyFileBytes(file, into)) {
            Fail(into, "could not copy the file there");
            return 1;
        }
        target = into;
    }
    std::u16string wide = WidePath(target);
    if (!OptimizeM4A(AsHostPath(wide), nullptr)) {
        if (!into.empty()) std::remove(into.c_str());
        Fail(file, "optimizing failed; the file was left unchanged");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ help

const char* kHelp =
    "velmor: read and write the tags of MPEG-4 audio files (.m4a, .mp4)\n"
    "\n"
    "usage:\n"
    "  velmor info FILE... [--json]        stream summary and every tag\n"
    "  velmor set FILE OPTION VALUE...     change tags (an empty value removes)\n"
    "  velmor cover FILE --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "  velmor remove FILE                  remove all tags\n"
    "  velmor optimize FILE [--into PATH]  movie atom first, media interleaved\n"
    "  velmor tree FILE [--fields] [--json] the atom tree, for looking into a file\n"
    "  velmor COMMAND --help               help on one command\n"
    "\n"
    "exit status: 0 success, 1 the operation failed, 2 usage error\n";

void SetHelp() {
    std::printf("usage: velmor set FILE [--OPTION VALUE]...\n\n"
                "Text options (the bytes are stored as given):\n");
    for (const TextCode& t : kTextCodes) std::printf("  --%s TEXT\n", t.name);
    std::printf("Numbers and flags:\n"
                "  --track N[/TOTAL]\n  --disc N[/TOTAL]\n"
                "  --genre NAME|NUMBER   a number is stored as a genre number\n");
    for (const NumberCode& n : kNumberCodes)
        std::printf("  --%s 0..%u%s\n", n.name, n.maximum,
                    n.code == 10 ? " (empty removes)" : "");
    std::printf("Freeform items:\n  --freeform NAME=VALUE  (com.apple.iTunes; empty VALUE removes)\n"
                "\nAn empty value removes the item; the file is saved once, at the end,\n"
                "and left unchanged when any change fails.\n");
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args[0] == "--version") {
        std::printf("velmor %.1f\n", M4AQueryDLLVersion());
        return 0;
    }
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (WantsHelp(rest)) {
        if (command == "set")
            SetHelp();
        else if (command == "info")
            std::printf("usage: velmor info FILE... [--json]\n"
                        "Prints the stream summary and every tag. --json prints one object\n"
                        "per file with the keys file, duration, bitrate, maxBitrate,\n"
                        "sampleRate, channels, audioObjectTypeId, aacObjectType,\n"
                        "sampleCount, trackCount, audioTrack, videoTrack, videoCodec,\n"
                        "fileSize, tags, pictures, freeform.\n");
        else if (command == "cover")
            std::printf("usage: velmor cover FILE --add PIC... | --replace N PIC | "
                        "--delete N | --extract DIR\nPictures are numbered from 1.\n");
        else if (command == "remove")
            std::printf("usage: velmor remove FILE\nRemoves all tags.\n");
        else if (command == "optimize")
            std::printf("usage: velmor optimize FILE [--into PATH]\n"
                        "Rewrites FILE with its movie atom first; with --into, FILE stays\n"
                        "as it is and the optimized file is written to PATH.\n");
        else if (command == "tree")
            std::printf("usage: velmor tree FILE [--fields] [--json]\n"
                        "Prints every atom with its offset, size and path; --fields adds\n"
                        "every field by its path and value. --json prints an array of\n"
                        "objects with the keys path, type, offset, size and, with\n"
                        "--fields, fields (an array of {path, value}).\n");
        else
            return Usage("unknown command '" + command + "'");
        return 0;
    }
    if (command == "info") {
        bool json = false;
        std::vector<std::string> files;
        for (const std::string& a : rest) {
            if (a == "--json")
                json = true;
            else if (a.compare(0, 2, "--") == 0)
                return Usage("unknown option " + a);
            else
                files.push_back(a);
        }
        if (files.empty()) return Usage("info needs a file");
        return Info(files, json);
    }
    if (command == "tree") {
        bool fields = false, json = false;
        std::vector<std::string> files;
        for (const std::string& a : rest) {
            if (a == "--fields")
                fields = true;
            else if (a == "--json")
                json = true;
            else if (a.compare(0, 2, "--") == 0)
                return Usage("unknown option " + a);
            else
                files.push_back(a);
        }
        if (files.size() != 1) return Usage("tree needs one file");
        if (IsDirectory(files[0])) {
            Fail(files[0], StatusText(7));
            return 1;
        }
        std::string error;
        if (!velmor_cli::PrintTree(files[0], fields, json, &error)) {
            Fail(files[0], error);
            return 1;
        }
        return 0;
    }
    if (rest.empty()) return Usage(command + " needs a file");
    std::string file = rest[0];
    if (file.compare(0, 2, "--") == 0) return Usage(command + " needs a file first");
    std::vector<std::string> options(rest.begin() + 1, rest.end());
    if (command == "set") return Set(file, options);
    if (command == "cover") return Cover(file, options);
    if (command == "remove") {
        if (!options.empty()) return Usage("remove takes only a file");
        return Remove(file);
    }
    if (command == "optimize") return Optimize(file, options);
    return Usage("unknown command '" + command + "'");
}
