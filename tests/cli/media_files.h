// Real audio files for the tool's tests, made by ffmpeg in a temporary
// folder, and what the field's tools read back from them: mutagen's tags and
// ffmpeg's packets. Tests that use them skip when the tools are missing.
#ifndef VELMOR_TESTS_CLI_MEDIA_FILES_H
#define VELMOR_TESTS_CLI_MEDIA_FILES_H

#include <map>
#include <string>
#include <vector>

#include "interop/tool_runner.h"

namespace velmor_cli_test {

#define REQUIRE_FFMPEG_AND_MUTAGEN()                                                     \
    do {                                                                                 \
        if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available"; \
        if (!velmor_interop::HaveMutagen())                                              \
            GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";            \
    } while (0)

// Makes each named AAC file (one second of a tone) in the folder; with
// `fastStart` the movie atom comes first, otherwise it follows the media as
// ffmpeg writes it by default. False with ffmpeg's message in `why`.
bool MakeAudioFiles(const velmor_interop::ToolDir& dir, const std::vector<std::string>& names,
                    bool fastStart, std::string* why);

// The tags that mutagen reads from a file: key -> its values, each as text
// ("N/TOTAL" for pairs, "cover:FORMAT:HEX" for pictures, "free:HEX" for
// freeform values). {"error": [...]} when mutagen cannot read the file.
typedef std::map<std::string, std::vector<std::string>> MutagenTags;
MutagenTags ReadMutagenTags(const velmor_interop::ToolDir& dir, const std::string& name);

// The audio packets as `ffmpeg -map 0:a -c copy -f framemd5` lists them;
// empty when ffmpeg fails.
std::string AudioPackets(const velmor_interop::ToolDir& dir, const std::string& name);

// Whether ffprobe reads the file's audio as one AAC stream.
bool ProbesAsAac(const velmor_interop::ToolDir& dir, const std::string& name);

// The offsets of the top-level atoms "moov" and the first "mdat", read from
// the bytes; -1 when absent.
void MoovAndMdat(const velmor_interop::Bytes& file, long long* moov, long long* mdat);

}  // namespace velmor_cli_test

#endif
