// The tool's index of freeform names answers as the library's lookup does:
// the first name, in search order, that begins with the request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tags.h"

namespace velmor_cli {
namespace {

// The lookup as the library walks it, one name after the other.
int FirstBeginningWith(const std::vector<std::string>& names, const std::string& request) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].compare(0, request.size(), request) == 0) return int(i);
    return -1;
}

TEST(FreeformTargets, EveryRequestReachesTheFirstNameThatBeginsWithIt) {
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"MOOD"},
        {"MOODY", "MOOD", "MO", "MOOD", "ab", "a", "b\xC3\xA9", "B"},
        {"z", "y", "x", "xy", "xyz", "w"},
        {"iTunNORM", "iTunSMPB", "iTunes_CDDB_IDs", "iTun", "MusicBrainz Track Id"},
    };
    const std::vector<std::string> requests = {
        "MOOD", "MO", "M", "MOODY", "MOODYS", "x", "xy", "xyz", "xyzz", "a", "ab", "abc", "b",
        "B", "b\xC3", "iTun", "iTunN", "iTunes", "Music", "w", "y", "z", "zz", "\x7F", "",
    };
    for (const std::vector<std::string>& names : lists) {
        FreeformTargets targets(names);
        for (const std::string& r : requests)
            EXPECT_EQ(targets.Target(r), FirstBeginningWith(names, r))
                << "request \"" << r << "\" among " << names.size() << " names";
    }
}

}  // namespace
}  // namespace velmor_cli
