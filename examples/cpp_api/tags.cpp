// Prints the stream summary and every item of an MPEG-4 audio file, and with
// --set TYPE TEXT stores a text item first (a dry run with --dry-run).
//   velmor_tags_example FILE [--set TYPE TEXT [--dry-run]]
#include <cstdio>
#include <cstring>
#include <string>

#include <velmor/velmor.hpp>

namespace {

// The four bytes of a type, the copyright sign shown as "(c)".
std::string Shown(const std::string& type) {
    std::string out;
    for (char c : type) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == 0xA9) out += "(c)";
        else if (u >= 0x20 && u < 0x7F) out += c;
        else out += '?';
    }
    return out;
}

void Print(const velmor::File& file) {
    velmor::Summary s = file.GetSummary();
    std::printf("codec %s, %u channels, %u Hz, %.3f s, %u kbit/s\n", s.codec.name.c_str(),
                s.channels, s.sampleRate, s.exactSeconds, s.bitrate);
    // Each item as the library holds it, one at a time: nothing is copied,
    // however many items or however large the pictures.
    file.VisitItems([](const velmor::ItemView& item) {
        std::string name = Shown(std::string(item.type));
        if (item.IsFreeform()) name += " " + std::string(item.mean) + ":" + std::string(item.name);
        if (!item.key.empty()) name = std::string(item.key);
        std::printf("%s:", name.c_str());
        for (const velmor::ValueView& v : item.values) {
            if (v.indicator == 1)
                std::printf(" \"%.*s\"", static_cast<int>(v.bytes.size()), v.bytes.data());
            else
                std::printf(" [type %u, %zu bytes]", v.indicator, v.bytes.size());
        }
        std::printf("\n");
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s FILE [--set TYPE TEXT [--dry-run]]\n", argv[0]);
        return 2;
    }
    try {
        if (argc >= 5 && std::strcmp(argv[2], "--set") == 0) {
            velmor::File file(argv[1], velmor::File::Mode::Save);
            file.SetText(argv[3], argv[4]);
            velmor::SaveOptions options;
            options.dryRun = argc == 6 && std::strcmp(argv[5], "--dry-run") == 0;
            velmor::SaveReport report = file.Save(options);
            std::printf("%zu change(s)%s\n", report.changes.size(),
                        report.written ? ", saved" : ", not written");
        }
        Print(velmor::File(argv[1]));
    } catch (const velmor::Error& e) {
        std::fprintf(stderr, "%s: %s (status %u)\n", argv[1], e.what(),
                     static_cast<unsigned>(e.code()));
        return 1;
    }
    return 0;
}
