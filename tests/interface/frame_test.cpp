// The export frames, run with a stand-in file object that counts how it is
// closed and destroyed.
#include "interface/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "foundation/error.h"

namespace velmor {
namespace {

// The counters are static so that a test can still read them after the frame has deleted the
// object. Construction and destruction move live up and down, so 0 means nothing leaked and 1
// means one object was handed out.
struct FakeFile {
    static int live;
    static int closed;
    static bool closeThrows;
    uint16_t status = 0xFFFF;  // the frame must set it to 0 itself
    FakeFile() { ++live; }
    ~FakeFile() { --live; }
    // The call is counted before the throw, so a close that fails still shows up as one close.
    void CloseStream() {
        ++closed;
        if (closeThrows) ThrowEmpty();
    }
};
int FakeFile::live = 0;
int FakeFile::closed = 0;
bool FakeFile::closeThrows = false;

class Frame : public ::testing::Test {
protected:
    // Statics outlive a test, so each test starts from zero. The table tests also call this by
    // hand for every row, because the expected counts are per row.
    void SetUp() override {
        FakeFile::live = 0;
        FakeFile::closed = 0;
        FakeFile::closeThrows = false;
    }
};

// How the work passed to a frame leaves it: by returning its outcome or by one of three kinds of
// exception.
enum class Ending { kReturn, kThrowError, kThrowBadAlloc, kThrowOther };

TEST_F(Frame, OpeningFrameReportsToTheRecord) {
    struct Case {
        const char* name;
        OpeningKind kind;
        Ending ending;
        // Rows that throw never reach this value. They carry kHandle, and the false result
        // expected of them comes from the exception alone.
        Opened outcome;     // when the work returns
        uint16_t status;    // recorded by the work
        bool result;
        bool handleKept;
        uint16_t channels;  // 0xABCD: left as it was
        // Opened for a file object of the C++ interface: handed back, never
        // a live handle that an export would take.
        bool owned = false;
    };
    // The rows fix how a status reaches the channels field. A failed read reports 7 or 12 but
    // leaves 0xABCD in place for 0 and 1; a read that throws turns status 0 into 21 and keeps 13.
    // A failed write copies its status even when it is 0. The check-only write returns true, yet
    // hands out no handle and reports its 1.
    const Case cases[] = {
        {"read handed out", OpeningKind::kRead, Ending::kReturn, Opened::kHandle, 0, true, true,
         0xABCD},
        {"read failed with 7", OpeningKind::kRead, Ending::kReturn, Opened::kFailed, 7, false,
         false, 7},
        {"read failed with 0 keeps the field", OpeningKind::kRead, Ending::kReturn,
         Opened::kFailed, 0, false, false, 0xABCD},
        {"read failed with 1 keeps the field", OpeningKind::kRead, Ending::kReturn,
         Opened::kFailed, 1, false, false, 0xABCD},
        {"read error without a code is 21", OpeningKind::kRead, Ending::kThrowError,
         Opened::kHandle, 0, false, false, 21},
        {"read error keeps its own code", OpeningKind::kRead, Ending::kThrowError,
         Opened::kHandle, 13, false, false, 13},
        {"read bad_alloc is 21", OpeningKind::kRead, Ending::kThrowBadAlloc, Opened::kHandle, 0,
         false, false, 21},
        {"read other exception is 21", OpeningKind::kRead, Ending::kThrowOther, Opened::kHandle,
         0, false, false, 21},
        {"write handed out", OpeningKind::kWrite, Ending::kReturn, Opened::kHandle, 0, true, true,
         0xABCD},
        {"write failed always reports", OpeningKind::kWrite, Ending::kReturn, Opened::kFailed, 0,
         false, false, 0},
        {"write failed with 12", OpeningKind::kWrite, Ending::kReturn, Opened::kFailed, 12,
         false, false, 12},
        {"write error reports 0, not 21", OpeningKind::kWrite, Ending::kThrowError,
         Opened::kHandle, 0, false, false, 0},
        {"write check only", OpeningKind::kWrite, Ending::kReturn, Opened::kDone, 1, true, false,
         1},
        {"owned read handed out", OpeningKind::kRead, Ending::kReturn, Opened::kHandle, 0, true,
         true, 0xABCD, true},
        {"owned write handed out", OpeningKind::kWrite, Ending::kReturn, Opened::kHandle, 0,
         true, true, 0xABCD, true},
        {"owned read failed with 12", OpeningKind::kRead, Ending::kReturn, Opened::kFailed, 12,
         false, false, 12, true},
        {"owned read error is 21", OpeningKind::kRead, Ending::kThrowError, Opened::kHandle, 0,
         false, false, 21, true},
    };
    for (const Case& c : cases) {
        SetUp();
        velmor_info_t info;
        std::memset(&info, 0, sizeof info);
        info.handle = &info;  // must become the handle or null
        info.channels = 0xABCD;
        // Keeps the address for the checks below. Where the handle is not kept, the object is
        // already destroyed by then, so the pointer is only looked up and never dereferenced.
        FakeFile* seen = nullptr;
        uint16_t statusOnEntry = 0xFFFF;
        Issue issue = c.owned ? Issue::kOwned : Issue::kHandle;
        bool result = OpeningFrame<FakeFile>(&info, c.kind, issue, [&](FakeFile* f) {
            seen = f;
            statusOnEntry = f->status;
            // Recorded before the switch, so that a row which throws can also carry a code, as the
            // read error with 13 does.
            f->status = c.status;
            switch (c.ending) {
                case Ending::kThrowError: ThrowEmpty();
                case Ending::kThrowBadAlloc: throw std::bad_alloc();
                case Ending::kThrowOther: throw std::runtime_error("x");
                case Ending::kReturn: break;
            }
            return c.outcome;
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(statusOnEntry, 0u) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
        // A kept handle passes ownership to the caller, so the object must be alive and not
        // closed, and the test has to release it itself.
        if (c.handleKept) {
            EXPECT_EQ(info.handle, seen) << c.name;
            EXPECT_EQ(StateOfHandle(seen), c.owned ? HandleState::kUnknown : HandleState::kLive)
                << c.name;
            EXPECT_EQ(FakeFile::live, 1) << c.name;
            EXPECT_EQ(FakeFile::closed, 0) << c.name;
            // Forgotten before the delete, so the address is not still registered as live if a
            // later row's object is allocated at the same place.
            ForgetHandle(seen);
            delete seen;
        } else {
            EXPECT_EQ(info.handle, nullptr) << c.name;
            EXPECT_EQ(StateOfHandle(seen), HandleState::kUnknown) << c.name;
            EXPECT_EQ(FakeFile::live, 0) << c.name;  // destroyed
            // Holds for the check-only write too: its result is true, but its object is closed
            // once and destroyed like that of a failure.
            EXPECT_EQ(FakeFile::closed, 1) << c.name;
        }
    }
}

TEST_F(Frame, OpeningFrameWithoutARecordDoesNothing) {
    bool ran = false;
    EXPECT_FALSE(OpeningFrame<FakeFile>(nullptr, OpeningKind::kRead, Issue::kHandle, [&](FakeFile*) {
        ran = true;
        return Opened::kHandle;
    }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(FakeFile::live, 0);
}

// Two failures in a row: the work reports 7, then CloseStream throws. The second must neither
// escape the frame nor skip the destruction.
TEST_F(Frame, AFailingCloseStillDestroysTheObject) {
    FakeFile::closeThrows = true;
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    EXPECT_FALSE(OpeningFrame<FakeFile>(&info, OpeningKind::kRead, Issue::kHandle, [](FakeFile* f) {
        f->status = 7;
        return Opened::kFailed;
    }));
    EXPECT_EQ(FakeFile::closed, 1);
    EXPECT_EQ(FakeFile::live, 0);
}

TEST_F(Frame, GuardedTurnsEveryExceptionIntoFalse) {
    struct Case {
        const char* name;
        std::function<bool()> work;
        bool result;
        // Tells a false that the work returned from a false that stands for an exception.
        bool caught;
    };
    // The throwing lambdas spell out bool because a body without a return statement would be
    // deduced as void and would not fit the function type. The null error and the int check that
    // neither a null pointer nor a foreign type gets through.
    const Case cases[] = {
        {"true", [] { return true; }, true, false},
        {"false", [] { return false; }, false, false},
        {"empty error", []() -> bool { ThrowEmpty(); }, false, true},
        {"formatted error", []() -> bool { ThrowFormatted(13, "p", "%s", "read-only"); }, false,
         true},
        {"range error", []() -> bool { ThrowRange("M4AArray::[]"); }, false, true},
        {"null error", []() -> bool { throw static_cast<M4AError*>(nullptr); }, false, true},
        {"bad_alloc", []() -> bool { throw std::bad_alloc(); }, false, true},
        {"an int", []() -> bool { throw 5; }, false, true},
    };
    for (const Case& c : cases) {
        bool caught = false;
        EXPECT_EQ(Guarded(c.work, &caught), c.result) << c.name;
        EXPECT_EQ(caught, c.caught) << c.name;
    }
}

TEST_F(Frame, HandleAndRecordFramesRunTheWorkOnlyForALiveHandle) {
    int runs = 0;
    auto work = [&] {
        ++runs;
        return true;
    };
    // Only the address serves as a handle; no file object stands behind it, since the work here
    // never touches one.
    int anything = 0;
    // (handle state before the calls, whether the work runs)
    struct Case {
        const char* name;
        void* handle;
        bool admit;
        bool discard;
        bool forget;
        // Also the expected result of both frames, since the work returns true whenever it runs.
        bool runs;
    } cases[] = {
        {"null", nullptr, false, false, false, false},
        {"never issued", &anything, false, false, false, false},
        {"live", &anything, true, false, false, true},
        {"discarded", &anything, true, true, false, false},
        {"released", &anything, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runs = 0;
        // The order matters: a handle is admitted first and only then discarded or forgotten,
        // which gives the last two rows a handle that was once live.
        if (c.admit) AdmitHandle(c.handle);
        if (c.discard) DiscardHandle(c.handle);
        if (c.forget) ForgetHandle(c.handle);
        predefined_meta_t meta;
        std::memset(&meta, 0, sizeof meta);
        meta.handle = c.handle;
        EXPECT_EQ(HandleFrame(c.handle, work), c.runs);
        EXPECT_EQ(RecordFrame(&meta, work), c.runs);
        // One run from each of the two frames, or none at all.
        EXPECT_EQ(runs, c.runs ? 2 : 0);
        if (c.runs) EXPECT_FALSE(HandleFrame(c.handle, []() -> bool { ThrowEmpty(); }));
        // The rows share one address, so its state must be cleared or it would carry over into the
        // next row.
        ForgetHandle(c.handle);
    }
    EXPECT_FALSE(RecordFrame(static_cast<predefined_meta_t*>(nullptr), work));
}

// This frame makes the file object itself and hands nothing out, so closed must be 1 and live 0
// whether the work returns or throws.
TEST_F(Frame, OwnFileFrameReleasesOnEveryPath) {
    struct Case {
        const char* name;
        std::function<bool(FakeFile*)> work;
        bool result;
    };
    const Case cases[] = {
        {"true", [](FakeFile* f) { return f->status == 0; }, true},
        {"false", [](FakeFile*) { return false; }, false},
        {"error", [](FakeFile*) -> bool { ThrowEmpty(); }, false},
        {"bad_alloc", [](FakeFile*) -> bool { throw std::bad_alloc(); }, false},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(OwnFileFrame<FakeFile>(c.work), c.result) << c.name;
        EXPECT_EQ(FakeFile::closed, 1) << c.name;
        EXPECT_EQ(FakeFile::live, 0) << c.name;
    }
}

}  // namespace
}  // namespace velmor
