// Optimizing a 200 MB file with audio and video (made by ffmpeg with its
// movie atom at the end) beside copying the same file with cp. Each
// iteration of the optimize benchmark first copies the source with cp and
// syncs the copy (both untimed), so the counters give optimize time / cp time
// ("vs_cp") and optimize time / (cp + sync) time ("vs_cp_sync") measured side
// by side: the optimizer syncs its new file before it replaces the source.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "bench_files.h"
#include "velmor.h"

namespace {

struct Files {
    std::string dir;
    std::string source;  // the file as ffmpeg made it
    std::string work;    // the copy that each iteration optimizes
    uint64_t size = 0;
    std::string why;     // empty when the files are ready

    ~Files() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

const Files& TheFiles() {
    static Files files;
    static bool made = false;
    if (made) return files;
    made = true;
    files.dir = velmor_bench::MakeTempFolder("velmor-bench-");
    if (files.dir.empty()) {
        files.why = "no temporary folder";
        return files;
    }
    files.source = files.dir + "/source.mp4";
    files.work = files.dir + "/work.mp4";
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) {
        files.why = "/usr/bin/ffmpeg is not available";
        return files;
    }
    // Noisy 720p video at about 45 Mbit/s and AAC audio for 35 s: about
    // 200 MB, with the movie atom after the media.
    std::string command =
        "/usr/bin/ffmpeg -nostdin -y -hide_banner -loglevel error "
        "-f lavfi -i testsrc2=size=1280x720:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 35 "
        "-vf noise=alls=20:allf=t -c:v libx264 -preset ultrafast -b:v 50M "
        "-maxrate 55M -bufsize 10M -c:a aac -b:a 192k -metadata title=Bench '" +
        files.source + "'";
    if (std::system(command.c_str()) != 0) {
        files.why = "ffmpeg could not make the source file";
        return files;
    }
    files.size = SizeOf(files.source);
    if (files.size < 150u * 1000 * 1000) files.why = "the source file came out too small";
    return files;
}

bool Copy(const Files& f) {
    std::string command = "cp '" + f.source + "' '" + f.work + "'";
    return std::system(command.c_str()) == 0;
}

// Writes the copy's bytes to the disk (coreutils sync of one file).
bool SyncCopy(const Files& f) {
    std::string command = "sync '" + f.work + "'";
    return std::system(command.c_str()) == 0;
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_CopyWithCp(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Copy(f)) {
            state.SkipWithError("cp failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_CopyWithCpAndSync(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Copy(f) || !SyncCopy(f)) {
            state.SkipWithError("cp or sync failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_Optimize(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    std::u16string wide(f.work.begin(), f.work.end());
    double copying = 0;
    double syncing = 0;
    double optimizing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        bool copied = Copy(f);
        copying += Seconds(start);
        start = std::chrono::steady_clock::now();
        copied = copied && SyncCopy(f);
        syncing += Seconds(start);
        state.ResumeTiming();
        if (!copied) {
            state.SkipWithError("cp failed");
            return;
        }
        start = std::chrono::steady_clock::now();
        bool ok = OptimizeM4A(reinterpret_cast<const velmor_char_t*>(wide.c_str()), nullptr);
        optimizing += Seconds(start);
        if (!ok) {
            state.SkipWithError("OptimizeM4A failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    state.counters["vs_cp"] = copying > 0 ? optimizing / copying : 0;
    state.counters["vs_cp_sync"] = copying + syncing > 0 ? optimizing / (copying + syncing) : 0;
    state.counters["MB"] = static_cast<double>(f.size) / 1e6;
}

}  // namespace

BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyWithCpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Optimize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
