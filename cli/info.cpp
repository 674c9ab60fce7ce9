// velmor info: the stream summary and every tag of one or more files, as
// text or as JSON.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/handle.h"
#include "cli/items.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/tags.h"
#include "cli/text.h"
#include "velmor.h"

namespace velmor_cli {

namespace {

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
    out->hasTrack = GetNumber(h.handle, kTrack, &out->track, &out->trackTotal);
    out->hasDisc = GetNumber(h.handle, kDisc, &out->disc, &out->discTotal);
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

}  // namespace

int InfoCommand(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    std::vector<bool> flags;
    if (int status = FilesAndFlags(args, {"--json"}, &files, &flags)) return status;
    if (files.empty()) return Usage("info needs a file");
    bool json = flags[0];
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

void InfoHelp() { std::fputs(kInfoHelp, stdout); }

}  // namespace velmor_cli
