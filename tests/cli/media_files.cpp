/*
 * Gives the command-line tests real AAC files and independent readings of them. Fixtures and most
 * readings go through shell scripts run in the test's folder, with file names passed through
 * Quote, and failures come back as return values, not as test assertions. ReadMutagenTags runs an
 * embedded Python script and parses the JSON it prints, while MoovAndMdat needs no tool and walks
 * bytes already in memory.
 */
#include "cli/media_files.h"

#if defined(VELMOR_CLI_PATH)

#include "cli/cli_runner.h"

namespace velmor_cli_test {

using velmor_interop::Quote;
using velmor_interop::RunShell;
using velmor_interop::ToolDir;

namespace {

// Every value is printed as a list of strings, single values included, so the C++ side only has to
// copy text. Booleans become "1" or "0". An exception while reading still prints JSON and exits
// with 0; a failed import exits with an error instead.
const char kMutagenJson[] = R"PY(
import sys, json
import mutagen.mp4 as mp4
out = {}
try:
    f = mp4.MP4(sys.argv[1])
    for k, v in (f.tags or {}).items():
        vals = []
        for x in (v if isinstance(v, list) else [v]):
            if isinstance(x, mp4.MP4Cover):
                vals.append('cover:%d:%s' % (int(x.imageformat), bytes(x).hex()))
            elif isinstance(x, mp4.MP4FreeForm):
                vals.append('free:' + bytes(x).hex())
            elif isinstance(x, tuple):
                vals.append('%d/%d' % x)
            elif isinstance(x, bool):
                vals.append(str(int(x)))
            else:
                vals.append(str(x))
        out[k] = vals
except Exception as e:
    out = {'error': [type(e).__name__]}
print(json.dumps(out))
)PY";

}  // namespace

bool MakeAudioFiles(const ToolDir& dir, const std::vector<std::string>& names, bool fastStart,
                    std::string* why) {
    std::string script;
    // Each command ends in "|| exit 1", since the shell would otherwise report only the last
    // file's result. The -y lets a test make the same file again over a changed one.
    for (const std::string& n : names)
        script += "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                  "sine=frequency=440:duration=1 -c:a aac " +
                  std::string(fastStart ? "-movflags +faststart " : "") + "-y " +
                  Quote(dir.Unix(n)) + " || exit 1\n";
    std::string err;
    int rc = RunShell(dir, script, nullptr, &err);
    if (rc != 0 && why) *why = "ffmpeg: exit " + std::to_string(rc) + ": " + err;
    return rc == 0;
}

MutagenTags ReadMutagenTags(const ToolDir& dir, const std::string& name) {
    MutagenTags tags;
    std::string out, err;
    std::string script = "/usr/bin/python3 -c " + Quote(kMutagenJson) + " " + Quote(dir.Unix(name));
    if (RunShell(dir, script, &out, &err) != 0) {
        // The same "error" key as in the script's own failures, so callers have one place to look.
        tags["error"] = {"python: " + err};
        return tags;
    }
    Json j;
    std::string error;
    if (!ParseJson(out, &j, &error)) {
        tags["error"] = {"json: " + error};
        return tags;
    }
    for (const auto& m : j.members) {
        // Creates the key even when its list is empty, so count() still finds the tag.
        std::vector<std::string>& values = tags[m.first];
        for (const Json& v : m.second.items) values.push_back(v.text);
    }
    return tags;
}

std::string AudioPackets(const ToolDir& dir, const std::string& name) {
    std::string out;
    int rc = RunShell(dir,
                      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i " +
                          Quote(dir.Unix(name)) + " -map 0:a -c copy -f framemd5 -",
                      &out);
    // Two failed runs would compare equal, so a caller should first check that its reference is
    // not empty.
    return rc == 0 ? out : std::string();
}

bool ProbesAsAac(const ToolDir& dir, const std::string& name) {
    std::string out;
    int rc = RunShell(dir,
                      "/usr/bin/ffprobe -v error -select_streams a -show_entries stream=codec_name "
                      "-of csv=p=0 " +
                          Quote(dir.Unix(name)),
                      &out);
    // A second audio stream would print another line and fail this exact match.
    return rc == 0 && out == "aac\n";
}

void MoovAndMdat(const velmor_interop::Bytes& f, long long* moov, long long* mdat) {
    *moov = *mdat = -1;
    unsigned long long at = 0;
    // A size of 28 at offset 0 puts the next header at 28; fewer than 8 remaining bytes end the
    // walk.
    while (at + 8 <= f.size()) {
        unsigned long long size = (unsigned long long)f[at] << 24 | (unsigned long long)f[at + 1] << 16 |
                                  (unsigned long long)f[at + 2] << 8 | f[at + 3];
        std::string type(f.begin() + long(at + 4), f.begin() + long(at + 8));
        // Size 1 means that the real size is in the 8 bytes after the type.
        if (size == 1 && at + 16 <= f.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | f[at + 8 + unsigned(i)];
        } else if (size == 0) {
            // Size 0 means that the atom runs to the end of the file.
            size = f.size() - at;
        }
        if (type == "moov" && *moov < 0) *moov = (long long)at;
        if (type == "mdat" && *mdat < 0) *mdat = (long long)at;
        // A size below the header's own 8 bytes cannot lead to a next atom; the offset above is
        // recorded even so.
        if (size < 8) break;
        at += size;
    }
}

}  // namespace velmor_cli_test

#endif
