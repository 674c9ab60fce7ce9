// The status codes' messages, and the check that the public codes are the
// library's own numbers.
#include "io/byte_io.h"
#include "velmor/status.h"

namespace velmor {

// The public codes are the library's own numbers.
#define VELMOR_SAME_STATUS(name, code) \
    static_assert(static_cast<uint16_t>(Status::name) == code, #name " keeps its number")
// Each line expands to a static_assert, so a public code that drifts from its kStatus number stops
// the build, with a message such as "Ok keeps its number", and nothing is left to run. The list is
// kept by hand: a new Status value without a line here goes unchecked.
VELMOR_SAME_STATUS(Ok, kStatusNone);
VELMOR_SAME_STATUS(CheckOnly, kStatusCheckOnly);
VELMOR_SAME_STATUS(RootPresent, kStatusRootPresent);
VELMOR_SAME_STATUS(RootNotCreated, kStatusRootNotCreated);
VELMOR_SAME_STATUS(NoModificationTime, kStatusNoModificationTime);
VELMOR_SAME_STATUS(NoTimeScale, kStatusNoTimeScale);
VELMOR_SAME_STATUS(NoDuration, kStatusNoDuration);
VELMOR_SAME_STATUS(OpenFailed, kStatusOpenFailed);
VELMOR_SAME_STATUS(TrackFailed, kStatusTrackFailed);
VELMOR_SAME_STATUS(NoSize, kStatusNoSize);
VELMOR_SAME_STATUS(FragmentsFollow, kStatusFragmentsFollow);
VELMOR_SAME_STATUS(SecondMovie, kStatusSecondMovie);
VELMOR_SAME_STATUS(NoMovie, kStatusNoMovie);
VELMOR_SAME_STATUS(NoSuchTrack, kStatusNoSuchTrack);
VELMOR_SAME_STATUS(ReplaceFailed, kStatusReplaceFailed);
VELMOR_SAME_STATUS(ReadOnlyMode, kStatusReadOnlyMode);
VELMOR_SAME_STATUS(DescriptorOverrun, kStatusDescriptorOverrun);
VELMOR_SAME_STATUS(ReadError, kStatusReadError);
VELMOR_SAME_STATUS(NoTrack, kStatusNoTrack);
VELMOR_SAME_STATUS(MediaOutside, kStatusMediaOutside);
VELMOR_SAME_STATUS(NotRewritable, kStatusNotRewritable);
#undef VELMOR_SAME_STATUS

// The messages are string literals, so the pointer stays valid for the whole run and the caller
// must not free it. The switch has no default, which lets a compiler that warns about unhandled
// enumerators point out a code added without a message.
const char* StatusMessage(Status status) {
    switch (status) {
        case Status::Ok: return "no error";
        // Not a failure: a check-only WriteM4A succeeds with this status in its record, and a
        // failed ReadM4A passes on only codes above it.
        case Status::CheckOnly: return "only checked that the file opens for saving";
        case Status::RootPresent: return "root atom already present";
        case Status::RootNotCreated: return "root atom not created";
        case Status::NoModificationTime: return "the movie header lacks a modification time";
        case Status::NoTimeScale: return "the movie header lacks a time scale";
        case Status::NoDuration: return "the movie header lacks a duration";
        // ReadAtomTree throws this code with the same words written out again, so a change of
        // wording belongs in both places.
        case Status::OpenFailed: return "the file could not be opened";
        case Status::TrackFailed: return "a track summary could not be built";
        case Status::NoSize: return "the file size is not available";
        case Status::FragmentsFollow: return "the fragments hold positions a save cannot move";
        case Status::SecondMovie: return "the file has a second movie atom";
        case Status::NoMovie: return "the file has no movie atom";
        case Status::NoSuchTrack: return "no track with the expected ID";
        case Status::ReplaceFailed: return "replacing the source file failed";
        case Status::ReadOnlyMode: return "the file is open for reading only";
        case Status::DescriptorOverrun: return "a descriptor runs past its declared size";
        // Also the code the opening frame gives a ReadM4A that threw before recording a status of
        // its own.
        case Status::ReadError: return "a fault found while reading the file";
        case Status::NoTrack: return "the file has no track (not an MPEG-4 audio file?)";
        case Status::MediaOutside: return "the media reaches outside its media atoms";
        case Status::NotRewritable: return "the file's structure cannot be rewritten faithfully";
    }
    // Reached only by a value that matches no enumerator, such as a number cast to Status; the
    // result is therefore never null.
    return "the file could not be read";
}

}  // namespace velmor
