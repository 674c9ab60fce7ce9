// The names of codecs: of a sample entry with its decoder configuration,
// of a decoder configuration's object type, and of the video codec codes
// that ReadM4A's record gives.
#include <string>

#include "velmor/file.h"

namespace velmor {

namespace {

// The sample entries named by their type alone, and whether their samples
// are frames: PCM entries count single samples.
struct EntryKind {
    // Exactly four bytes are read from here, whatever zeros they hold, so an entry needs at least
    // four characters in its literal.
    const char* entry;
    const char* name;
    bool frames;
};

// Four bytes each: some types hold a zero byte.
const EntryKind kEntries[] = {
    {"alac", "ALAC", true},
    {"ac-3", "AC-3", true},
    {"ec-3", "E-AC-3", true},
    {"ac-4", "AC-4", true},
    {"fLaC", "FLAC", true},
    {"Opus", "Opus", true},
    {".mp3", "MP3", true},
    {"samr", "AMR", true},
    {"sawb", "AMR-WB", true},
    {"mha1", "MPEG-H 3D Audio", true},
    {"dtsc", "DTS", true},
    {"twos", "PCM (big-endian)", false},
    {"sowt", "PCM (little-endian)", false},
    {"lpcm", "PCM", false},
    {"ipcm", "PCM", false},
    {"fpcm", "PCM (floating point)", false},
    {"in24", "PCM (24-bit)", false},
    {"in32", "PCM (32-bit)", false},
    {"fl32", "PCM (32-bit float)", false},
    {"fl64", "PCM (64-bit float)", false},
    {"ulaw", "\xC2\xB5-law", false},
    {"alaw", "A-law", false},
    {"raw ", "PCM (8-bit unsigned)", false},
    {"NONE", "PCM", false},
    {"ima4", "IMA ADPCM", true},
    {".mp2", "MP2", true},
    {".mp1", "MP1", true},
    {"agsm", "GSM", true},
    {"MAC3", "MACE 3:1", true},
    {"MAC6", "MACE 6:1", true},
    {"QDMC", "QDesign Music", true},
    {"QDM2", "QDesign Music 2", true},
    {"Qclp", "QCELP", true},
    {"ms\0\x02", "Microsoft ADPCM", true},
    {"ms\0\x11", "IMA ADPCM (WAV)", true},
};

}  // namespace

// For "mp4a" and "enca" the entry type does not settle the codec, so the decoder configuration's
// object type does; other entries are looked up in kEntries and both numbers are ignored.
std::string CodecName(const std::string& e, unsigned objectTypeId, unsigned audioObjectType) {
    if (e == "mp4a" || e == "enca") {
        std::string name;
        switch (objectTypeId) {
            // Only here does the audio object type count. CodecOfTrak fills it in with SBR and PS
            // already resolved, so 5 and 29 stand for the whole stream; a type it could not read
            // is 0 and ends in the default.
            case 0x40:
                switch (audioObjectType) {
                    case 1: name = "AAC Main"; break;
                    case 2: name = "AAC LC"; break;
                    case 3: name = "AAC SSR"; break;
                    case 4: name = "AAC LTP"; break;
                    case 5: name = "HE-AAC"; break;
                    case 29: name = "HE-AAC v2"; break;
                    case 23: name = "AAC LD"; break;
                    case 39: name = "AAC ELD"; break;
                    case 42: name = "xHE-AAC"; break;
                    default: name = "MPEG-4 audio"; break;
                }
                break;
            case 0x66: name = "AAC Main (MPEG-2)"; break;
            case 0x67: name = "AAC LC (MPEG-2)"; break;
            case 0x68: name = "AAC SSR (MPEG-2)"; break;
            // MPEG-2 and MPEG-1 audio share one name here, while ObjectTypeName keeps the two
            // apart.
            case 0x69:
            case 0x6B: name = "MP3"; break;
            case 0xA5: name = "AC-3"; break;
            case 0xA6: name = "E-AC-3"; break;
            case 0xA9: name = "DTS"; break;
            case 0xAD: name = "Opus"; break;
            case 0xDD: name = "Vorbis"; break;
            // CodecOfTrak also passes 0 when the entry has no esds or its object type cannot be
            // found.
            case 0: name = "unknown (no decoder configuration)"; break;
            default: name = "unknown"; break;
        }
        // A protected entry keeps the name of the codec inside it, as in "AAC LC, protected".
        return e == "enca" ? name + ", protected" : name;
    }
    // The explicit length matters: built from the pointer alone, both "ms" entries would stop at
    // their zero byte, become the same two characters and match no four-byte type.
    for (const EntryKind& k : kEntries)
        if (e == std::string(k.entry, 4)) return k.name;
    return e.empty() ? "unknown (no sample entry)" : "unknown";
}

// Entries outside the table count as frames. That covers "mp4a" and "enca", which CodecName
// handles without the table, as well as unknown and empty types. A new PCM entry therefore needs a
// row with false.
bool CountsFrames(const std::string& entry) {
    for (const EntryKind& k : kEntries)
        if (entry == std::string(k.entry, 4)) return k.frames;
    return true;
}

// Names the object type itself, not the codec in the stream: 0x40 stays "MPEG-4 audio" whatever
// the audio object type. It knows fewer values than CodecName, so 0xA9 and 0xAD give "other" here
// but "DTS" and "Opus" there.
std::string ObjectTypeName(unsigned objectTypeId) {
    switch (objectTypeId) {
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

// The plain numbers are object types in decimal (33 is 0x21), while the kVideo constants stand for
// cases without such a number. They share one switch, so no constant may equal a listed object
// type. Any other value, 0 included, gets the generic text without its number.
std::string VideoCodecName(unsigned videoCodec) {
    switch (videoCodec) {
        case 32: return "MPEG-4 Visual";
        case 33: return "H.264";
        case 108: return "JPEG";
        case kVideoOther: return "other";
        case kVideoAvc1: return "H.264 (avc1)";
        case kVideoDrms: return "protected (drms)";
        default: return "object type";
    }
}

}  // namespace velmor
