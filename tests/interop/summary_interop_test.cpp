// The stream summary against ffprobe, on files that ffmpeg makes from its
// sine source: channels and sample rate exactly, duration and bit rates
// within the rounding of the record; and the decoder configuration of an
// ffmpeg file, which a tag-only save leaves byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {
namespace {

#define REQUIRE_FFMPEG()                                                                 \
    do {                                                                                 \
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";           \
    } while (0)

// A handle on a file opened through the library.
struct Handle {
    std::u16string path;
    velmor_info_t info;
    bool Open(const std::string& native, bool forSaving) {
        path = ToUtf16(native);
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        return forSaving ? Host().WriteM4A(&info) : Host().ReadM4A(&info);
    }
    void* h() const { return info.handle; }
};

// The bytes of the first atom of the type in the file (header included);
// empty when there is none.
Bytes FirstAtom(const Bytes& file, const char* type) {
    for (size_t i = 4; i + 4 <= file.size(); ++i) {
        if (std::memcmp(&file[i], type, 4) != 0) continue;
        uint32_t size = (uint32_t(file[i - 4]) << 24) | (uint32_t(file[i - 3]) << 16) |
                        (uint32_t(file[i - 2]) << 8) | file[i - 1];
        if (size < 8 || i - 4 + size > file.size()) continue;
        return Bytes(file.begin() + (i - 4), file.begin() + (i - 4 + size));
    }
    return Bytes();
}

// ------------------------------------------------------------ the save

// ffmpeg describes its AAC exactly (128035 bit/s on this 30-second file,
// rounded down) and takes its own figures for the peak and the buffer: a
// save that changed only the title once rewrote the average to 124001 from
// a count of whole seconds rounded up.
TEST(SummaryInterop, TitleOnlySaveKeepsTheDecoderConfigurationOfAnFfmpegFile) {
    REQUIRE_FFMPEG();
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string err;
    ASSERT_EQ(RunShell(dir,
                       "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                       "sine=frequency=440:duration=30 -ac 2 -c:a aac -b:a 128k -y a.m4a",
                       nullptr, &err),
              0)
        << err;
    Bytes before = FirstAtom(ReadAll(dir.Native("a.m4a")), "esds");
    ASSERT_FALSE(before.empty());

    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("a.m4a"), true)) << "WriteM4A status " << w.info.channels;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = w.h();
    m.type = 13;
    m.text = const_cast<char*>("A title");
    ASSERT_TRUE(Host().SetPredefinedMeta(&m));
    ASSERT_TRUE(Host().CloseM4A(w.h()));

    Bytes after = FirstAtom(ReadAll(dir.Native("a.m4a")), "esds");
    EXPECT_EQ(HexOf(std::string(after.begin(), after.end())),
              HexOf(std::string(before.begin(), before.end())));
    Handle r;
    ASSERT_TRUE(r.Open(dir.Native("a.m4a"), false)) << "ReadM4A status " << r.info.channels;
    EXPECT_EQ(r.info.bitrate, 128u);
    EXPECT_TRUE(Host().CloseM4A(r.h()));
}


// ------------------------------------------------------------ ffprobe

// A file for the comparison: its name, the encoder it needs, and the
// arguments that make it from a few seconds of sine.
struct Made {
    const char* name;
    const char* encoder;
    std::string arguments;
    bool video;  // the file has a video track before the audio
};

// What ffprobe says of the first audio stream.
struct Probe {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    double duration = -1;
    double bitrate = -1;  // bit/s, or -1 when ffprobe gives none
};

std::map<std::string, Probe> ProbeAll(const ToolDir& dir, const std::vector<std::string>& names,
                                      std::string* why) {
    std::string script;
    for (const std::string& n : names)
        script += "echo '== " + n + "'; /usr/bin/ffprobe -v error -select_streams a:0 "
                  "-show_entries stream=channels,sample_rate,bit_rate,duration "
                  "-of default=nw=1 " + Quote(dir.Unix(n)) + "; ";
    std::string out, err;
    std::map<std::string, Probe> probes;
    if (RunShell(dir, script, &out, &err) != 0) {
        *why = err;
        return probes;
    }
    std::istringstream lines(out);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "== ") == 0) {
            current = line.substr(3);
            probes[current] = Probe();
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || current.empty()) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (value == "N/A") continue;
        Probe& p = probes[current];
        if (key == "channels") p.channels = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        if (key == "sample_rate") p.sampleRate = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        if (key == "duration") p.duration = std::strtod(value.c_str(), nullptr);
        if (key == "bit_rate") p.bitrate = std::strtod(value.c_str(), nullptr);
    }
    return probes;
}

// The encoders of this ffmpeg, as it lists them.
std::string EncoderList(const ToolDir& dir) {
    std::string out;
    RunShell(dir, "/usr/bin/ffmpeg -hide_banner -encoders 2>/dev/null", &out);
    return out;
}

bool HasEncoder(const std::string& list, const std::string& encoder) {
    return list.find(" " + encoder + " ") != std::string::npos;
}

// The summary of each file made by ffmpeg agrees with ffprobe: channels and
// rate exactly; the duration, in whole seconds rounded down, within a second
// below ffprobe's; the bit rate, in kbit/s rounded to nearest, within 1.5%
// and 1 kbit/s of ffprobe's (which counts the stream's bytes over its
// duration as ffprobe takes it, edit list and priming included, or the
// codec's nominal rate).
TEST(SummaryInterop, AgreesWithFfprobe) {
    REQUIRE_FFMPEG();
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string sine = "-f lavfi -i sine=frequency=440:duration=3 ";
    const std::string video = "-f lavfi -i testsrc=duration=3:size=160x120:rate=10 ";
    std::vector<Made> files = {
        {"aac-mono-8000.m4a", "aac", sine + "-ac 1 -ar 8000 -c:a aac", false},
        {"aac-stereo-11025.m4a", "aac", sine + "-ac 2 -ar 11025 -c:a aac", false},
        {"aac-mono-22050.m4a", "aac", sine + "-ac 1 -ar 22050 -c:a aac", false},
        {"aac-stereo-44100.m4a", "aac", sine + "-ac 2 -ar 44100 -c:a aac", false},
        {"aac-51-48000.m4a", "aac", sine + "-ac 6 -ar 48000 -c:a aac", false},
        {"aac-stereo-88200.m4a", "aac", sine + "-ac 2 -ar 88200 -c:a aac", false},
        {"aac-51-96000.m4a", "aac", sine + "-ac 6 -ar 96000 -c:a aac", false},
        {"alac.m4a", "alac", sine + "-ac 2 -ar 44100 -c:a alac", false},
        {"alac-mono-96000.m4a", "alac", sine + "-ac 1 -ar 96000 -c:a alac", false},
        {"ac3.mp4", "ac3", sine + "-ac 6 -ar 48000 -c:a ac3", false},
        {"eac3.mp4", "eac3", sine + "-ac 2 -ar 44100 -c:a eac3", false},
        {"flac.mp4", "flac", sine + "-ac 2 -ar 96000 -c:a flac -strict -2", false},
        {"flac-mono.mp4", "flac", sine + "-ac 1 -ar 44100 -c:a flac -strict -2", false},
        {"opus.mp4", "libopus", sine + "-ac 2 -ar 48000 -c:a libopus", false},
        {"opus-mono.mp4", "libopus", sine + "-ac 1 -ar 48000 -c:a libopus", false},
        {"mp3.mp4", "libmp3lame", sine + "-ac 2 -ar 44100 -c:a libmp3lame", false},
        {"quicktime.mov", "aac", sine + "-ac 2 -ar 44100 -c:a aac", false},
        {"quicktime-mono.mov", "aac", sine + "-ac 1 -ar 22050 -c:a aac", false},
        {"video-aac.mp4", "mpeg4", video + sine + "-c:v mpeg4 -ac 2 -c:a aac", true},
        {"video-aac.mov", "mpeg4", video + sine + "-c:v mpeg4 -ac 2 -c:a aac", true},
        {"video-alac.mov", "mpeg4", video + sine + "-c:v mpeg4 -ac 2 -c:a alac", true},
        // QuickTime's PCM and ADPCM entries, of version 0, 1 (in24, in32,
        // fl32, fl64, ima4) and 2 (lpcm: rates above 65535 Hz), and MP3 in
        // MP4, whose entry says 2 channels whatever the frames say.
        {"mp3-mono.mp4", "libmp3lame", sine + "-ac 1 -ar 22050 -c:a libmp3lame", false},
        {"sowt.mov", "pcm_s16le", sine + "-ac 2 -c:a pcm_s16le", false},
        {"sowt-51.mov", "pcm_s16le", sine + "-ac 6 -ar 48000 -c:a pcm_s16le", false},
        {"twos-mono.mov", "pcm_s16be", sine + "-ac 1 -ar 8000 -c:a pcm_s16be", false},
        {"in24.mov", "pcm_s24be", sine + "-ac 2 -c:a pcm_s24be", false},
        {"in24-51.mov", "pcm_s24le", sine + "-ac 6 -ar 48000 -c:a pcm_s24le", false},
        {"in32.mov", "pcm_s32le", sine + "-ac 2 -c:a pcm_s32le", false},
        {"fl32-mono.mov", "pcm_f32be", sine + "-ac 1 -c:a pcm_f32be", false},
        {"fl64.mov", "pcm_f64le", sine + "-ac 2 -ar 22050 -c:a pcm_f64le", false},
        {"lpcm-96000.mov", "pcm_f32le", sine + "-ac 1 -ar 96000 -c:a pcm_f32le", false},
        {"lpcm-192000.mov", "pcm_s16le", sine + "-ac 2 -ar 192000 -c:a pcm_s16le", false},
        {"raw.mov", "pcm_u8", sine + "-ac 2 -c:a pcm_u8", false},
        {"alaw-mono.mov", "pcm_alaw", sine + "-ac 1 -ar 8000 -c:a pcm_alaw", false},
        {"ulaw.mov", "pcm_mulaw", sine + "-ac 2 -c:a pcm_mulaw", false},
        {"ima4.mov", "adpcm_ima_qt", sine + "-ac 2 -c:a adpcm_ima_qt", false},
        {"ima4-mono.mov", "adpcm_ima_qt", sine + "-ac 1 -ar 22050 -c:a adpcm_ima_qt", false},
        {"mp2.mov", "mp2", sine + "-ac 2 -ar 48000 -c:a mp2", false},
        {"adpcm-ms.mov", "adpcm_ms", sine + "-ac 2 -c:a adpcm_ms", false},
        {"fragmented.m4a", "aac",
         sine + "-ac 2 -c:a aac -movflags frag_keyframe+empty_moov", false},
    };
    // Encoders this ffmpeg lacks leave their files out.
    std::vector<Made> usable;
    std::vector<std::string> missing;
    const std::string encoders = EncoderList(dir);
    for (const Made& m : files) {
        if (HasEncoder(encoders, m.encoder) && (!m.video || HasEncoder(encoders, "aac")))
            usable.push_back(m);
        else
            missing.push_back(m.name);
    }
    // The files are made side by side.
    std::string script;
    for (const Made& m : usable)
        script += "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error " + m.arguments + " -y " +
                  Quote(dir.Unix(m.name)) + " || echo " + Quote(m.name) + " >&2 & ";
    script += "wait";
    std::string err;
    ASSERT_EQ(RunShell(dir, script, nullptr, &err), 0) << err;
    ASSERT_TRUE(err.empty()) << "ffmpeg failed on: " << err;

    std::vector<std::string> names;
    for (const Made& m : usable) names.push_back(m.name);
    std::string why;
    std::map<std::string, Probe> probes = ProbeAll(dir, names, &why);
    ASSERT_EQ(probes.size(), names.size()) << why;

    for (const Made& m : usable) {
        SCOPED_TRACE(m.name);
        const Probe& p = probes[m.name];
        ASSERT_GT(p.channels, 0u);
        Handle r;
        ASSERT_TRUE(r.Open(dir.Native(m.name), false)) << "ReadM4A status " << r.info.channels;
        EXPECT_EQ(r.info.channels, p.channels);
        EXPECT_EQ(r.info.sampleRate, p.sampleRate);
        EXPECT_EQ(r.info.trackCount, m.video ? 2 : 1);
        EXPECT_EQ(r.info.audioTrack, m.video ? 2 : 1);
        EXPECT_EQ(r.info.videoTrack, m.video ? 1 : 0);
        if (p.duration >= 0) {
            EXPECT_LE(r.info.duration, p.duration + 0.05) << p.duration;
            EXPECT_GT(r.info.duration, p.duration - 1.05) << p.duration;
        }
        if (p.bitrate > 0) {
            double kbits = p.bitrate / 1000;
            double slack = 1 + kbits * 0.015;
            EXPECT_NEAR(double(r.info.bitrate), kbits, slack) << p.bitrate;
        }
        EXPECT_TRUE(Host().CloseM4A(r.h()));

        // WriteM4A's record describes track 1: the audio of these files,
        // except the video files and the fragmented one, which is refused.
        if (m.video || std::string(m.name).find("fragmented") != std::string::npos) continue;
        Handle w;
        ASSERT_TRUE(w.Open(dir.Native(m.name), true)) << "WriteM4A status " << w.info.channels;
        EXPECT_EQ(w.info.channels, p.channels);
        EXPECT_EQ(w.info.bitrate, r.info.bitrate);
        EXPECT_EQ(w.info.duration, r.info.duration);
        EXPECT_TRUE(Host().CloseM4A(w.h()));
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string& n : missing) list += " " + n;
        std::printf("[ note     ] no encoder for:%s\n", list.c_str());
    }
}

}  // namespace
}  // namespace velmor_interop
