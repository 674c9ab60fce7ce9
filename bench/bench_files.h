// What the benchmarks share to make their files: big-endian byte builders,
// the movie atom of one AAC track around sample tables each benchmark shapes,
// and a temporary folder. No header here may pull in the standard <compare>
// (as <functional> does): bench/ is on the include path, and the script
// bench/compare would stand in for it.
#ifndef VELMOR_BENCH_BENCH_FILES_H
#define VELMOR_BENCH_BENCH_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor_bench {

typedef std::vector<uint8_t> Bytes;

void Put32(Bytes& b, uint32_t v);
void Put16(Bytes& b, uint16_t v);
void PutText(Bytes& b, const char* t);
void PutZeros(Bytes& b, size_t n);

// An atom around a body that the callback appends.
template <typename Body>
void PutAtom(Bytes& b, const char* type, Body body) {
    size_t at = b.size();
    Put32(b, 0);
    PutText(b, type);
    body();
    uint32_t size = uint32_t(b.size() - at);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(size >> (24 - 8 * i));
}

// A moov with one stereo AAC track of `duration` ticks at `timeScale`: mvhd,
// tkhd, mdhd, hdlr "soun", smhd, dinf, and an stbl whose stsd holds an mp4a
// entry with the given ES descriptor; `sampleTables` appends the rest of the
// stbl (stts, stsz, stsc, stco).
template <typename Tables>
void PutAudioMoov(Bytes& b, uint32_t timeScale, uint64_t duration, const Bytes& esDescriptor,
                  Tables sampleTables) {
    PutAtom(b, "moov", [&] {
        PutAtom(b, "mvhd", [&] {
            PutZeros(b, 12);
            Put32(b, 1000);
            Put32(b, uint32_t(duration * 1000 / timeScale));
            Put32(b, 0x00010000);
            Put16(b, 0x0100);
            PutZeros(b, 70);
            Put32(b, 2);
        });
        PutAtom(b, "trak", [&] {
            PutAtom(b, "tkhd", [&] {
                Put32(b, 1);
                PutZeros(b, 8);
                Put32(b, 1);
                PutZeros(b, 4);
                Put32(b, uint32_t(duration * 1000 / timeScale));
                PutZeros(b, 60);
            });
            PutAtom(b, "mdia", [&] {
                PutAtom(b, "mdhd", [&] {
                    PutZeros(b, 12);
                    Put32(b, timeScale);
                    Put32(b, uint32_t(duration));
                    PutZeros(b, 4);
                });
                PutAtom(b, "hdlr", [&] {
                    PutZeros(b, 8);
                    PutText(b, "soun");
                    PutZeros(b, 13);
                });
                PutAtom(b, "minf", [&] {
                    PutAtom(b, "smhd", [&] { PutZeros(b, 8); });
                    PutAtom(b, "dinf", [&] {
                        PutAtom(b, "dref", [&] {
                            PutZeros(b, 4);
                            Put32(b, 1);
                            PutAtom(b, "url ", [&] { Put32(b, 1); });
                        });
                    });
                    PutAtom(b, "stbl", [&] {
                        PutAtom(b, "stsd", [&] {
                            PutZeros(b, 4);
                            Put32(b, 1);
                            PutAtom(b, "mp4a", [&] {
                                PutZeros(b, 6);
                                Put16(b, 1);
                                PutZeros(b, 8);
                                Put16(b, 2);
                                Put16(b, 16);
                                PutZeros(b, 4);
                                Put16(b, uint16_t(timeScale));
                                PutZeros(b, 2);
                                PutAtom(b, "esds", [&] {
                                    PutZeros(b, 4);
                                    b.insert(b.end(), esDescriptor.begin(), esDescriptor.end());
                                });
                            });
                        });
                        sampleTables();
                    });
                });
            });
        });
    });
}

// A new folder "<TMPDIR or /tmp>/<prefix>XXXXXX"; empty when none could be
// made.
std::string MakeTempFolder(const std::string& prefix);

}  // namespace velmor_bench

#endif
