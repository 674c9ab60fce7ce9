// Byte-built movies whose tracks the tests of the file object, the track
// summaries and ReadM4A shape freely: handlers, IDs, media headers, sample
// entries and every sample table.
#ifndef VELMOR_TESTS_FILE_TRACK_FILES_H
#define VELMOR_TESTS_FILE_TRACK_FILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "support/mp4_builder.h"

namespace velmor {
namespace test {

// An esds atom: ES descriptor, decoder configuration, optional decoder
// specific information, sync-layer configuration.
struct EsdsFields {
    uint8_t objectTypeId = 0x40;
    uint8_t streamType = 5;  // audio; 4 for visual
    uint32_t bufferSizeDB = 0;
    uint32_t maxBitrate = 130000;
    uint32_t avgBitrate = 128000;
    Bytes decoderSpecificInfo = Hex("12 10");  // empty: no such descriptor
};
Atom Esds(const EsdsFields& desc = EsdsFields());

// Sample entries.
Atom Mp4aEntry(uint16_t channels = 2, uint16_t rate = 44100, const EsdsFields& esds = EsdsFields());
Atom Mp4vEntry(const EsdsFields& esds);
// An entry of a codec the library does not know ("avc1", "jpeg", ...).
Atom OpaqueEntry(const std::string& type);

struct TrackLayout {
    uint32_t trackId = 1;
    std::string handler = "soun";
    uint32_t timeScale = 44100;
    uint64_t duration = 88200;
    bool version1 = false;  // 64-bit times and durations in tkhd and mdhd
    bool hasHdlr = true;
    bool hasTkhd = true;
    std::vector<Atom> sampleEntries = {Mp4aEntry()};
    // stts rows (sampleCount, sampleDelta).
    std::vector<std::pair<uint32_t, uint32_t>> stts = {{4, 1024}};
    // stsz: a fixed size, or 0 and one size per sample.
    bool hasStsz = true;
    uint32_t fixedSize = 0;
    uint32_t sampleCount = 4;  // with a fixed size; else sizes.size()
    std::vector<uint32_t> sizes = {100, 100, 100, 100};
    // stsc rows (firstChunk, samplesPerChunk); the description index is 1.
    std::vector<std::pair<uint32_t, uint32_t>> stsc = {{1, 4}};
    std::vector<uint64_t> chunkOffsets = {0};
    bool co64 = false;
    bool hasStss = false;
    std::vector<Atom> extraStbl;  // appended to stbl
    // An edit list (edts.elst after tkhd) with these rows of segment
    // duration (movie ticks) and media time; none without rows. 64-bit
    // fields with elstVersion1.
    struct Edit {
        uint64_t segmentDuration;
        uint64_t mediaTime;  // all ones: an empty edit
    };
    std::vector<Edit> edits;
    bool elstVersion1 = false;
};
Atom Trak(const TrackLayout& desc);
// A track with the given ID and handler whose one chunk lies at the start of
// a Movie() file's media.
TrackLayout TrackOf(uint32_t id, const std::string& handler = "soun");

struct MovieLayout {
    std::vector<Atom> traks;
    Bytes media;            // payload of the mdat, which follows ftyp
    bool hasMdat = true;
    bool hasMvhd = true;
    uint32_t movieTimeScale = 1000;
    std::vector<Atom> moovExtra;  // appended to moov
};
// ftyp, mdat, moov: media bytes start at MediaStart().
Bytes Movie(const MovieLayout& desc);
// Position of the first media byte in a Movie() file.
uint64_t MediaStart();

// A file object on `path`, opened like ReadM4A opens it and with its tree
// read (status as the reading left it).
std::unique_ptr<M4AFile> OpenRead(const std::string& path);

}  // namespace test
}  // namespace velmor

#endif
