// Saving a changed title into a 200 MB file (WriteM4A, SetPredefinedMeta,
// CloseM4A) beside copying that file. The file is about 100 minutes of AAC
// at 256 kbit/s: 262,144 samples of 800 bytes, a movie atom of about 1.2 MB.
// The save writes the movie atom and a few headers, never the media; the
// counter "bytes_written" is what the process handed to the system per
// iteration (the wchar of /proc/self/io), beside "file_bytes". Saves and the
// copy both end with a sync of the file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_files.h"
#include "io/file.h"
#include "support/file_faults.h"
#include "velmor.h"

namespace {

using velmor_bench::Bytes;
using velmor_bench::PutAtom;
using velmor_bench::Put32;
using velmor_bench::PutText;
using velmor_bench::PutZeros;

const uint32_t kSamples = 262144;
const uint32_t kSampleSize = 800;
// At 10 samples of 800 bytes a chunk is 8,000 bytes, which gives 26,214 chunk offsets beside the
// 262,144 sample sizes in the movie atom.
const uint32_t kSamplesPerChunk = 10;
const uint32_t kTimeScale = 44100;

Bytes Ftyp() {
    Bytes b;
    PutAtom(b, "ftyp", [&] {
        PutText(b, "M4A ");
        Put32(b, 0);
        PutText(b, "M4A mp42isom");
    });
    return b;
}

// The movie atom for media that starts at `mediaStart`.
Bytes Moov(uint64_t mediaStart) {
    // The chunk count and the duration both follow from the constants, so the tables below stay in
    // step when the sample count changes.
    uint32_t chunks = kSamples / kSamplesPerChunk;
    uint64_t duration = uint64_t(kSamples) * 1024;
    Bytes b;
    const Bytes es = {0x03, 0x19, 0, 0, 0, 0x04, 0x11, 0x40, 0x15, 0, 0, 8, 0, 3,
                      0xE8, 0, 0, 3, 0xE8, 0, 0x05, 2, 0x12, 0x10, 0x06, 1, 2};
    velmor_bench::PutAudioMoov(b, kTimeScale, duration, es, [&] {
        // A single run covers the whole track: every sample lasts 1024 units, which matches the
        // duration computed above.
        PutAtom(b, "stts", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, kSamples);
            Put32(b, 1024);
        });
        PutAtom(b, "stsz", [&] {
            PutZeros(b, 4);
            // A common size of 0 means that a size per sample follows. Putting 800 here would be
            // shorter but would drop the 1 MB table that gives the movie atom its realistic
            // weight.
            Put32(b, 0);
            Put32(b, kSamples);
            for (uint32_t i = 0; i < kSamples; ++i) Put32(b, kSampleSize);
        });
        PutAtom(b, "stsc", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, 1);
            Put32(b, kSamplesPerChunk);
            Put32(b, 1);
        });
        // Offsets count from the start of the file, so they hold only for the `mediaStart` passed
        // in. Chunk 3, for example, lies at mediaStart + 24,000.
        PutAtom(b, "stco", [&] {
            PutZeros(b, 4);
            Put32(b, chunks);
            for (uint32_t c = 0; c < chunks; ++c)
                Put32(b, uint32_t(mediaStart +
                                  uint64_t(c) * kSamplesPerChunk * kSampleSize));
        });
    });
    return b;
}

// A write may take fewer bytes than asked, so the loop goes on from where the last one stopped. An
// error or a write of nothing gives false; n = 0 succeeds without a call.
bool WriteBytes(int fd, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// ftyp, then moov and mdat in the order asked for.
bool MakeFile(const std::string& path, bool movieFirst) {
    uint64_t media = uint64_t(kSamples) * kSampleSize;
    Bytes ftyp = Ftyp();
    // The offsets depend on the size of the movie atom when it comes first. Each offset takes four
    // bytes whatever its value, so a trial atom built for offset 0 already has the final size.
    uint64_t moovSize = Moov(0).size();
    // The 8 is the mdat header written below; the media begins right behind it. This sum must
    // follow the order of the writes.
    uint64_t mediaStart = ftyp.size() + 8 + (movieFirst ? moovSize : 0);
    Bytes moov = Moov(mediaStart);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = WriteBytes(fd, ftyp.data(), ftyp.size());
    if (movieFirst) ok = ok && WriteBytes(fd, moov.data(), moov.size());
    Bytes header;
    // The atom's size includes its own header: 209,715,200 + 8 fits the 32-bit field.
    Put32(header, uint32_t(media + 8));
    PutText(header, "mdat");
    ok = ok && WriteBytes(fd, header.data(), header.size());
    std::vector<uint8_t> block(1 << 20);
    // 31 is odd, so each run of 256 bytes holds every byte value once: 7, 38, 69 and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31 + 7);
    // With the present constants this is exactly 200 full blocks of 1 MiB; the shorter last block
    // matters only if the sizes change.
    for (uint64_t left = media; ok && left > 0;) {
        size_t n = left < block.size() ? size_t(left) : block.size();
        ok = WriteBytes(fd, block.data(), n);
        left -= n;
    }
    if (!movieFirst) ok = ok && WriteBytes(fd, moov.data(), moov.size());
    // The close stands first so that it also runs after a failed write, and its own failure counts
    // too.
    return ::close(fd) == 0 && ok;
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<uint8_t> block(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(in, block.data(), block.size());
        // A negative result is an error and 0 is the end of the file; both end the loop, but only
        // the error fails the copy.
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!WriteBytes(out, block.data(), size_t(got))) {
            ok = false;
            break;
        }
    }
    // Without the sync the copy could end with its data still in the page cache, and its time
    // would not compare with a save that syncs.
    ok = ::fsync(out) == 0 && ok;
    ::close(in);
    return ::close(out) == 0 && ok;
}

// A file that can't be examined counts as 0 bytes.
uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Bytes this process has handed to write calls so far.
uint64_t BytesWrittenSoFar() {
    // Each line is a name with its colon and a number, which is why the key is compared with the
    // colon included. If the file can't be read the result is 0, and so are the differences the
    // benchmarks take.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

struct Files {
    std::string dir, movieLast, movieFirst, work, why;
    // The files go before the folder because rmdir removes only an empty one. Removing a file that
    // was never made just fails, and the result is ignored.
    ~Files() {
        for (const std::string* p : {&movieLast, &movieFirst, &work})
            if (!p->empty()) std::remove(p->c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

// Builds the two source files on the first call and hands out the same object afterwards. Callers
// must check `why` first: it is empty only when both files were made. `work` is just a name here;
// the benchmarks copy into it.
const Files& TheFiles() {
    static Files files;
    static bool made = false;
    if (made) return files;
    // Set before the work starts, so a failure is kept and reported by each benchmark instead of
    // being tried again.
    made = true;
    files.dir = velmor_bench::MakeTempFolder("velmor-save-bench-");
    if (files.dir.empty()) {
        files.why = "no temporary folder";
        return files;
    }
    files.movieLast = files.dir + "/movie-last.m4a";
    files.movieFirst = files.dir + "/movie-first.m4a";
    files.work = files.dir + "/work.m4a";
    if (!MakeFile(files.movieLast, false) || !MakeFile(files.movieFirst, true))
        files.why = "the 200 MB files could not be written";
    return files;
}

// One save of a new title; false when any step failed.
bool SaveTitle(const std::string& path, const char* title) {
    // Every byte becomes one 16-bit unit, which is right for ASCII paths only. The string must
    // outlive the open call, since `info.path` points into it.
    std::u16string wide(path.begin(), path.end());
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!WriteM4A(&info)) return false;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 13;
    m.text = const_cast<char*>(title);
    // The result is kept rather than returned at once, so the handle is closed even when setting
    // the title fails.
    bool set = SetPredefinedMeta(&m);
    return CloseM4A(info.handle) && set;
}

// Counts the writes and syncs the library asks of the system during a save,
// letting every one through.
class SyncCounter : public velmor::platform::FaultObserver {
public:
    // The observer is a single global slot: the destructor clears it rather than restoring an
    // earlier one, so two counters must not overlap in time.
    SyncCounter() { velmor::platform::SetFaultObserver(this); }
    ~SyncCounter() override { velmor::platform::SetFaultObserver(nullptr); }
    size_t OnWrite(velmor::platform::File*, uint64_t, const void*, size_t n) override {
        ++writes;
        return n;
    }
    bool OnSync(velmor::platform::File*, bool*) override {
        ++syncs;
        return true;
    }
    bool OnRename() override { return true; }
    bool OnSetSize(velmor::platform::File*, uint64_t) override { return true; }
    uint64_t writes = 0;
    uint64_t syncs = 0;
};

// The movie atom at the end: each save rewrites it in place.
void BM_SaveTitleInPlace(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    // One copy serves all iterations, so each save works on the file the previous one left.
    if (!CopyFile(f.movieLast, f.work)) {
        state.SkipWithError("copy failed");
        return;
    }
    uint64_t written = 0;
    int64_t n = 0;
    SyncCounter counter;
    for (auto _ : state) {
        uint64_t before = BytesWrittenSoFar();
        // The titles alternate so that each save changes the text, and both have seven letters, so
        // swapping them leaves its length alone. `n` also counts the saves for the averages below.
        if (!SaveTitle(f.work, (n++ % 2) ? "Title B" : "Title A")) {
            state.SkipWithError("save failed");
            return;
        }
        written += BytesWrittenSoFar() - before;
    }
    state.counters["bytes_written"] = benchmark::Counter(double(written) / double(n));
    state.counters["syncs"] = benchmark::Counter(double(counter.syncs) / double(n));
    state.counters["writes"] = benchmark::Counter(double(counter.writes) / double(n));
    state.counters["file_bytes"] = benchmark::Counter(double(SizeOf(f.work)));
}

// The movie atom first: the save moves it behind the media; every iteration
// starts from a fresh copy (made outside the timing).
void BM_SaveTitleRelocated(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    uint64_t written = 0;
    int64_t n = 0;
    uint64_t syncs = 0, writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A file that was saved once has its movie atom at the end, so reusing it would measure
        // the in-place case instead.
        bool copied = CopyFile(f.movieFirst, f.work);
        state.ResumeTiming();
        if (!copied) {
            state.SkipWithError("copy failed");
            return;
        }
        // Taken after the copy, whose 200 MB would otherwise count as written by the save.
        uint64_t before = BytesWrittenSoFar();
        SyncCounter counter;
        if (!SaveTitle(f.work, "Title A")) {
            state.SkipWithError("save failed");
            return;
        }
        // The counter lives for one iteration only, so its figures are added to the totals before
        // it goes.
        syncs += counter.syncs;
        writes += counter.writes;
        written += BytesWrittenSoFar() - before;
        ++n;
    }
    state.counters["bytes_written"] = benchmark::Counter(double(written) / double(n));
    state.counters["syncs"] = benchmark::Counter(double(syncs) / double(n));
    state.counters["writes"] = benchmark::Counter(double(writes) / double(n));
    state.counters["file_bytes"] = benchmark::Counter(double(SizeOf(f.work)));
}

// Copying the same file (read, write, sync), for comparison.
void BM_CopyFile(benchmark::State& state) {
    const Files& f = TheFiles();
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    uint64_t written = 0;
    int64_t n = 0;
    for (auto _ : state) {
        uint64_t before = BytesWrittenSoFar();
        // CopyFile calls the system directly, where a SyncCounter would see nothing, so this
        // benchmark reports bytes only.
        if (!CopyFile(f.movieLast, f.work)) {
            state.SkipWithError("copy failed");
            return;
        }
        written += BytesWrittenSoFar() - before;
        ++n;
    }
    state.counters["bytes_written"] = benchmark::Counter(double(written) / double(n));
    state.counters["file_bytes"] = benchmark::Counter(double(SizeOf(f.work)));
}

// Much of a save or copy is spent waiting for the disk, which CPU time leaves out; hence the wall
// clock.
BENCHMARK(BM_SaveTitleInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTitleRelocated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
