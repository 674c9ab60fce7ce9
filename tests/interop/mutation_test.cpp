// Files that ffmpeg still plays after a deterministic mutation of their atoms
// (a wrong size, a wrong entry count, the entries of stsd or dref cut off
// behind their count, atoms swapped, duplicated or cut, a 64-bit header, a
// cut-off end) must still play the same after a save of a
// title and after an optimize: where the library saves or optimizes at all,
// ffmpeg reads the same packets from the result as from the mutant. The
// sources are made by ffmpeg (AAC, movie atom last and first) and taken from
// the test corpus; the mutations come from a fixed seed over the atoms that
// the fuzz checks' own walker finds. A mutation that moves bytes moves the
// chunk offsets with them, so that the mutant's packets are the source's. A
// failure names the source and the mutation, which MutantsOf rebuilds from
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "interop/host_calls.h"
#include "interop/tool_runner.h"

namespace velmor_interop {
namespace {

using velmor_fuzz::Atom;

const uint32_t kSeed = 20261224;
// Mutants drawn from each source; all of its candidates when it has fewer.
const size_t kPerSource = 64;
// ffmpeg runs at a time.
const int kJobs = 8;

// ------------------------------------------------------------ the mutations

uint32_t Get32(const Bytes& b, uint64_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           uint32_t(b[at + 3]);
}

void Put32(Bytes* b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = uint8_t(v >> (24 - 8 * i));
}

void Put64(Bytes* b, uint64_t at, uint64_t v) {
    Put32(b, at, uint32_t(v >> 32));
    Put32(b, at + 4, uint32_t(v));
}

// An atom of the source with its place: its path ("moov.trak[1].mdia") and
// its ancestors, outermost first (the root is not one).
struct Place {
    const Atom* atom;
    std::string path;
    std::vector<const Atom*> ancestors;
};

std::string Printable(const Atom& a) {
    std::string s;
    for (char c : a.type) s += (c >= 32 && c < 127) ? c : '?';
    return s;
}

void Flatten(const Atom& parent, const std::string& prefix, std::vector<const Atom*> ancestors,
             std::vector<Place>* out) {
    std::map<std::string, int> seen;
    for (const Atom& c : parent.children) {
        std::string name = Printable(c);
        int n = seen[name]++;
        std::string path = prefix + name + (n ? "[" + std::to_string(n) + "]" : "");
        out->push_back({&c, path, ancestors});
        if (c.container && !c.children.empty()) {
            std::vector<const Atom*> inner = ancestors;
            inner.push_back(&c);
            Flatten(c, path + ".", inner, out);
        }
    }
}

// Adds `delta` to the size field of each ancestor, in its own form (an
// ancestor whose size field is 0 runs to the end of the file as before).
void Resize(Bytes* b, const std::vector<const Atom*>& ancestors, int64_t delta) {
    for (const Atom* a : ancestors) {
        if (a->sizeZero) continue;
        uint64_t size = a->end - a->start + uint64_t(delta);
        if (a->wide)
            Put64(b, a->start + 8, size);
        else
            Put32(b, a->start, uint32_t(size));
    }
}

// Where a byte of the source lies in the mutant; false when it is gone.
struct Move {
    virtual ~Move() {}
    virtual bool Map(uint64_t from, uint64_t* to) const = 0;
};

// The chunk offsets of every track follow the bytes they point at, so that
// a mutation that moves the media (an atom cut before it, say) moves no
// packet: what ffmpeg reads from the mutant is what the source held.
void FollowMedia(const Bytes& file, const Move& move, Bytes* mutant) {
    Atom root = velmor_fuzz::WalkAtoms(file);
    for (const Atom& moov : root.children) {
        if (!moov.Is("moov")) continue;
        for (const Atom& trak : moov.children) {
            const Atom* a = trak.Is("trak") ? velmor_fuzz::FirstChild(trak, "mdia") : nullptr;
            a = a ? velmor_fuzz::FirstChild(*a, "minf") : nullptr;
            a = a ? velmor_fuzz::FirstChild(*a, "stbl") : nullptr;
            if (!a) continue;
            for (const Atom& t : a->children) {
                bool wide = t.Is("co64");
                if ((!t.Is("stco") && !wide) || t.end - t.start < t.header + 8u) continue;
                uint64_t count = Get32(file, t.start + t.header + 4);
                uint64_t width = wide ? 8 : 4;
                uint64_t first = t.start + t.header + 8;
                for (uint64_t k = 0; k < count && first + (k + 1) * width <= t.end; ++k) {
                    uint64_t at = first + k * width, to = 0, value = 0, moved = 0;
                    value = wide ? (uint64_t(Get32(file, at)) << 32) | Get32(file, at + 4)
                                 : Get32(file, at);
                    if (!move.Map(at, &to) || !move.Map(value, &moved)) continue;
                    if (to + width > mutant->size()) continue;
                    if (wide)
                        Put64(mutant, to, moved);
                    else
                        Put32(mutant, to, uint32_t(moved));
                }
            }
        }
    }
}

// [at, at + removed) replaced with `inserted` bytes.
struct SpliceMove : Move {
    uint64_t at, removed, inserted;
    SpliceMove(uint64_t a, uint64_t r, uint64_t i) : at(a), removed(r), inserted(i) {}
    bool Map(uint64_t from, uint64_t* to) const override {
        if (from < at) {
            *to = from;
            return true;
        }
        if (from < at + removed) return false;
        *to = from - removed + inserted;
        return true;
    }
};

// [first, middle) and [middle, end) trade places.
struct SwapMove : Move {
    uint64_t first, middle, end;
    SwapMove(uint64_t f, uint64_t m, uint64_t e) : first(f), middle(m), end(e) {}
    bool Map(uint64_t from, uint64_t* to) const override {
        if (from < first || from >= end)
            *to = from;
        else if (from < middle)
            *to = from + (end - middle);
        else
            *to = from - (middle - first);
        return true;
    }
};

// Replaces [at, at + removed) of the file with `inserted`, keeping the
// ancestors' sizes and the chunk offsets right.
Bytes Splice(const Bytes& file, const Place& p, uint64_t at, uint64_t removed,
             const Bytes& inserted) {
    Bytes out = file;
    Resize(&out, p.ancestors, int64_t(inserted.size()) - int64_t(removed));
    out.erase(out.begin() + at, out.begin() + at + removed);
    out.insert(out.begin() + at, inserted.begin(), inserted.end());
    FollowMedia(file, SpliceMove(at, removed, inserted.size()), &out);
    return out;
}

// Where the entry count of a table atom lies, from the atom's start; 0 for
// atoms without one.
uint64_t CountOffset(const Atom& a) {
    static const char* const kAfterFlags[] = {"stsd", "dref", "stts", "stsc", "stss",
                                              "stco", "co64", "ctts", "elst", "stps"};
    for (const char* t : kAfterFlags)
        if (a.Is(t)) return a.header + 4;
    if (a.Is("stsz")) return a.header + 8;  // after the size of every sample
    return 0;
}

struct Mutant {
    std::string name;  // "<source>: <mutation> <path>"
    Bytes bytes;
    std::string kind;  // size, header, count, cut, duplicated, swapped, end
    bool entries;      // an entry count of stsd or dref, as in the damaged files
};

// Every candidate mutation of a file, in a fixed order.
std::vector<Mutant> Candidates(const std::string& source, const Bytes& file) {
    Atom root = velmor_fuzz::WalkAtoms(file);
    std::vector<Place> places;
    Flatten(root, "", {}, &places);
    std::vector<Mutant> out;
    auto add = [&](const std::string& what, const Place& p, Bytes bytes) {
        std::string kind = what.substr(0, what.find(' '));
        if (kind == "64-bit") kind = "header";
        if (kind == "file") kind = "end";
        bool entries = kind == "count" && (p.atom->Is("stsd") || p.atom->Is("dref"));
        out.push_back({source + ": " + what + " " + p.path, std::move(bytes), kind, entries});
    };
    for (size_t i = 0; i < places.size(); ++i) {
        const Place& p = places[i];
        const Atom& a = *p.atom;
        uint64_t size = a.end - a.start;
        uint64_t sizeAt = a.wide ? a.start + 8 : a.start;
        // The size field alone, the ancestors left as they are.
        static const int64_t kSizeChanges[] = {-8, -1, 1, 8};
        for (int64_t d : kSizeChanges) {
            if (a.sizeZero || (d < 0 && size < uint64_t(-d))) continue;
            Bytes b = file;
            if (a.wide)
                Put64(&b, sizeAt, size + uint64_t(d));
            else
                Put32(&b, sizeAt, uint32_t(size + uint64_t(d)));
            add("size " + std::string(d > 0 ? "+" : "") + std::to_string(d), p, b);
        }
        if (!a.sizeZero && !a.wide) {
            Bytes b = file;
            Put32(&b, a.start, 0);
            add("size 0", p, b);
            // The same atom with a 64-bit size.
            Bytes header(16);
            Put32(&header, 0, 1);
            std::memcpy(&header[4], a.type, 4);
            Put64(&header, 8, size + 8);
            add("64-bit header", p, Splice(file, p, a.start, 8, header));
        }
        // Entry counts of the tables.
        if (uint64_t at = CountOffset(a)) {
            if (at + 4 <= size) {
                uint32_t count = Get32(file, a.start + at);
                const std::pair<const char*, uint32_t> kCounts[] = {
                    {"count +1", count + 1}, {"count -1", count - 1}, {"count 0", 0},
                    {"count +1000", count + 1000}};
                for (const auto& c : kCounts) {
                    if (c.second == count) continue;
                    Bytes b = file;
                    Put32(&b, a.start + at, c.second);
                    add(c.first, p, b);
                }
            }
        }
        // The entries of stsd and dref cut off while their count stays, as
        // in the damaged files (tests/fixtures/damaged).
        if ((a.Is("stsd") || a.Is("dref")) && !a.sizeZero && size > a.header + 8u) {
            Place self = p;
            self.ancestors.push_back(&a);
            uint64_t from = a.start + a.header + 8;
            add("count kept, entries cut from", self,
                Splice(file, self, from, a.end - from, Bytes()));
        }
        // Whole atoms: cut out, duplicated, swapped with the next sibling.
        Bytes self(file.begin() + a.start, file.begin() + a.end);
        if (!a.sizeZero) {
            add("cut", p, Splice(file, p, a.start, size, Bytes()));
            add("duplicated", p, Splice(file, p, a.end, 0, self));
        }
        for (size_t j = i + 1; j < places.size(); ++j) {
            if (places[j].ancestors != p.ancestors) continue;
            const Atom& next = *places[j].atom;
            if (next.start != a.end || next.sizeZero || a.sizeZero) break;
            Bytes b = file;
            std::copy(file.begin() + next.start, file.begin() + next.end, b.begin() + a.start);
            std::copy(self.begin(), self.end(), b.begin() + a.start + (next.end - next.start));
            FollowMedia(file, SwapMove(a.start, a.end, next.end), &b);
            add("swapped with the next atom", p, b);
            break;
        }
        // The file cut off in the middle of the atom.
        if (size >= 16)
            add("file cut off halfway through", p,
                Bytes(file.begin(), file.begin() + a.start + size / 2));
    }
    // Bytes after the last atom.
    Bytes junk = file;
    const uint8_t kJunk[] = {0x00, 0x00, 0x01, 0x00, 'j', 'u', 'n', 'k', 1, 2, 3};
    junk.insert(junk.end(), kJunk, kJunk + sizeof(kJunk));
    out.push_back({source + ": junk after the last atom", junk, "end", false});
    return out;
}

// A fixed draw from the candidates (xorshift, so that every platform draws
// the same): every entry count of stsd and dref, then the kinds of mutation
// in turn, a shuffled candidate of each, until kPerSource are drawn; in the
// order of the candidates.
std::vector<Mutant> MutantsOf(const std::string& source, const Bytes& file) {
    std::vector<Mutant> all = Candidates(source, file);
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    uint32_t state = kSeed;
    for (size_t i = 0; i < source.size(); ++i) state = state * 31u + uint8_t(source[i]);
    if (state == 0) state = 1;
    for (size_t i = order.size(); i > 1; --i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::swap(order[i - 1], order[state % i]);
    }
    static const char* const kKinds[] = {"size", "header", "count", "cut",
                                         "duplicated", "swapped", "end"};
    std::vector<std::vector<size_t>> byKind(sizeof(kKinds) / sizeof(kKinds[0]));
    std::vector<size_t> picked;
    for (size_t i : order) {
        if (all[i].entries) {
            picked.push_back(i);
            continue;
        }
        for (size_t k = 0; k < byKind.size(); ++k)
            if (all[i].kind == kKinds[k]) byKind[k].push_back(i);
    }
    for (size_t round = 0; picked.size() < kPerSource; ++round) {
        bool any = false;
        for (size_t k = 0; k < byKind.size() && picked.size() < kPerSource; ++k) {
            if (round >= byKind[k].size()) continue;
            picked.push_back(byKind[k][round]);
            any = true;
        }
        if (!any) break;
    }
    std::sort(picked.begin(), picked.end());
    std::vector<Mutant> out;
    for (size_t i : picked) out.push_back(std::move(all[i]));
    return out;
}

// ------------------------------------------------------------ the sources

bool Encode(const ToolDir& dir, const std::string& name, bool faststart, std::string* why) {
    std::string err;
    int rc = RunShell(dir,
                      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                      "sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a aac -b:a 96k "
                      "-metadata title=Mutated -metadata artist=Someone " +
                          std::string(faststart ? "-movflags +faststart " : "") + "-y " +
                          Quote(dir.Unix(name)),
                      nullptr, &err);
    if (rc != 0) *why = "ffmpeg exit " + std::to_string(rc) + ": " + err;
    return rc == 0;
}

// Corpus files that ffmpeg plays: AAC with tags, ALAC, H.264 video.
const char* const kCorpusSources[] = {"mutagen/has-tags.m4a", "beets/full.m4a",
                                      "mutagen/alac.m4a", "mp4parse-rust/white.mp4"};

TEST(MutatedFiles, PlayTheSameAfterASaveOfATitleAndAnOptimize) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
    ToolDir dir;
    ASSERT_TRUE(dir.ok());

    std::vector<std::pair<std::string, Bytes>> sources;
    std::string why;
    ASSERT_TRUE(Encode(dir, "movie-last.m4a", false, &why)) << why;
    ASSERT_TRUE(Encode(dir, "movie-first.m4a", true, &why)) << why;
    for (const char* name : {"movie-last.m4a", "movie-first.m4a"})
        sources.push_back({std::string("ffmpeg ") + name, ReadAll(dir.Native(name))});
    for (const char* name : kCorpusSources)
        sources.push_back({name, ReadAll(std::string(VELMOR_CORPUS_DIR) + "/" + name)});

    std::vector<Mutant> mutants;
    for (const auto& s : sources) {
        ASSERT_FALSE(s.second.empty()) << s.first;
        std::vector<Mutant> m = MutantsOf(s.first, s.second);
        for (Mutant& x : m) mutants.push_back(std::move(x));
    }

    // The mutants ffmpeg plays, with their packets.
    std::vector<std::string> names;
    for (size_t i = 0; i < mutants.size(); ++i) {
        names.push_back("m-" + std::to_string(i) + ".mp4");
        ASSERT_TRUE(WriteAll(dir.Native(names[i]), mutants[i].bytes));
    }
    std::vector<std::string> before = PacketsOfAll(dir, names, kJobs);

    // A save of a title into one copy and an optimize of another, through
    // the exports, one call at a time.
    std::vector<size_t> kept;
    std::vector<std::string> results;
    std::vector<std::pair<size_t, const char*>> calls;  // mutant, which call
    for (size_t i = 0; i < mutants.size(); ++i) {
        if (before[i].empty()) continue;
        kept.push_back(i);
        std::string saved = "s-" + std::to_string(i) + ".mp4";
        std::string optimized = "o-" + std::to_string(i) + ".mp4";
        ASSERT_TRUE(WriteAll(dir.Native(saved), mutants[i].bytes));
        ASSERT_TRUE(WriteAll(dir.Native(optimized), mutants[i].bytes));
        std::string refused;
        if (SaveTitle(dir.Native(saved), "A new title", &refused)) {
            results.push_back(saved);
            calls.push_back({i, "a save of a title"});
        }
        if (OptimizeInPlace(dir.Native(optimized))) {
            results.push_back(optimized);
            calls.push_back({i, "an optimize"});
        }
    }
    std::vector<std::string> errors;
    std::vector<std::string> after = PacketsOfAll(dir, results, kJobs, &errors);

    size_t failed = 0;
    for (size_t k = 0; k < results.size(); ++k) {
        size_t i = calls[k].first;
        if (after[k] == before[i]) continue;
        // An optimize of a file with a chapter track may give ffmpeg one
        // packet more to read (see HasChapterTrack), none fewer.
        if (!after[k].empty() && std::strcmp(calls[k].second, "an optimize") == 0 &&
            HasChapterTrack(mutants[i].bytes) && MissingPackets(before[i], after[k]).empty())
            continue;
        ++failed;
        ADD_FAILURE() << "mutant \"" << mutants[i].name << "\" (seed " << kSeed << "): after "
                      << calls[k].second << ", "
                      << (!after[k].empty()   ? "ffmpeg reads other packets (" +
                                                    PacketDifference(before[i], after[k]) + ")"
                          : errors[k].empty() ? std::string("ffmpeg reads no packet")
                                              : "ffmpeg does not read it: " + errors[k]);
    }
    std::printf("%zu mutants, %zu that ffmpeg plays, %zu calls that succeeded, %zu failed\n",
                mutants.size(), kept.size(), results.size(), failed);
    // Without mutants that play there would be nothing checked.
    EXPECT_FALSE(kept.empty());
}

}  // namespace
}  // namespace velmor_interop
