// The summary of one track: references to its header fields and sample
// tables, found once when the file is read (the table columns by their place,
// so that finding them decodes no rows), and the computations built on
// them (sample and chunk times, chunk sizes, total bytes, bit rates).
#ifndef VELMOR_FILE_TRACK_H
#define VELMOR_FILE_TRACK_H

#include <cstdint>

#include "atoms/atom.h"
#include "properties/property.h"
#include "properties/table.h"

namespace velmor {

class M4AFile;

class M4ATrack {
public:
    // The index GetChunkEntry gives for a chunk that no stsc entry covers;
    // used as a table position it raises the array error.
    static constexpr uint32_t kNoEntry = UINT32_MAX;

    // Finds the references; raises the empty error when the track is
    // incomplete.
    M4ATrack(M4AFile* file, M4AAtom* trakAtom);
    virtual ~M4ATrack();
    M4ATrack(const M4ATrack&) = delete;
    M4ATrack& operator=(const M4ATrack&) = delete;

    // Gives the decoder configuration of the first sample entry the track's
    // bufferSizeDB, maxBitrate and avgBitrate. A configuration whose average
    // already agrees with the media (a tag-only save of a file its muxer
    // described exactly) is left as it stands, so that it is written back
    // byte for byte, and so is one whose figures cannot be computed (no
    // samples or no duration in the tables: a fragmented file).
    virtual void FinishTrack();

    const char* GetHandlerType() const;
    uint32_t GetTimeScale() const;
    uint32_t GetChunkCount() const;
    // Decode time (media time-scale units) and duration of a 1-based sample.
    void GetSampleTime(uint64_t sample, uint64_t* time, uint32_t* duration);
    uint32_t GetChunkEntry(uint32_t chunk);
    uint64_t GetChunkTime(uint32_t chunk);
    uint32_t GetChunkSize(uint32_t chunk);
    // Size of a 1-based sample: the fixed size, else its table entry.
    uint32_t SampleSize(uint64_t sample) const;
    // The first sample of a chunk and the samples in it, through the stsc
    // cursor.
    void ChunkSamples(uint32_t chunk, uint64_t* first, uint32_t* count);
    uint64_t GetTotalBytes();

    // For the save's check that chunks lie inside the media, read from the
    // tables as the file holds them where nobody changed them (no table is
    // decoded for it). The lowest and highest chunk offset (false for a
    // track without chunks); a bound that no chunk's size exceeds (the most
    // samples of a stsc row times the largest sample size, saturated); the
    // exact bytes of a 1-based chunk, summed in 64 bits. Raise the range
    // error where the tables do not follow.
    bool ChunkOffsetRange(uint32_t* chunks, uint64_t* lowest, uint64_t* highest);
    uint64_t ChunkOffset(uint32_t chunk);
    uint64_t ChunkSizeBound();
    uint64_t ChunkBytes(uint32_t chunk);

    // The figures of the sample tables, found in one pass over the sample
    // sizes and times; raises the empty error when the tables do not add up
    // (fewer times than samples, no time scale).
    struct Rates {
        uint32_t largestSample = 0;
        uint64_t totalBytes = 0;
        uint32_t maxBitrate = 0;      // bit/s of the fullest second of media time
        // bits x media time scale / media duration, rounded to nearest (0
        // without a duration), clamped to 32 bits.
        uint32_t avgBitrate = 0;
        uint32_t avgBitrateFloor = 0;  // the same, rounded down
        // Whether the tables hold samples and a duration, so that the
        // figures describe the media (no samples, or no time, tell nothing).
        bool known = false;
    };
    Rates ComputeRates();

    // The part of the media that the edit list presents, in media ticks:
    // the encoder delay before the first edit's start and the padding after
    // the last edit's end are left out, an empty edit (a pause) counts.
    // Each segment (in the movie's time scale) is cut at the media's end,
    // and one of length 0 runs to it. Without an edit list (or a time scale
    // of movie or media), and in a fragmented movie, the whole media is
    // presented.
    struct Presentation {
        bool edited = false;    // the edit list shaped it
        uint64_t duration = 0;  // presented ticks
        uint64_t delay = 0;     // ticks before the first edit's start
        uint64_t padding = 0;   // ticks after the last edit's end
    };
    // `mediaTicks` is the media's length (fragments included).
    Presentation GetPresentation(uint64_t mediaTicks, uint32_t movieScale) const;

    // True when every sample-table reference was found; a track accepted
    // without its tables (track ID 3 or more) has none of them, and its
    // sample and bit-rate queries give 0.
    bool HasSampleTables() const { return hasSampleTables_; }

    // ------------------------------------------------------------ fields
    M4AFile* file;
    M4AAtom* trakAtom;
    uint32_t trackId = 0;
    M4AProperty* handlerType = nullptr;
    M4AProperty* mediaTimeScale = nullptr;
    M4AProperty* mediaDuration = nullptr;
    M4AProperty* fixedSampleSize = nullptr;
    M4AProperty* sampleCount = nullptr;
    M4AColumnRef sampleSizes;
    M4AProperty* stscEntryCount = nullptr;
    M4AColumnRef stscFirstChunk;
    M4AColumnRef stscSamplesPerChunk;
    M4AColumnRef stscFirstSample;
    M4AColumnRef chunkOffsets;
    M4AProperty* sttsEntryCount = nullptr;
    M4AColumnRef sttsSampleCount;
    M4AColumnRef sttsSampleDelta;
    // The edit list, when the track has one (looked up, never required).
    M4AProperty* elstEntryCount = nullptr;
    M4AProperty* elstMediaTime = nullptr;
    M4AProperty* elstSegmentDuration = nullptr;
    M4AProperty* elstMediaRate = nullptr;
    M4AProperty* elstReserved = nullptr;

private:
    // Finds an integer property under the trak atom; null when absent or
    // of another kind.
    M4AProperty* FindInteger(const char* path) const;
    // Finds an integer column of the table at `tablePath` under the trak
    // atom without decoding the table; empty when absent or of another kind.
    M4AColumnRef FindIntegerColumn(const char* tablePath, const char* column) const;
    M4AProperty* FindOn(M4AAtom* atom, const char* path) const;
    // Largest sample count the file can describe: a bound for loops over
    // samples whose count comes from the file.
    uint64_t SampleLimit() const;

    bool hasSampleTables_ = false;

    // The tables are walked forward with cursors, so that asking for samples
    // or chunks in increasing order costs time linear in the table sizes.
    // A request behind the cursor starts again from the first entry.
    struct SttsCursor {
        bool valid = false;
        uint32_t entries = 0;  // entry count the cursor was built for
        uint32_t index = 0;    // entry the last lookup ended in
        uint64_t first = 1;    // number of that entry's first sample
        uint64_t time = 0;     // decode time at that entry's start
    } stts_;
    struct StscCursor {
        bool valid = false;
        uint32_t entries = 0;
        uint32_t chunk = 0;    // chunk of the last lookup
        uint32_t stop = 0;     // first entry whose firstChunk exceeded it
    } stsc_;
};

}  // namespace velmor

#endif
