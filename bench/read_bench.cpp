// Opening large files for reading: ReadM4A + CloseM4A of a synthetic track
// with 1,000,000 and 2,000,000 samples, 50,000 stts and 50,000 stsc entries,
// and the track computations that walk those tables (the peak bit rate, and
// the time and size of every chunk).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "file/file.h"
#include "file/track.h"
#include "properties/table.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "bench_files.h"
#include "velmor.h"

namespace {

using velmor_bench::Bytes;
using velmor_bench::PutAtom;
using velmor_bench::Put32;
using velmor_bench::PutText;
using velmor_bench::PutZeros;

const uint32_t kEntries = 50000;

// ftyp, mdat, moov with one AAC track of `samples` samples of 1 to 8 bytes:
// 50,000 stts entries of alternating deltas, 50,000 stsc entries of two
// chunks each, one chunk offset per chunk.
Bytes SyntheticFile(uint32_t samples) {
    uint32_t perEntry = samples / kEntries;      // samples per stts entry
    uint32_t perChunk = samples / kEntries / 2;  // samples per chunk
    uint32_t chunks = kEntries * 2;
    std::vector<uint32_t> sizes(samples);
    uint64_t media = 0;
    for (uint32_t i = 0; i < samples; ++i) media += sizes[i] = 1 + (i * 7) % 8;

    Bytes b;
    PutAtom(b, "ftyp", [&] {
        PutText(b, "M4A ");
        Put32(b, 0);
        PutText(b, "M4A mp42");
    });
    uint32_t mediaStart = uint32_t(b.size() + 8);
    PutAtom(b, "mdat", [&] { PutZeros(b, size_t(media)); });
    uint32_t timeScale = 44100;
    uint64_t duration = 0;
    for (uint32_t e = 0; e < kEntries; ++e) duration += uint64_t(perEntry) * (1023 + e % 2);

    const Bytes es = {0x03, 0x19, 0, 0, 0, 0x04, 0x11, 0x40, 0x15, 0, 0, 8, 0, 2,
                      0xEE, 0, 0, 0, 0, 0, 0x05, 2, 0x12, 0x10, 0x06, 1, 2};
    velmor_bench::PutAudioMoov(b, timeScale, duration, es, [&] {
        PutAtom(b, "stts", [&] {
            PutZeros(b, 4);
            Put32(b, kEntries);
            for (uint32_t e = 0; e < kEntries; ++e) {
                Put32(b, perEntry);
                Put32(b, 1023 + e % 2);
            }
        });
        PutAtom(b, "stsz", [&] {
            PutZeros(b, 4);
            Put32(b, 0);
            Put32(b, samples);
            for (uint32_t s : sizes) Put32(b, s);
        });
        PutAtom(b, "stsc", [&] {
            PutZeros(b, 4);
            Put32(b, kEntries);
            for (uint32_t e = 0; e < kEntries; ++e) {
                Put32(b, 1 + 2 * e);
                Put32(b, perChunk);
                Put32(b, 1);
            }
        });
        PutAtom(b, "stco", [&] {
            PutZeros(b, 4);
            Put32(b, chunks);
            uint64_t offset = mediaStart;
            for (uint32_t c = 0; c < chunks; ++c) {
                Put32(b, uint32_t(offset));
                for (uint32_t k = 0; k < perChunk; ++k)
                    offset += sizes[size_t(c) * perChunk + k];
            }
        });
    });
    return b;
}

// One file per sample count, written once and removed at exit.
struct Files {
    std::map<uint32_t, std::string> paths;
    ~Files() {
        for (auto& p : paths) std::remove(p.second.c_str());
    }
    const std::string& For(uint32_t samples) {
        auto found = paths.find(samples);
        if (found != paths.end()) return found->second;
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/velmor-read-bench-" +
                           std::to_string(getpid()) + "-" + std::to_string(samples) + ".m4a";
        Bytes bytes = SyntheticFile(samples);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return paths[samples] = path;
    }
} files;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_ReadAndClose(benchmark::State& state) {
    uint32_t samples = uint32_t(state.range(0));
    std::u16string path = Wide(files.For(samples));
    for (auto _ : state) {
        velmor_info_t info = {};
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        if (!ReadM4A(&info) || info.sampleCount != samples) {
            state.SkipWithError("ReadM4A failed");
            break;
        }
        benchmark::DoNotOptimize(info.duration);
        CloseM4A(info.handle);
    }
    state.counters["samples"] = samples;
}
BENCHMARK(BM_ReadAndClose)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

// What saving and optimizing ask of a track: the peak bit rate, and the
// time and size of every chunk in order.
void BM_TrackTables(benchmark::State& state) {
    using namespace velmor;
    uint32_t samples = uint32_t(state.range(0));
    std::u16string path = Wide(files.For(samples));
    M4AFile file;
    file.path = DuplicateWideString(reinterpret_cast<const PathChar*>(path.c_str()));
    file.mode = 'r';
    if (!file.Open("rb")) {
        state.SkipWithError("open failed");
        return;
    }
    file.ReadAtomTree();
    if (file.status != 0 || file.tracks.count != 1) {
        state.SkipWithError("read failed");
        file.CloseStream();
        return;
    }
    M4ATrack* track = file.tracks[0];
    for (auto _ : state) {
        try {
            uint64_t sum = track->ComputeRates().maxBitrate;
            uint32_t chunks = track->GetChunkCount();
            for (uint32_t c = 1; c <= chunks; ++c)
                sum += track->GetChunkTime(c) + track->GetChunkSize(c);
            benchmark::DoNotOptimize(sum);
        } catch (M4AError* e) {
            M4AError::Release(e);
            state.SkipWithError("table walk failed");
            break;
        }
    }
    file.CloseStream();
    state.counters["samples"] = samples;
}
BENCHMARK(BM_TrackTables)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

}  // namespace
