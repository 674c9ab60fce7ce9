// A C++ host of velmor: prints the stream summary and the tags of an MPEG-4
// audio file, then sets its title and saves it.
//
// usage: tag_cpp FILE TITLE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "velmor.h"

namespace {

// Paths go to the library as UTF-16: this converts the UTF-8 (on Windows
// the ANSI, which for ASCII is the same) of the command line.
std::basic_string<velmor_char_t> Utf16(const std::string& s) {
    std::basic_string<velmor_char_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned long cp = more ? c & (0x3F >> more) : c;
        for (++i; more > 0 && i < s.size(); --more, ++i)
            cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (cp >= 0x10000) {
            out += static_cast<velmor_char_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<velmor_char_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<velmor_char_t>(cp);
        }
    }
    return out;
}

// A text the library hands out, taken into a std::string and given back to
// the process heap it came from.
std::string Take(char* text) {
    std::string s = text ? text : "";
#if defined(_WIN32)
    if (text) HeapFree(GetProcessHeap(), 0, text);
#else
    std::free(text);
#endif
    return s;
}

predefined_meta_t Meta(void* handle, unsigned code) {
    predefined_meta_t meta;
    std::memset(&meta, 0, sizeof meta);
    meta.handle = handle;
    meta.type = static_cast<uint8_t>(code);
    return meta;
}

// An open handle, closed (and, for one from WriteM4A, saved) once.
class Handle {
public:
    Handle(const std::basic_string<velmor_char_t>& path, bool forSaving) {
        std::memset(&info_, 0, sizeof info_);
        info_.path = path.c_str();
        open_ = forSaving ? WriteM4A(&info_) : ReadM4A(&info_);
    }
    ~Handle() {
        if (open_) CloseM4A(info_.handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool open() const { return open_; }
    const velmor_info_t& info() const { return info_; }
    void* get() const { return info_.handle; }
    // Saves a handle from WriteM4A; after this the handle is gone.
    bool Close() {
        open_ = false;
        return CloseM4A(info_.handle);
    }

private:
    velmor_info_t info_;
    bool open_ = false;
};

void PrintTags(void* handle) {
    const char* const labels[] = {"title:", "artist:", "album:"};
    for (unsigned code = 13; code <= 15; ++code) {
        predefined_meta_t meta = Meta(handle, code);
        if (GetPredefinedMeta(&meta) && meta.text)
            std::printf("%-9s %s\n", labels[code - 13], Take(meta.text).c_str());
    }
    predefined_meta_t track = Meta(handle, 0);  // trkn
    if (GetPredefinedMeta(&track) && track.value)
        std::printf("%-9s %u/%u\n", "track:", track.value, track.total);
    predefined_meta_t genre = Meta(handle, 12);  // a gnre number, or a text
    if (GetPredefinedMeta(&genre)) {
        if (genre.text)
            std::printf("%-9s %s\n", "genre:", Take(genre.text).c_str());
        else if (genre.length)
            std::printf("%-9s gnre %u\n", "genre:", static_cast<unsigned>(genre.length));
    }
    uint16_t pictures = 0;
    if (GetCoverArtCount(handle, &pictures)) {
        for (uint16_t i = 0; i < pictures; ++i) {
            custom_meta_t picture;
            std::memset(&picture, 0, sizeof picture);
            picture.itemName = "cover";
            picture.index = i;
            if (GetCustom(handle, &picture) && picture.lengthRef)
                std::printf("%-9s %u: %lu bytes\n", "picture:", i + 1u,
                            static_cast<unsigned long>(*picture.lengthRef));
        }
    }
    std::printf("%-9s %s\n", "MOOD:", CustomHasData(handle, "MOOD") ? "a freeform item" : "none");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE TITLE\n", argv[0]);
        return 2;
    }
    const std::basic_string<velmor_char_t> path = Utf16(argv[1]);
    std::printf("library:  %.1f\n", M4AQueryDLLVersion());
    {
        Handle file(path, false);
        if (!file.open()) {
            std::fprintf(stderr, "%s: cannot read (status %u)\n", argv[1], file.info().channels);
            return 1;
        }
        const velmor_info_t& i = file.info();
        std::printf("%-9s %.0f s, %lu kbit/s, %lu Hz, %u channels, sample count %lu\n",
                    "audio:", i.duration, static_cast<unsigned long>(i.bitrate),
                    static_cast<unsigned long>(i.sampleRate), i.channels,
                    static_cast<unsigned long>(i.sampleCount));
        PrintTags(file.get());
    }
    Handle file(path, true);
    if (!file.open()) {
        std::fprintf(stderr, "%s: cannot open for saving (status %u)\n", argv[1],
                     file.info().channels);
        return 1;
    }
    predefined_meta_t title = Meta(file.get(), 13);  // the title, ©nam
    title.text = argv[2];
    if (!SetPredefinedMeta(&title)) {
        std::fprintf(stderr, "%s: the title was refused\n", argv[1]);
        return 1;
    }
    if (!file.Close()) {
        std::fprintf(stderr, "%s: not saved\n", argv[1]);
        return 1;
    }
    std::printf("saved with the title \"%s\"\n", argv[2]);
    return 0;
}
