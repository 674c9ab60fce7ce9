// What the stream summary says of the audio: channels and sample rate from
// the codec's own configuration (the AudioSpecificConfig of AAC, the
// configuration atoms of ALAC, AC-3, E-AC-3, Opus and FLAC, the first frame
// header of MPEG audio), the sample entry only where there is none; the
// presented duration; and the totals of the movie fragments of a
// fragmented file.
#ifndef VELMOR_FILE_AUDIO_SUMMARY_H
#define VELMOR_FILE_AUDIO_SUMMARY_H

#include <cstdint>

namespace velmor {

class M4AAtom;
class M4AFile;

// What an AAC AudioSpecificConfig says.
struct AacConfig {
    uint32_t objectType = 0;   // the first audio object type, escape resolved
    uint32_t coreRate = 0;     // the rate of the core coder
    uint32_t outputRate = 0;   // the decoded rate: twice the core's with SBR
    uint32_t channels = 0;     // the decoded channels: 2 with PS
    bool sbr = false;
    bool ps = false;
};

// Parses the AudioSpecificConfig bytes; false when they end early or hold
// a value with no meaning (a reserved frequency index or channel
// configuration). Every bit read is checked against the size.
bool ParseAudioSpecificConfig(const uint8_t* bytes, uint32_t size, AacConfig* config);

// The first sample entry of the track with this ID; null when it has none.
M4AAtom* FirstSampleEntry(M4AFile* file, uint32_t id);
// The esds of a sample entry: its child, or in a QuickTime sound entry the
// one inside "wave"; null when neither exists.
M4AAtom* EntryEsds(M4AAtom* entry);

struct AudioFormat {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;  // 0 when nothing says it
};
// Channels and rate of the track's first sample entry.
AudioFormat GetAudioFormat(M4AFile* file, uint32_t id);

// The whole seconds of the track's presented duration (its edit list
// applied to `mediaTicks`, the media's length), rounded down: what the
// records of ReadM4A and WriteM4A give.
uint32_t PresentedSeconds(M4AFile* file, uint32_t id, uint64_t mediaTicks);

// The movie fragments' share of a track.
struct FragmentTotals {
    bool fragmented = false;     // the movie has an mvex
    bool headerDuration = false; // mvex.mehd gave the duration
    uint64_t duration = 0;       // media ticks: the mehd's, else the fragments'
    uint64_t samples = 0;        // samples in the fragments
    uint64_t bytes = 0;          // their bytes
};
FragmentTotals GetFragmentTotals(M4AFile* file, uint32_t id);

// A track's duration in media ticks from its media header's: a fragmented
// movie adds its fragments, or says their total in mvex.mehd.
inline uint64_t WithFragments(uint64_t mediaTicks, const FragmentTotals& fragments) {
    return fragments.headerDuration ? fragments.duration : mediaTicks + fragments.duration;
}

// The peak bit rate (bit/s) of the track's own samples; 0 when its tables
// do not give one.
uint32_t GetComputedPeakBitrate(M4AFile* file, uint32_t id);

}  // namespace velmor

#endif
