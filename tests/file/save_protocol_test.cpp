// The saving protocol under faults: for each layout and change, a save is
// stopped before every write, sync and size change, every short header write
// is cut after each of its bytes (longer writes at a few places), and power
// cuts are rebuilt from the record of a whole save (the last synced state
// plus subsets of the pages written after it); a reader that found the movie
// atom at any point of the save reads it unchanged to the save's end. Every
// state must be the old file or the new one: the movie atom found first is
// the old or the new one (its children compared, the modification time
// aside), the tags read back match it, and the media bytes are untouched.
// Every leftover state saves again. The shapes give every kind of plan: the
// end, a free atom before or after the live movie atom, filled or split,
// and before the media. Layout rules follow: fast start kept where the space
// before the media allows, two places alternating, free space before the
// media reused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/save_plan.h"
#include "io/file.h"
#include "interface/api_internal.h"
#include "support/fault_harness.h"
#include "support/mp4_builder.h"
#include "support/top_level.h"
#include "tags/custom_tags.h"
#include "tags/text_tags.h"
#include "velmor.h"
#include "velmor/handle.h"

namespace velmor {
namespace {

using test::Atom;
using test::AudioFileOptions;
using test::Bytes;
using test::Cat;
using test::FaultHarness;
using test::FullHeader;
using test::Str;
using test::U16;
using test::U32;
using test::Zeros;

// ------------------------------------------------------------ files

struct Shape {
    const char* name;
    bool moovFirst;
    uint32_t freeNextToMovie;  // a free atom after a first movie atom, before a last one
    bool twoTracks;
    bool picture;              // a 3000-byte picture in the tags
    uint32_t freeBeforeMedia;  // a free atom right after ftyp
    bool mediaToTheEnd;        // the mdat's size field is 0 (it is last)
    bool fragments;            // a movie fragment and its mdat follow the media
};

Bytes Matrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0), U32(0),
                U32(0), U32(0x40000000)});
}

Bytes Picture(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    b[0] = 0xFF;
    b[1] = 0xD8;
    return b;
}

Atom Tags(bool picture) {
    Bytes hdlr = Cat({FullHeader(0, 0), U32(0), Str("mdir"), Str("appl"), Zeros(8), Zeros(1)});
    std::vector<Atom> items = {
        Atom("\xA9nam", {Atom("data", Cat({U32(1), U32(0), Str("old title")}))})};
    if (picture) items.push_back(Atom("covr", {Atom("data", Cat({U32(13), U32(0), Picture(3000)}))}));
    return Atom("udta", {Atom("meta", FullHeader(0, 0), {Atom("hdlr", hdlr), Atom("ilst", items)})});
}

Bytes Build(const Shape& shape) {
    AudioFileOptions o;
    Atom ftyp("ftyp", Cat({Str("M4A "), U32(0), Str("M4A "), Str("mp42"), Str("isom")}));
    Bytes media;
    uint32_t tracks = shape.twoTracks ? 2 : 1;
    for (uint32_t t = 0; t < tracks; ++t)
        for (uint32_t i = 0; i < o.sampleCount * o.sampleSize; ++i)
            media.push_back(uint8_t((i * 7 + t * 13) & 0xFF));
    Bytes mdat = Atom("mdat", media).Serialize();
    Bytes mvhd = Cat({FullHeader(0, 0), U32(0), U32(0), U32(1000), U32(2000), U32(0x00010000),
                      U16(0x0100), Zeros(10), Matrix(), Zeros(24), U32(tracks + 1)});
    auto moov = [&](uint64_t offset) {
        std::vector<Atom> children = {Atom("mvhd", mvhd)};
        for (uint32_t t = 0; t < tracks; ++t) {
            o.trackId = t + 1;
            children.push_back(test::AudioTrak(o, offset + t * o.sampleCount * o.sampleSize));
        }
        children.push_back(Tags(shape.picture));
        return Atom("moov", children).Serialize();
    };
    Bytes head = ftyp.Serialize();
    if (shape.freeBeforeMedia) head = Cat({head, Atom("free", Zeros(shape.freeBeforeMedia - 8)).Serialize()});
    Bytes free = shape.freeNextToMovie ? Atom("free", Zeros(shape.freeNextToMovie - 8)).Serialize()
                                      : Bytes();
    if (shape.mediaToTheEnd) std::memset(mdat.data(), 0, 4);
    Bytes fragment;
    if (shape.fragments)
        fragment = Cat({Atom("moof", {Atom("mfhd", Cat({FullHeader(0, 0), U32(1)}))}).Serialize(),
                        Atom("mdat", Zeros(64)).Serialize()});
    if (shape.moovFirst) {
        uint64_t offset = head.size() + moov(0).size() + free.size() + 8;
        return Cat({head, moov(offset), free, mdat, fragment});
    }
    return Cat({head, mdat, free, moov(head.size() + 8)});
}

// ------------------------------------------------------------ reading states

typedef test::TopBox Box;

std::vector<Box> TopLevel(const Bytes& b) {
    uint64_t rest = 0;
    return test::WalkTopLevel(b, &rest);
}

std::string Layout(const Bytes& b) {
    std::string s;
    for (const Box& x : TopLevel(b)) s += (s.empty() ? "" : " ") + x.type + ":" + std::to_string(x.size);
    return s;
}

bool HasFragments(const Bytes& b) {
    for (const Box& x : TopLevel(b))
        if (x.type == "moof") return true;
    return false;
}

// Where the chunk offset table (stco) of a movie atom holds its first entry.
size_t FirstChunkOffsetAt(const Bytes& m) {
    for (size_t p = 8; p + 16 <= m.size(); ++p)
        if (std::memcmp(&m[p + 4], "stco", 4) == 0) return p + 16;
    return 0;
}

// The children of the first movie atom of the file with the movie header's
// modification time zeroed, without what a save adds around them (the mark
// naming the atom's place and the padding at its end); empty when there is
// none. Where fragments follow, a save may have written a new file in which
// the media moved: the chunk offset goes too (Classify checks it against the
// media).
Bytes FirstMovie(const Bytes& b) {
    for (const Box& x : TopLevel(b)) {
        if (x.type != "moov") continue;
        Bytes m(b.begin() + x.start, b.begin() + x.start + x.size);
        uint64_t from = 8, to = m.size();
        if (!saveplan::Children(m.data(), m.size(), &from, &to)) return Bytes(1, 0);
        m = Bytes(m.begin() + from, m.begin() + to);
        for (size_t p = 0; p + 24 <= m.size(); ++p) {
            if (std::memcmp(&m[p + 4], "mvhd", 4) != 0) continue;
            bool v1 = m[p + 8] == 1;
            std::memset(&m[p + 12 + (v1 ? 8 : 4)], 0, v1 ? 8 : 4);
            break;
        }
        size_t chunk = FirstChunkOffsetAt(m);
        if (HasFragments(b) && chunk && chunk + 4 <= m.size()) std::memset(&m[chunk], 0, 4);
        return m;
    }
    return Bytes();
}

// Whether the first movie atom's first chunk offset points at the payload
// of the first mdat.
bool ChunkOffsetHolds(const Bytes& b) {
    uint64_t movie = 0, media = 0;
    bool haveMovie = false, haveMedia = false;
    for (const Box& x : TopLevel(b)) {
        if (x.type == "moov" && !haveMovie) movie = x.start, haveMovie = true;
        if (x.type == "mdat" && !haveMedia) media = x.start + 8, haveMedia = true;
    }
    Bytes m = haveMovie ? Bytes(b.begin() + movie, b.end()) : Bytes();
    size_t chunk = FirstChunkOffsetAt(m);
    return haveMovie && haveMedia && chunk && test::Get32At(m, chunk) == media;
}

// The media bytes: the payload of the first mdat of `original`, taken from
// `b` at the same place (media never moves). Where fragments follow, a save
// that does not fit before them writes a new file in which everything after
// the movie atom moves: there they are the payloads of every mdat, in order.
Bytes Media(const Bytes& b, const Bytes& original) {
    bool fragments = false;
    for (const Box& x : TopLevel(original)) fragments |= x.type == "moof";
    if (fragments) {
        Bytes all;
        // A chapter set's own block of samples (an mdat whose payload begins
        // with its mark) is no media of the original.
        static const char kChapterBlock[8] = {'v', 'l', 'm', 'r', 'c', 'h', 'a', 'p'};
        for (const Box& x : TopLevel(b)) {
            if (x.type != "mdat") continue;
            if (x.size >= 16 && std::memcmp(&b[x.start + 8], kChapterBlock, 8) == 0) continue;
            all.insert(all.end(), b.begin() + x.start + 8, b.begin() + x.start + x.size);
        }
        return all;
    }
    for (const Box& x : TopLevel(original)) {
        if (x.type != "mdat" || x.size <= 8) continue;
        if (b.size() < x.start + x.size) return Bytes();
        return Bytes(b.begin() + x.start + 8, b.begin() + x.start + x.size);
    }
    return Bytes();
}

struct Tagged {
    bool ok = false;
    std::string title;
    uint16_t pictures = 0;
    // "start title" of each chapter, read from the chapter track's samples
    // when there is one: a movie atom that points at samples not yet
    // written reads other titles (or none).
    std::string chapters;
    bool operator==(const Tagged& o) const {
        return title == o.title && pictures == o.pictures && chapters == o.chapters;
    }
};

Tagged ReadTags(const std::string& path) {
    Tagged t;
    std::u16string wide = test::Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!ReadM4A(&info)) return t;
    M4AFile* f = static_cast<M4AFile*>(info.handle);
    char* text = nullptr;
    uint32_t length = 0;
    if (GetTextTag(*f, 13, &text, &length)) {
        t.title.assign(text, length);
        platform::HeapRelease(text);
    }
    t.pictures = CountCoverArt(*f);
    velmor::ChapterForms forms;
    for (const velmor::Chapter& c : velmor::HandleChapters(info.handle, &forms))
        t.chapters += std::to_string(c.start) + " " + c.title + "\n";
    if (forms.disagree) t.chapters += "(the forms disagree)";
    t.ok = CloseM4A(info.handle);
    return t;
}

// ------------------------------------------------------------ saving

struct Change {
    const char* name;
    std::function<void(M4AFile&)> apply;
    // Saved into the file before the save under test, when given: what the
    // change replaces or removes.
    std::function<void(M4AFile&)> first;
};

// Two or three chapters, the titles differing by `tag`.
void SetChapters(M4AFile& f, int count, const char* tag) {
    std::vector<velmor::Chapter> chapters(count);
    const char* names[] = {"Intro", "Verse", "Outro"};
    for (int i = 0; i < count; ++i) {
        chapters[i].timeScale = 1000;
        chapters[i].start = 600 * i;
        chapters[i].title = std::string(names[i]) + tag;
    }
    ASSERT_TRUE(api::WriteChapters(&f, chapters));
}

const Change kChanges[] = {
    {"title", [](M4AFile& f) { ASSERT_TRUE(SetTextTag(f, 13, "a new title")); }, nullptr},
    {"picture added",
     [](M4AFile& f) {
         Bytes p = Picture(20000);
         ASSERT_TRUE(SetCoverArt(f, 200, uint32_t(p.size()), p.data()));
     },
     nullptr},
    {"picture removed", [](M4AFile& f) { ASSERT_TRUE(SetCoverArt(f, 0, 0, nullptr)); }, nullptr},
    // The movie atom keeps its size: an exact fit in its own place.
    {"nothing", [](M4AFile&) {}, nullptr},
    // Both forms: the chapter list in the movie atom, and a chapter track
    // whose samples go into a block of their own before the movie atom
    // that points at them.
    {"chapters set",
     [](M4AFile& f) {
         std::vector<velmor::Chapter> chapters(2);
         chapters[0].timeScale = chapters[1].timeScale = 1000;
         chapters[0].title = "Intro";
         chapters[1].start = 1000;
         chapters[1].title = "Verse";
         ASSERT_TRUE(api::WriteChapters(&f, chapters));
     },
     nullptr},
    // The chapter track of an earlier set goes, its block given back once
    // the new movie atom is live; a replacement writes a block of its own
    // first.
    {"chapters cleared",
     [](M4AFile& f) { ASSERT_TRUE(api::WriteChapters(&f, std::vector<velmor::Chapter>())); },
     [](M4AFile& f) { SetChapters(f, 2, " (old)"); }},
    {"chapters replaced", [](M4AFile& f) { SetChapters(f, 3, " (new)"); },
     [](M4AFile& f) { SetChapters(f, 2, " (old)"); }},
};

class SaveProtocol : public ::testing::Test {
protected:
    test::TempDir dir;
    int serial = 0;

    // The tags of the old and the new file, read once per file.
    std::vector<std::pair<Bytes, Tagged>> wanted;
    const Tagged& Wanted(const Bytes& file) {
        for (const auto& w : wanted)
            if (w.first == file) return w.second;
        wanted.push_back({file, ReadTags(Put(file))});
        return wanted.back().second;
    }

    std::string Put(const Bytes& b) { return dir.Write("s" + std::to_string(serial++) + ".m4a", b); }

    // WriteM4A on the file, the change, then CloseM4A with the harness armed
    // by `arm`. Returns the handle when the close failed (still open), else
    // null; `events` gets the record.
    void* Save(const std::string& path, const Change* change,
               const std::function<void(FaultHarness&)>& arm, bool* closed,
               std::vector<FaultHarness::Event>* events = nullptr) {
        std::u16string wide = test::Utf16(path);
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        *closed = false;
        if (!WriteM4A(&info)) {
            ADD_FAILURE() << "WriteM4A failed, status " << info.channels << ": "
                          << Layout(test::ReadFile(path));
            return nullptr;
        }
        if (change) change->apply(*static_cast<M4AFile*>(info.handle));
        FaultHarness h;
        h.SkipSystemSyncs(true);
        if (arm) arm(h);
        *closed = CloseM4A(info.handle);
        if (events) *events = h.events();
        return *closed ? nullptr : info.handle;
    }

    // "old", "new" or what is wrong with the state.
    std::string Classify(const Bytes& state, const Bytes& oldFile, const Bytes& newFile,
                         const Change& change) {
        Bytes movie = FirstMovie(state);
        if (movie.empty()) return "no movie atom: " + Layout(state);
        if (Media(state, oldFile) != Media(oldFile, oldFile)) return "media changed: " + Layout(state);
        if (HasFragments(oldFile) && !ChunkOffsetHolds(state))
            return "the chunk offset misses the media: " + Layout(state);
        // A save that changed nothing readers see makes the two alike.
        std::string which = movie == FirstMovie(newFile)   ? "new"
                            : movie == FirstMovie(oldFile) ? "old"
                                                            : "";
        if (which.empty()) return "another movie atom: " + Layout(state);
        Tagged t = ReadTags(Put(state));
        const Tagged& want = Wanted(which == "old" ? oldFile : newFile);
        if (!t.ok) return "unreadable (" + which + "): " + Layout(state);
        if (!(t == want))
            return "tags differ from the " + which + " file (" + change.name + "): " + Layout(state);
        return which;
    }

    // A leftover state saves again (without changes) and keeps its tags and
    // media (the new movie atom need not be byte for byte the old one: the
    // save recomputes bit rates and the modification time).
    void SavesAgain(const Bytes& state, const std::string& was, const Bytes& oldFile,
                    const Bytes& newFile, const Change& change) {
        (void)change;
        std::string path = Put(state);
        bool closed = false;
        void* open = Save(path, nullptr, nullptr, &closed);
        if (open) CloseM4A(open);
        EXPECT_TRUE(closed) << "saving the leftover again failed: " << Layout(state);
        Bytes again = test::ReadFile(path);
        Tagged t = ReadTags(path);
        const Tagged& want = Wanted(was == "old" ? oldFile : newFile);
        EXPECT_TRUE(t.ok && t == want)
            << "leftover " << Layout(state) << " saved as " << Layout(again);
        EXPECT_EQ(Media(again, oldFile), Media(oldFile, oldFile));
        size_t movies = 0;
        for (const Box& b : TopLevel(again)) movies += b.type == "moov";
        EXPECT_EQ(movies, 1u) << Layout(again);
    }

    void RunShape(const Shape& shape, const Change& change);
};

void SaveProtocol::RunShape(const Shape& shape, const Change& change) {
    Bytes original = Build(shape);
    if (change.first) {
        // What the change works on, saved without faults.
        std::string p = Put(original);
        Change first = {"before", change.first, nullptr};
        bool ok = false;
        Save(p, &first, nullptr, &ok);
        ASSERT_TRUE(ok);
        original = test::ReadFile(p);
        ASSERT_NE(ReadTags(p).chapters, "");
    }
    // States already judged (many faults leave the same bytes).
    std::set<size_t> seen;
    auto fresh = [&](const Bytes& state) {
        return seen.insert(std::hash<std::string>()(std::string(state.begin(), state.end())))
            .second;
    };
    // The reference: a save without faults, and its record.
    std::string path = Put(original);
    bool closed = false;
    std::vector<FaultHarness::Event> record;
    Save(path, &change, nullptr, &closed, &record);
    ASSERT_TRUE(closed);
    Bytes saved = test::ReadFile(path);
    ASSERT_EQ(Classify(saved, original, saved, change), "new");

    // Readers during the save: one that found the movie atom readers find
    // first after any event reads the same bytes there after every later
    // event of the save (its header's type aside: a hide switches it), and
    // so did ffprobe, which read bytes the save was writing back.
    {
        std::vector<Bytes> states;
        for (size_t count = 0; count <= record.size(); ++count)
            states.push_back(FaultHarness::Apply(original, record, count));
        for (size_t j = 0; j < states.size(); ++j) {
            for (const Box& x : TopLevel(states[j])) {
                if (x.type != "moov") continue;
                for (size_t k = j + 1; k < states.size(); ++k) {
                    ASSERT_GE(states[k].size(), x.start + x.size);
                    EXPECT_TRUE(std::equal(states[j].begin() + x.start + 8,
                                           states[j].begin() + x.start + x.size,
                                           states[k].begin() + x.start + 8))
                        << "a reader of the movie atom at " << x.start << " after event " << j
                        << " finds it rewritten by event " << k;
                }
                break;
            }
        }
    }

    // A stopped save (the process died there): old or new, saves again, and
    // the handle, still open, finishes the save.
    auto stopped = [&](const std::string& what, const std::function<void(FaultHarness&)>& arm) {
        SCOPED_TRACE(what);
        std::string p = Put(original);
        bool ok = false;
        void* handle = Save(p, &change, arm, &ok);
        Bytes state = test::ReadFile(p);
        if (fresh(state)) {
            std::string was = Classify(state, original, saved, change);
            EXPECT_TRUE(was == "old" || was == "new") << was;
            if (was == "old" || was == "new") SavesAgain(state, was, original, saved, change);
        }
        if (handle) {
            FaultHarness quick;
            quick.SkipSystemSyncs(true);
            EXPECT_TRUE(CloseM4A(handle)) << "the second close failed";
            EXPECT_EQ(Classify(test::ReadFile(p), original, saved, change), "new")
                << "reference " << Layout(saved);
        }
    };
    FaultHarness::ForEachStop(record, stopped);
    {
        // After the last write the path is found to name another file: the
        // close says the change is not there (and releases the handle);
        // what it wrote is whole.
        SCOPED_TRACE("the identity check after the last write fails");
        std::string p = Put(original);
        bool ok = true;
        Save(p, &change, [](FaultHarness& h) { h.FailIdentityCheck(1); }, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Classify(test::ReadFile(p), original, saved, change), "new");
    }
    uint32_t w = 0;
    for (const FaultHarness::Event& e : record) {
        if (e.kind != FaultHarness::kWrite) continue;
        ++w;
        // The size field of media running to the end is set in one write
        // of 4 bytes inside one sector, which the disk applies whole: it is
        // not cut.
        if (shape.mediaToTheEnd && e.data.size() == 4) continue;
        std::vector<size_t> cuts;
        if (e.data.size() <= 8) {
            // A header: after each of its bytes.
            for (size_t k = 1; k < e.data.size(); ++k) cuts.push_back(k);
        } else if (e.data.size() <= 24) {
            cuts = {4, 8, 12};
        } else {
            cuts = {4, e.data.size() / 2};
        }
        for (size_t k : cuts)
            stopped("write " + std::to_string(w) + " cut after " + std::to_string(k) + " bytes",
                    [w, k](FaultHarness& h) { h.CutWrite(w, k); });
    }

    // Power cuts after each event: the synced state plus page subsets.
    uint32_t sample = 0;
    for (size_t count = 1; count <= record.size(); ++count) {
        std::vector<uint64_t> pages = FaultHarness::DirtyPages(record, count);
        std::vector<std::vector<bool>> subsets = {{}, std::vector<bool>(pages.size(), true)};
        // Each page alone and all but each page, for the first and the last
        // pages (where the headers are).
        for (size_t i = 0; i < pages.size(); ++i) {
            if (i > 1 && i + 2 < pages.size()) continue;
            std::vector<bool> one(pages.size(), false), allBut(pages.size(), true);
            one[i] = true;
            allBut[i] = false;
            subsets.push_back(one);
            subsets.push_back(allBut);
        }
        for (const std::vector<bool>& keep : subsets) {
            for (bool sizeKept : {false, true}) {
                SCOPED_TRACE("power cut after event " + std::to_string(count) + " of " +
                             std::to_string(record.size()));
                Bytes state = FaultHarness::PowerCut(original, record, count, keep, sizeKept);
                if (!fresh(state)) continue;
                std::string was = Classify(state, original, saved, change);
                EXPECT_TRUE(was == "old" || was == "new") << was;
                // A sample of them saves again.
                if ((was == "old" || was == "new") && sample++ % 4 == 0)
                    SavesAgain(state, was, original, saved, change);
            }
        }
    }
}

const Shape kShapes[] = {
    {"movie first, no free space", true, 0, false, false, 0, false, false},
    {"movie first, padding after it", true, 6000, false, false, 0, false, false},
    {"movie first, padding, picture", true, 12000, false, true, 0, false, false},
    {"movie last", false, 0, false, false, 0, false, false},
    {"movie last, free space before it", false, 2000, false, true, 0, false, false},
    {"movie last, free region before the media", false, 0, false, true, 16000, false, false},
    {"movie first, two tracks", true, 0, true, false, 0, false, false},
    {"movie last, two tracks, picture", false, 0, true, true, 0, false, false},
    {"movie first, media running to the end", true, 0, false, false, 0, true, false},
    {"movie first, no free space, picture", true, 0, false, true, 0, false, false},
    {"movie first, an 8-byte free atom after it", true, 8, false, false, 0, false, false},
    // Cutting its free atom to a removed picture's movie atom needs a size
    // on the way.
    {"movie last, more free space before it", false, 4000, false, true, 0, false, false},
    // Fragments follow: the movie atom stays before them, in its padding.
    {"movie first, padding, picture, fragments follow", true, 40000, false, true, 0, false, true},
    // Room for one movie atom after a first one: written there as a movie
    // atom at once, the hide of the old one being the switch.
    {"movie first, padding for one copy", true, 1300, false, false, 0, false, false},
    // Room before the media for one movie atom and 4 KiB to grow, not two:
    // filled.
    {"movie last, picture, room before the media for one", false, 0, false, true, 9000, false, false},
};

// One test per layout, so that they run side by side.
class SaveProtocolLayout : public SaveProtocol, public ::testing::WithParamInterface<int> {};

TEST_P(SaveProtocolLayout, EveryFaultLeavesTheOldOrTheNewFile) {
    const Shape& shape = kShapes[GetParam()];
    for (const Change& change : kChanges) {
        if (!shape.picture && std::string(change.name) == "picture removed") continue;
        if (std::string(change.name) == "nothing" &&
            !(shape.moovFirst && shape.freeNextToMovie <= 8))
            continue;
        SCOPED_TRACE(std::string(shape.name) + ", " + change.name);
        RunShape(shape, change);
        if (HasFailure()) return;  // one change's failures are enough to read
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SaveProtocolLayout,
                         ::testing::Range(0, int(sizeof(kShapes) / sizeof(kShapes[0]))));

TEST_F(SaveProtocol, AnInterruptedMoveIsFinishedAndOtherSecondMoviesRefused) {
    // Stopped between showing the new movie atom and hiding the old one,
    // for a move to the end (old first) and one to the front (new first).
    for (const Shape& shape : {kShapes[0], kShapes[5]}) {
        SCOPED_TRACE(shape.name);
        Bytes original = Build(shape);
        const Change& change = kChanges[0];
        bool closed = false;
        std::vector<FaultHarness::Event> record;
        std::string ref = Put(original);
        Save(ref, &change, nullptr, &closed, &record);
        Bytes saved = test::ReadFile(ref);
        bool found = false;
        for (uint32_t k = 1; !found && k < 40; ++k) {
            std::string p = Put(original);
            void* handle = Save(p, &change, [k](FaultHarness& h) { h.StopBeforeWrite(k); },
                                &closed);
            Bytes state = test::ReadFile(p);
            if (handle) {
                FaultHarness quick;
                quick.SkipSystemSyncs(true);
                CloseM4A(handle);
            }
            size_t movies = 0;
            for (const Box& b : TopLevel(state)) movies += b.type == "moov";
            if (movies != 2) continue;
            found = true;
            std::string was = Classify(state, original, saved, change);
            EXPECT_TRUE(was == "old" || was == "new") << was;
            SavesAgain(state, was, original, saved, change);
            // The same two movie atoms without the mark: refused.
            Bytes unmarked = state;
            for (size_t i = 0; i + 8 <= unmarked.size(); ++i)
                if (std::memcmp(&unmarked[i], "vlmrmove", 8) == 0) unmarked[i] = 'X';
            std::string q = Put(unmarked);
            std::u16string wide = test::Utf16(q);
            velmor_info_t info;
            std::memset(&info, 0, sizeof(info));
            info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
            EXPECT_FALSE(WriteM4A(&info));
            EXPECT_EQ(info.channels, 11);
            EXPECT_EQ(test::ReadFile(q), unmarked);
        }
        EXPECT_TRUE(found) << "no stop point showed two movie atoms";
    }
}

// ------------------------------------------------------------ layout rules

TEST_F(SaveProtocol, LayoutRules) {
    // The live movie atom's place is never written by the save that finds
    // it live: a fast-start file keeps fast start where the space before
    // the media holds the new movie atom (a free atom there that holds two
    // is split, so that the saves after it alternate before the media);
    // elsewhere the movie atom goes behind the media, the old place left
    // free for readers that began before the save and for a later save.
    struct Case {
        const char* name;
        Shape shape;
        int change;  // index in kChanges, or -1 for none
        bool firstAfter;  // the movie atom is before the media afterwards
        const char* size;  // "same", "smaller", "larger"
    } cases[] = {
        {"fast start kept while the padding holds a copy", {"", true, 8000, false, false, 0, false, false}, 0,
         true, "same"},
        {"fast start kept, picture removed", {"", true, 12000, false, true, 0, false, false}, 2, true, "same"},
        {"small padding: behind the media", {"", true, 100, false, false, 0, false, false}, 0, false,
         "larger"},
        {"a picture that does not fit: moved to the end", {"", true, 100, false, false, 0, false, false},
         1, false, "larger"},
        {"no free space, tags unchanged: behind the media", {"", true, 0, false, false, 0, false, false},
         -1, false, "larger"},
        {"an 8-byte free atom after it, tags unchanged: behind the media",
         {"", true, 8, false, false, 0, false, false}, -1, false, "larger"},
        {"no free space, picture removed: behind the media", {"", true, 0, false, true, 0, false, false}, 2,
         false, "larger"},
        {"movie last goes past the end", {"", false, 0, false, false, 0, false, false}, -1, false,
         "larger"},
        {"movie last, picture removed", {"", false, 0, false, true, 0, false, false}, 2, false, "larger"},
        {"free region before the media is reused", {"", false, 0, false, true, 16000, false, false}, 2, true,
         "same"},
        {"free space before a last movie atom is reused", {"", false, 4000, false, true, 0, false, false}, 2,
         false, "same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = Build(c.shape);
        std::string path = Put(original);
        bool closed = false;
        Save(path, c.change >= 0 ? &kChanges[c.change] : nullptr, nullptr, &closed);
        ASSERT_TRUE(closed);
        Bytes first = test::ReadFile(path);
        std::vector<Box> boxes = TopLevel(first);
        uint64_t moov = 0, mdat = 0;
        for (const Box& b : boxes) {
            if (b.type == "moov") moov = b.start;
            if (b.type == "mdat") mdat = b.start;
            EXPECT_FALSE(b.type == "mdat" && b.size == 8) << Layout(first);
        }
        EXPECT_EQ(moov < mdat, c.firstAfter) << Layout(original) << " -> " << Layout(first);
        std::string size = first.size() == original.size()  ? "same"
                           : first.size() < original.size() ? "smaller"
                                                             : "larger";
        EXPECT_EQ(size, c.size) << Layout(original) << " -> " << Layout(first);
        EXPECT_EQ(Media(first, original), Media(original, original));
        // Padding: a movie atom before the media keeps free space after it
        // for the next save, when the file had it.
        if (moov < mdat && c.shape.freeNextToMovie) {
            bool free = false;
            for (size_t i = 0; i + 1 < boxes.size(); ++i)
                if (boxes[i].type == "moov" && boxes[i + 1].type == "free") free = true;
            EXPECT_TRUE(free) << Layout(first);
        }
        // Saving the same tags again: from the second save on the saves
        // alternate between two places, the size stays, and fast start
        // stays as the first save left it.
        std::vector<Bytes> next;
        for (int again = 0; again < 3; ++again) {
            Save(path, nullptr, nullptr, &closed);
            ASSERT_TRUE(closed);
            next.push_back(test::ReadFile(path));
            uint64_t m = 0, d = 0;
            for (const Box& b : TopLevel(next.back())) {
                if (b.type == "moov") m = b.start;
                if (b.type == "mdat") d = b.start;
            }
            EXPECT_EQ(m < d, c.firstAfter) << "save " << again + 2 << ": " << Layout(next.back());
        }
        EXPECT_EQ(Layout(next[2]), Layout(next[0])) << Layout(next[1]);
        EXPECT_EQ(next[1].size(), next[0].size());
        EXPECT_EQ(next[2].size(), next[0].size());
    }
}

}  // namespace
}  // namespace velmor
