// The status codes of the library, in one public place, and the error the
// C++ interface throws. A failed ReadM4A or WriteM4A reports these codes in
// the `channels` field of the host's record; Error::code() gives them. The
// library's internal codes are these numbers; a check at build time holds
// them equal.
#ifndef VELMOR_STATUS_H
#define VELMOR_STATUS_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmor {

enum class Status : uint16_t {
    Ok = 0,
    CheckOnly = 1,           // a check-only WriteM4A succeeded
    RootPresent = 2,
    RootNotCreated = 3,
    NoModificationTime = 4,  // the movie header lacks a modification time
    NoTimeScale = 5,         // ... a time scale
    NoDuration = 6,          // ... a duration
    OpenFailed = 7,          // missing, a directory, read-only for saving,
                             // locked by another save, or changed meanwhile
    TrackFailed = 8,         // a track summary failed
    NoSize = 9,              // the file size is not available
    FragmentsFollow = 10,    // saving would move the movie atom behind fragments
    SecondMovie = 11,        // a second movie atom
    NoMovie = 12,            // no movie atom
    NoSuchTrack = 13,        // no audio track is found by its own track ID
    ReplaceFailed = 15,      // optimizing could not put the new file in place
    ReadOnlyMode = 16,       // a change asked of a file opened for reading
    DescriptorOverrun = 18,  // a descriptor runs past its declared size
    ReadError = 21,          // any other error while reading or writing
    NoTrack = 22,            // no track
    MediaOutside = 23,       // chunks reach outside the atoms that hold media
    NotRewritable = 24,      // the file's structure cannot be rewritten faithfully
};

// What the code means, as the tool prints it after "status N: ", e.g.
// "the file has no movie atom"; for a number that is no code, "the file
// could not be read". Never null.
const char* StatusMessage(Status status);

// What every operation of the C++ interface throws when it fails: the status
// code and a message that says what failed (the file's path is not in it).
// Nothing else escapes the library except std::bad_alloc.
class Error : public std::runtime_error {
public:
    Error(Status code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    Status code() const noexcept { return code_; }

private:
    Status code_;
};

}  // namespace velmor

#endif
