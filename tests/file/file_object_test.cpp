// The file object: opening, reading the tree, collecting tracks, the movie
// header, track lookups and paths, and the atom and property path interface.
#include "file/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "atoms/structure_atoms.h"
#include "file/track.h"
#include "file/track_files.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "support/raise.h"

namespace velmor {
namespace test {
namespace {

// Adds one trak per entry in the order given, so an entry's place in the list is also its index in
// paths such as moov.trak[1]. An empty list still gives a movie, just without a trak.
MovieLayout MovieOf(std::initializer_list<TrackLayout> tracks) {
    MovieLayout m;
    for (const TrackLayout& t : tracks) m.traks.push_back(Trak(t));
    m.media = Bytes(400, 0x5A);
    return m;
}

// File objects are locals of each test body, so they are destroyed before the fixture's members,
// dir among them.
class FileObject : public ::testing::Test {
protected:
    // The counter gives each call its own file name (f1.m4a, f2.m4a), so one test can hold several
    // files open at once.
    std::unique_ptr<M4AFile> Read(const Bytes& bytes) {
        return OpenRead(dir.Write("f" + std::to_string(++n) + ".m4a", bytes));
    }
    TempDir dir;
    int n = 0;
};

// ------------------------------------------------------------ opening

TEST_F(FileObject, OpenKeepsTheSizeAndRefusesASecondOpenOrAMissingFile) {
    Bytes bytes = Movie(MovieOf({TrackOf(1)}));
    std::string path = dir.Write("a.m4a", bytes);
    M4AFile file;
    std::u16string wide = Utf16(path);
    // The cast takes UTF-16 text as PathChar, so it only holds where PathChar is a 16-bit unit.
    file.path = DuplicateWideString(reinterpret_cast<const PathChar*>(wide.c_str()));
    file.mode = 'r';
    ASSERT_TRUE(file.Open("rb"));
    EXPECT_EQ(file.originalSize, bytes.size());
    EXPECT_EQ(file.currentSize, bytes.size());
    EXPECT_EQ(file.status, 0);
    // The object already has an open stream. The refused call must not disturb it, since
    // CloseStream below still has to succeed and clear it.
    EXPECT_FALSE(file.Open("rb"));
    EXPECT_EQ(file.status, kStatusOpenFailed);
    EXPECT_TRUE(file.CloseStream());
    EXPECT_EQ(file.stream, nullptr);

    M4AFile missing;
    std::u16string nowhere = Utf16(dir.File("none.m4a"));
    missing.path = DuplicateWideString(reinterpret_cast<const PathChar*>(nowhere.c_str()));
    missing.mode = 'r';
    EXPECT_FALSE(missing.Open("rb"));
    EXPECT_EQ(missing.status, kStatusOpenFailed);
}

TEST_F(FileObject, OpenForWritingStartsAtSizeZero) {
    M4AFile file;
    std::u16string wide = Utf16(dir.File("new.m4a"));
    file.path = DuplicateWideString(reinterpret_cast<const PathChar*>(wide.c_str()));
    file.mode = 'w';
    ASSERT_TRUE(file.Open("wb"));
    EXPECT_EQ(file.originalSize, 0u);
    EXPECT_EQ(file.currentSize, 0u);
    // Only the width matters here: one 32-bit value takes the size from 0 to 4.
    file.WriteUInt32(7);
    EXPECT_EQ(file.GetSize(), 4u);
    file.CloseStream();
}

TEST_F(FileObject, SecondTreeReadIsRefused) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    M4AAtom* root = static_cast<M4AAtom*>(file->rootAtom);
    // Read has already built the tree, so this is the second read. It must keep the existing root,
    // because a replacement would leave pointers held by callers dangling.
    file->ReadAtomTree();
    EXPECT_EQ(file->status, kStatusRootPresent);
    EXPECT_EQ(static_cast<M4AAtom*>(file->rootAtom), root);
    file->CloseStream();
}

// ------------------------------------------------------------ tracks

TEST_F(FileObject, WithoutTrakTheTreeIsCompleteButStatusIs22) {
    auto file = Read(Movie(MovieOf({})));
    // A nonzero status does not mean that the tree is unusable: mvhd is still found by path, and
    // both track arrays are simply empty.
    EXPECT_EQ(file->status, kStatusNoTrack);
    EXPECT_NE(file->FindAtom("moov.mvhd"), nullptr);
    EXPECT_EQ(file->tracks.count, 0u);
    EXPECT_EQ(file->trackIds.count, 0u);
    file->CloseStream();
}

TEST_F(FileObject, HintTracksTakeAPlaceButHaveNoSummary) {
    // trackIds gets an entry for each trak, here {4, 1}. tracks gets a null entry for the hint
    // track and a summary for the other, so code that walks tracks has to check for null.
    auto file = Read(Movie(MovieOf({TrackOf(4, "hint"), TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    ASSERT_EQ(file->trackIds.count, 2u);
    EXPECT_EQ(file->trackIds[0], 4u);
    EXPECT_EQ(file->trackIds[1], 1u);
    ASSERT_EQ(file->tracks.count, 2u);
    EXPECT_EQ(file->tracks[0], nullptr);
    ASSERT_NE(file->tracks[1], nullptr);
    // The two lookups search different arrays: TrackPositionById needs a summary in tracks, while
    // TrakPositionById needs only an ID in trackIds. ID 1 is at 1 because the hint's null entry
    // still takes up position 0.
    EXPECT_EQ(file->TrackPositionById(1), 1u);
    EXPECT_EQ(file->TrakPositionById(4), 0u);
    // ID 4 exists as a trak but has no summary, so this lookup raises where TrakPositionById just
    // returned 0.
    EXPECT_TRUE(RaisesEmpty([&] { file->TrackPositionById(4); }));
    EXPECT_EQ(file->status, kStatusNoSuchTrack);
    file->CloseStream();
}

TEST_F(FileObject, TrakWithoutHandlerOrHeaderCountsZeroAndTheNextIsCollected) {
    TrackLayout noHandler = TrackOf(7);
    // The header with ID 7 is still there, but without a handler the trak is recorded as 0 all the
    // same.
    noHandler.hasHdlr = false;
    TrackLayout noHeader = TrackOf(8);
    noHeader.hasTkhd = false;
    auto file = Read(Movie(MovieOf({noHandler, noHeader, TrackOf(2, "odsm"), TrackOf(3, "odsm")})));
    ASSERT_EQ(file->status, 0);
    ASSERT_EQ(file->trackIds.count, 4u);
    // A 0 in trackIds keeps the place of a trak that could not be identified, so later indexes
    // still match the trak order. It is not an ID: the lookup of 0 below is refused although two
    // entries hold it.
    EXPECT_EQ(file->trackIds[0], 0u);
    EXPECT_EQ(file->trackIds[1], 0u);
    EXPECT_EQ(file->trackIds[2], 2u);
    // Unlike a hint track, the two unidentified traks leave no null entry in tracks, so four traks
    // give two entries and the track with ID 2 comes first.
    ASSERT_EQ(file->tracks.count, 2u);
    EXPECT_EQ(file->tracks[0]->trackId, 2u);
    // Tracks 2 and 3 are both odsm; the first one found is kept.
    EXPECT_EQ(file->odsmTrackId, 2u);
    // IDs 0 and unknown IDs are refused.
    EXPECT_TRUE(RaisesEmpty([&] { file->TrakPositionById(0); }));
    EXPECT_TRUE(RaisesEmpty([&] { file->TrakPositionById(9); }));
    file->CloseStream();
}

TEST_F(FileObject, AnIncompleteTrackIsLeftOutWithStatus8) {
    TrackLayout broken = TrackOf(2);
    // Without stsz no summary is made, but the trak keeps its entry in trackIds. The arrays then
    // differ in length: track 1 is at index 1 in trackIds and at index 0 in tracks.
    broken.hasStsz = false;
    auto file = Read(Movie(MovieOf({broken, TrackOf(1)})));
    EXPECT_EQ(file->status, kStatusTrackFailed);
    ASSERT_EQ(file->trackIds.count, 2u);
    ASSERT_EQ(file->tracks.count, 1u);
    EXPECT_EQ(file->tracks[0]->trackId, 1u);
    file->CloseStream();
}

TEST_F(FileObject, TrackPathUsesThePositionAmongTheTraks) {
    // The IDs 5, 9 and 3 sit at trak indexes 0, 1 and 2. The hint track counts too, so ID 3
    // becomes trak[2]; an index that skipped hints would address the wrong trak.
    auto file = Read(Movie(MovieOf({TrackOf(5, "hint"), TrackOf(9), TrackOf(3)})));
    ASSERT_EQ(file->status, 0);
    EXPECT_STREQ(file->TrackPath(3, "mdia.mdhd.duration"), "moov.trak[2].mdia.mdhd.duration");
    // With a null or empty property the path ends at the trak, without a trailing dot.
    EXPECT_STREQ(file->TrackPath(9, nullptr), "moov.trak[1]");
    EXPECT_STREQ(file->TrackPath(9, ""), "moov.trak[1]");
    EXPECT_EQ(file->GetTrackInteger(3, "mdia.mdhd.timeScale"), 44100u);
    // Absent properties and non-integers give 0.
    EXPECT_EQ(file->GetTrackInteger(3, "mdia.mdhd.nothing"), 0u);
    EXPECT_EQ(file->GetTrackInteger(3, "mdia.hdlr.handlerType"), 0u);
    // An unknown track raises, while an unknown property of a known track quietly gives 0. A
    // caller cannot tell that 0 from a stored 0.
    EXPECT_TRUE(RaisesEmpty([&] { file->GetTrackInteger(4, "mdia.mdhd.timeScale"); }));
    EXPECT_EQ(file->status, kStatusNoSuchTrack);
    file->CloseStream();
}

TEST_F(FileObject, TrackPathBuffersBelongToTheirFileObjects) {
    auto one = Read(Movie(MovieOf({TrackOf(1)})));
    auto two = Read(Movie(MovieOf({TrackOf(2, "vide"), TrackOf(1)})));
    const char* a = one->TrackPath(1, "x");
    const char* b = two->TrackPath(1, "x");
    // Both strings are compared only after the second call. With one buffer shared between
    // objects, the first pointer would by now read moov.trak[1].x.
    EXPECT_STREQ(a, "moov.trak[0].x");
    EXPECT_STREQ(b, "moov.trak[1].x");
    one->CloseStream();
    two->CloseStream();
}

TEST_F(FileObject, SampleEntryTypeNeedsExactlyOneEntry) {
    TrackLayout two = TrackOf(2);
    two.sampleEntries = {Mp4aEntry(), OpaqueEntry("avc1")};
    TrackLayout none = TrackOf(3);
    none.sampleEntries = {};
    TrackLayout video = TrackOf(4, "vide");
    video.sampleEntries = {OpaqueEntry("avc1")};
    auto file = Read(Movie(MovieOf({TrackOf(1), two, none, video})));
    ASSERT_EQ(file->status, 0);
    ASSERT_NE(file->GetSampleEntryType(1), nullptr);
    // The type is read with an explicit length of 4, so nothing here depends on a terminator after
    // it.
    EXPECT_EQ(std::string(file->GetSampleEntryType(1), 4), "mp4a");
    // Two entries give no single answer and none gives no answer at all; both come back as null,
    // not as an error.
    EXPECT_EQ(file->GetSampleEntryType(2), nullptr);
    EXPECT_EQ(file->GetSampleEntryType(3), nullptr);
    ASSERT_NE(file->GetSampleEntryType(4), nullptr);
    EXPECT_EQ(std::string(file->GetSampleEntryType(4), 4), "avc1");
    file->CloseStream();
}

// ------------------------------------------------------------ movie header

TEST_F(FileObject, MovieHeaderFieldsAreFoundOrStatus4) {
    auto good = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_TRUE(good->CheckMovieHeader());
    EXPECT_EQ(good->movieTimeScale->GetValue(0), 1000u);
    // 2000 units at a time scale of 1000 per second make a movie of two seconds.
    EXPECT_EQ(good->movieDuration->GetValue(0), 2000u);
    ASSERT_NE(good->movieModificationTime, nullptr);
    good->CloseStream();

    MovieLayout noHeader = MovieOf({TrackOf(1)});
    noHeader.hasMvhd = false;
    auto bad = Read(Movie(noHeader));
    EXPECT_FALSE(bad->CheckMovieHeader());
    EXPECT_EQ(bad->status, kStatusNoModificationTime);
    bad->CloseStream();

    // A cut-off mvhd is kept raw: none of its fields answers.
    MovieLayout cut = MovieOf({TrackOf(1)});
    // The regular header is switched off so that the cut one added below is the only mvhd in the
    // movie.
    cut.hasMvhd = false;
    // These twelve bytes cover version and flags, creation time and modification time, and stop
    // before the time scale. The modification time is not answered even though its bytes are
    // present, because the atom is not parsed in part.
    cut.moovExtra = {Atom("mvhd", Cat({FullHeader(0, 0), U32(0), U32(0)}))};
    auto raw = Read(Movie(cut));
    EXPECT_FALSE(raw->CheckMovieHeader());
    EXPECT_EQ(raw->status, kStatusNoModificationTime);
    raw->CloseStream();
}

// ------------------------------------------------------------ path interface

TEST_F(FileObject, SettersRefuseModeRWithStatus16AndChangeNothing) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    uint8_t data[2] = {1, 2};
    struct Case {
        const char* name;
        std::function<void()> set;
    } cases[] = {
        {"integer", [&] { file->SetIntegerProperty("moov.mvhd.timeScale", 5); }},
        {"string", [&] { file->SetStringProperty("moov.trak.mdia.hdlr.name", "x"); }},
        {"bytes", [&] { file->SetBytesProperty("moov.trak.mdia.mdhd.reserved", data, 2); }},
    };
    for (const Case& c : cases) {
        // Reset for each case, or the status left by the previous setter would satisfy the check.
        file->status = 0;
        EXPECT_TRUE(RaisesEmpty(c.set)) << c.name;
        EXPECT_EQ(file->status, kStatusReadOnlyMode) << c.name;
    }
    EXPECT_EQ(file->GetTrackInteger(1, "mdia.mdhd.timeScale"), 44100u);
    EXPECT_STREQ(file->GetStringProperty("moov.trak.mdia.hdlr.name"), "Handler");
    file->CloseStream();
}

TEST_F(FileObject, SettersInModeWChangeOnlyMatchingKinds) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    // The setters go by this field, so changing it is enough to let them through, although the
    // file came from OpenRead.
    file->mode = 'w';
    file->SetIntegerProperty("moov.mvhd.timeScale", 600);
    // movieTimeScale refers to the property in the tree, so it shows the value just set, and the
    // later check can read through it again.
    ASSERT_TRUE(file->CheckMovieHeader());
    EXPECT_EQ(file->movieTimeScale->GetValue(0), 600u);
    // An integer setter on a text, a text setter on an integer: ignored.
    file->SetIntegerProperty("moov.trak.mdia.hdlr.name", 3);
    EXPECT_STREQ(file->GetStringProperty("moov.trak.mdia.hdlr.name"), "Handler");
    // Ignored means neither a change nor an error: a raise here would escape the test body.
    file->SetStringProperty("moov.mvhd.timeScale", "text");
    EXPECT_EQ(file->movieTimeScale->GetValue(0), 600u);
    file->SetStringProperty("moov.trak.mdia.hdlr.name", "Other");
    EXPECT_STREQ(file->GetStringProperty("moov.trak.mdia.hdlr.name"), "Other");
    // Absent paths are ignored too.
    file->SetIntegerProperty("moov.none.value", 1);
    file->mode = 'r';
    file->CloseStream();
}

TEST_F(FileObject, BytesPropertiesAreFoundCopiedAndSet) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    const char* info = "moov.trak.mdia.minf.stbl.stsd.mp4a.esds.decConfigDescr.decSpecificInfo.info";
    M4ABytesProperty* p = nullptr;
    // 77 is a value no lookup here would give, so the 0 expected afterwards proves that the index
    // was written.
    uint32_t index = 77;
    ASSERT_TRUE(file->FindBytesProperty(info, &p, &index));
    EXPECT_EQ(index, 0u);
    ASSERT_NE(p, nullptr);
    index = 77;
    // The path exists but names an integer, so a lookup for bytes fails. The index is set to 0
    // even then, so only the return value tells success from failure.
    EXPECT_FALSE(file->FindBytesProperty("moov.mvhd.timeScale", &p, &index));
    EXPECT_EQ(index, 0u);

    // p still comes from the first lookup; this relies on the failed one having left it alone.
    ASSERT_EQ(p->GetValueSize(0), 2u);
    EXPECT_EQ(p->GetValueReference(0)[0], 0x12);

    file->mode = 'w';
    uint8_t next[3] = {0x13, 0x90, 0x01};
    file->SetBytesProperty(info, next, 3);
    // The property object stays the same while its value grows from two bytes to three, so p
    // remains usable.
    EXPECT_EQ(p->GetValueSize(0), 3u);
    // The object type is the top five bits of the first byte: 0x13 is 00010 011 in binary, which
    // gives 2.
    EXPECT_EQ(file->GetAacObjectType(1), 2);
    file->mode = 'r';
    file->CloseStream();
}

// ------------------------------------------------------------ atoms by path

TEST_F(FileObject, FindAtomOfNothingIsTheRoot) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    M4AAtom* root = static_cast<M4AAtom*>(file->rootAtom);
    EXPECT_EQ(file->FindAtom(nullptr), root);
    EXPECT_EQ(file->FindAtom(""), root);
    // The only trak has index 0; an index past the last match gives null and does not raise.
    EXPECT_EQ(file->FindAtom("moov.trak[1]"), nullptr);
    EXPECT_NE(file->FindAtom("MOOV.TRAK[0].MDIA"), nullptr);
    // A null path means the root, but a null parent does not: nothing is added and null comes
    // back.
    EXPECT_EQ(file->InsertAtom(nullptr, "free", 0), nullptr);
    EXPECT_EQ(file->AddAtomPath(nullptr, "udta"), nullptr);
    EXPECT_EQ(file->AddAtomPathUnder("nothing", "udta"), nullptr);
    file->CloseStream();
}

TEST_F(FileObject, AddAtomPathCreatesWhatIsMissingAndReusesWhatExists) {
    auto file = Read(Movie(MovieOf({TrackOf(1)})));
    ASSERT_EQ(file->status, 0);
    M4AAtom* moov = file->FindAtom("moov");
    uint32_t before = moov->ChildCount();
    // No "----" exists yet, so index 3 cannot be met and a single new atom is made. The index only
    // decides whether an existing atom is reused; it does not fill up the places before it.
    M4AAtom* item = file->AddAtomPathUnder("moov", "udta.meta.ilst.----[3]");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->IsType("----"));
    // Four atoms were created, but only udta is a direct child of moov.
    EXPECT_EQ(moov->ChildCount(), before + 1);
    M4AAtom* ilst = file->FindAtom("moov.udta.meta.ilst");
    ASSERT_NE(ilst, nullptr);
    EXPECT_EQ(item->GetParent(), ilst);
    EXPECT_EQ(ilst->ChildCount(), 1u);
    // New atoms belong to the file and got their defaults (meta: version).
    EXPECT_EQ(item->GetFile(), file.get());
    EXPECT_NE(file->FindAtom("moov.udta.meta"), nullptr);

    // With four "----" children the fourth is reused.
    file->AppendAtom(ilst, "----");
    file->AppendAtom(ilst, "----");
    file->AppendAtom(ilst, "----");
    ASSERT_EQ(ilst->ChildCount(), 4u);
    M4AAtom* fourth = ilst->Child(3);
    // Index 3 now names an existing child, so the same path that created an atom before returns
    // this one and the count stays at 4.
    EXPECT_EQ(file->AddAtomPathUnder("moov", "udta.meta.ilst.----[3]"), fourth);
    EXPECT_EQ(ilst->ChildCount(), 4u);
    // InsertAtom places at the index.
    M4AAtom* first = file->InsertAtom(ilst, "free", 0);
    EXPECT_EQ(ilst->Child(0), first);
    // An index beyond the children raises the array error and adds nothing.
    try {
        file->InsertAtom(ilst, "free", 99);
        ADD_FAILURE() << "no error";
    } catch (M4AError* e) {
        // The error is thrown as a pointer, which the language does not free, so each handler has
        // to release it.
        EXPECT_EQ(e->errorNumber, kErrorRange);
        M4AError::Release(e);
    }
    // Four "----" atoms and the one "free" inserted at the front; the refused insert left nothing
    // behind.
    EXPECT_EQ(ilst->ChildCount(), 5u);
    file->CloseStream();
}

// A meta too short for its version and flags is kept as raw bytes, and an
// unknown atom is read back as raw bytes: children added to either would be
// lost on saving, so adding them fails and adds nothing.
TEST_F(FileObject, NothingIsAddedIntoAtomsKeptAsRawBytes) {
    MovieLayout raw = MovieOf({TrackOf(1)});
    // The meta payload has two bytes where version and flags take four.
    raw.moovExtra = {Atom("udta", {Atom("meta", Hex("00 00"))}), Atom("xtra", Hex("01 02"))};
    auto file = Read(Movie(raw));
    ASSERT_EQ(file->status, 0);
    M4AAtom* meta = file->FindAtom("moov.udta.meta");
    M4AAtom* xtra = file->FindAtom("moov.xtra");
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(xtra, nullptr);
    ASSERT_TRUE(meta->IsKeptRaw());
    ASSERT_TRUE(xtra->IsUnknownType());
    struct Case {
        const char* what;
        std::function<void()> add;
    };
    // The lambdas capture by reference and run only in the loop below, while file, meta and xtra
    // are still alive.
    const Case cases[] = {
        {"path through the raw meta", [&] { file->AddAtomPathUnder("moov", "udta.meta.ilst"); }},
        {"append to the raw meta", [&] { file->AppendAtom(meta, "ilst"); }},
        {"insert into the generic atom", [&] { file->InsertAtom(xtra, "free", 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.add();
            ADD_FAILURE() << "no error";
        } catch (M4AError* e) {
            M4AError::Release(e);
        }
        // Both atoms are checked after each case, so a call that raised only after attaching a
        // child would be caught too.
        EXPECT_EQ(meta->ChildCount(), 0u);
        EXPECT_EQ(xtra->ChildCount(), 0u);
    }
    // A known atom read whole still takes children.
    EXPECT_NE(file->AddAtomPathUnder("moov", "udta.cprt"), nullptr);
    file->CloseStream();
}

TEST_F(FileObject, CloseInModeRClosesOnly) {
    Bytes bytes = Movie(MovieOf({TrackOf(1)}));
    std::string path = dir.Write("c.m4a", bytes);
    auto file = OpenRead(path);
    ASSERT_EQ(file->status, 0);
    // This is the full Close, not the CloseStream used by the other tests. In mode 'r' it must let
    // go of the stream without saving, which the byte comparison with the original confirms.
    file->Close();
    EXPECT_EQ(file->stream, nullptr);
    EXPECT_EQ(ReadFile(path), bytes);
}

}  // namespace
}  // namespace test
}  // namespace velmor
