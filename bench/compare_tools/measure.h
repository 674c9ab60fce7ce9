// What the comparison tools measure inside their process: a monotonic clock
// and the write counters of /proc/self/io.
#ifndef VELMOR_BENCH_COMPARE_TOOLS_MEASURE_H
#define VELMOR_BENCH_COMPARE_TOOLS_MEASURE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <unistd.h>

namespace measure {

struct IoCounters {
    unsigned long long wchar = 0;
    unsigned long long writeBytes = 0;
};

inline IoCounters ReadIo() {
    IoCounters io;
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return io;
    char name[64];
    unsigned long long value;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2) {
        if (std::strcmp(name, "wchar:") == 0) io.wchar = value;
        if (std::strcmp(name, "write_bytes:") == 0) io.writeBytes = value;
    }
    std::fclose(f);
    return io;
}

inline double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Prints the figures of one operation, or a failure line; returns the exit
// status of the tool.
inline int Report(const char* tool, const char* op, const char* file, bool ok,
                  double start, const IoCounters& before, unsigned long long check) {
    double seconds = Now() - start;
    IoCounters after = ReadIo();
    if (!ok) {
        std::fprintf(stderr, "%s: %s failed on %s\n", tool, op, file);
        return 1;
    }
    std::printf("seconds=%.9f wchar=%llu write_bytes=%llu check=%llu\n", seconds,
                after.wchar - before.wchar, after.writeBytes - before.writeBytes, check);
    return 0;
}

// For the steady-state rows: runs `once` a first time untimed, then `runs`
// times with each run timed, and prints the median of those like Report.
template <typename F>
int SteadyState(const char* tool, const char* op, const char* file, int runs, F once) {
    unsigned long long check = 0;
    if (!once(&check)) {
        std::fprintf(stderr, "%s: %s failed on %s\n", tool, op, file);
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = Now();
        bool ok = once(&check);
        times.push_back(Now() - start);
        if (!ok) {
            std::fprintf(stderr, "%s: %s failed on %s\n", tool, op, file);
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    double median = times.size() % 2 ? times[times.size() / 2]
                                     : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("seconds=%.9f wchar=0 write_bytes=0 check=%llu\n", median, check);
    return 0;
}

// The names of the regular files of a folder (no hidden ones), sorted.
inline std::vector<std::string> FolderFiles(const char* folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder);
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The size of the first top-level moov atom of an open file; 0 for none.
inline uint64_t MovieAtomSize(int fd) {
    uint64_t at = 0;
    unsigned char h[16];
    while (pread(fd, h, 16, off_t(at)) >= 8) {
        uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        }
        if (std::memcmp(h + 4, "moov", 4) == 0) return size;
        if (size < 8) return 0;
        at += size;
    }
    return 0;
}

}  // namespace measure

#endif
