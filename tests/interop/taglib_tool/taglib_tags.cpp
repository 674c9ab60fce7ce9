// A small program over TagLib's MP4 layer, one more tool of the field for the
// interop tests. Keys and values travel as hexadecimal bytes, so that no
// character set stands between the test and TagLib.
//
//   velmor_taglib_tool read FILE
//     one line per value: "<key hex> text <utf-8 hex>", "<key hex> number N",
//     "<key hex> pair A B", "<key hex> bytes <hex>", or
//     "<key hex> picture <format> <hex>" (format: TagLib's cover format, 13
//     JPEG, 14 PNG, 27 BMP, 12 GIF, 255 unknown); "error" when TagLib does
//     not read the file.
//   velmor_taglib_tool write FILE KEYHEX=KIND:VALUE...
//     sets each item and saves: text:<utf-8 hex>, int:N, uint:N, byte:N,
//     bool:N, pair:A,B, picture:<format>:<hex> (repeated keys add pictures or
//     values).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

namespace {

std::string Hex(const char* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }
std::string Hex(const TagLib::ByteVector& v) { return Hex(v.data(), v.size()); }

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Keys are Latin-1 in TagLib: one character per byte of the atom type.
std::string KeyBytes(const TagLib::String& key) { return key.to8Bit(false); }
TagLib::String KeyOf(const std::string& bytes) {
    return TagLib::String(bytes, TagLib::String::Latin1);
}

// How TagLib holds the value of each numeric key; every other key holds a
// list of texts, byte strings or pictures.
enum class Number { kNone, kPair, kBool, kInt, kUInt, kByte, kLongLong };

Number NumberKind(const std::string& key) {
    static const std::map<std::string, Number> kinds = {
        {"trkn", Number::kPair}, {"disk", Number::kPair}, {"cpil", Number::kBool},
        {"pgap", Number::kBool}, {"pcst", Number::kBool}, {"hdvd", Number::kBool},
        {"shwm", Number::kBool}, {"tmpo", Number::kInt},  {"tvsn", Number::kUInt},
        {"tves", Number::kUInt}, {"cnID", Number::kUInt}, {"sfID", Number::kUInt},
        {"atID", Number::kUInt}, {"geID", Number::kUInt}, {"cmID", Number::kUInt},
        {"plID", Number::kLongLong}, {"stik", Number::kByte}, {"rtng", Number::kByte},
        {"akID", Number::kByte},
    };
    auto it = kinds.find(key);
    return it == kinds.end() ? Number::kNone : it->second;
}

int Read(const char* path) {
    TagLib::MP4::File file(path);
    if (!file.isValid() || !file.tag()) {
        std::printf("error\n");
        return 1;
    }
    const TagLib::MP4::ItemMap& items = file.tag()->itemMap();
    for (auto it = items.begin(); it != items.end(); ++it) {
        std::string key = KeyBytes(it->first);
        std::string k = Hex(key);
        const TagLib::MP4::Item& item = it->second;
        switch (NumberKind(key)) {
            case Number::kPair:
                std::printf("%s pair %d %d\n", k.c_str(), item.toIntPair().first,
                            item.toIntPair().second);
                continue;
            case Number::kBool:
                std::printf("%s number %d\n", k.c_str(), item.toBool() ? 1 : 0);
                continue;
            case Number::kInt:
                std::printf("%s number %d\n", k.c_str(), item.toInt());
                continue;
            case Number::kUInt:
                std::printf("%s number %u\n", k.c_str(), item.toUInt());
                continue;
            case Number::kByte:
                std::printf("%s number %u\n", k.c_str(), unsigned(item.toByte()));
                continue;
            case Number::kLongLong:
                std::printf("%s number %lld\n", k.c_str(), item.toLongLong());
                continue;
            case Number::kNone:
                break;
        }
        for (const TagLib::MP4::CoverArt& art : item.toCoverArtList())
            std::printf("%s picture %d %s\n", k.c_str(), int(art.format()),
                        Hex(art.data()).c_str());
        for (const TagLib::String& text : item.toStringList())
            std::printf("%s text %s\n", k.c_str(), Hex(text.to8Bit(true)).c_str());
        for (const TagLib::ByteVector& bytes : item.toByteVectorList())
            std::printf("%s bytes %s\n", k.c_str(), Hex(bytes).c_str());
    }
    return 0;
}

int Write(const char* path, int count, char** items) {
    TagLib::MP4::File file(path);
    if (!file.isValid() || !file.tag()) {
        std::fprintf(stderr, "TagLib does not read %s\n", path);
        return 1;
    }
    std::map<std::string, TagLib::StringList> texts;
    std::map<std::string, TagLib::MP4::CoverArtList> pictures;
    for (int i = 0; i < count; ++i) {
        std::string item = items[i];
        size_t eq = item.find('=');
        size_t colon = item.find(':', eq);
        if (eq == std::string::npos || colon == std::string::npos) {
            std::fprintf(stderr, "bad item %s\n", items[i]);
            return 2;
        }
        std::string key = Unhex(item.substr(0, eq));
        std::string kind = item.substr(eq + 1, colon - eq - 1);
        std::string value = item.substr(colon + 1);
        TagLib::MP4::Tag* tag = file.tag();
        if (kind == "text") {
            texts[key].append(TagLib::String(Unhex(value), TagLib::String::UTF8));
        } else if (kind == "picture") {
            size_t at = value.find(':');
            int format = std::atoi(value.substr(0, at).c_str());
            std::string bytes = Unhex(value.substr(at + 1));
            pictures[key].append(TagLib::MP4::CoverArt(
                static_cast<TagLib::MP4::CoverArt::Format>(format),
                TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()))));
        } else if (kind == "int") {
            tag->setItem(KeyOf(key), TagLib::MP4::Item(std::atoi(value.c_str())));
        } else if (kind == "uint") {
            tag->setItem(KeyOf(key),
                         TagLib::MP4::Item(static_cast<unsigned int>(std::atoi(value.c_str()))));
        } else if (kind == "byte") {
            tag->setItem(KeyOf(key),
                         TagLib::MP4::Item(static_cast<unsigned char>(std::atoi(value.c_str()))));
        } else if (kind == "bool") {
            tag->setItem(KeyOf(key), TagLib::MP4::Item(std::atoi(value.c_str()) != 0));
        } else if (kind == "pair") {
            size_t comma = value.find(',');
            tag->setItem(KeyOf(key), TagLib::MP4::Item(std::atoi(value.substr(0, comma).c_str()),
                                                       std::atoi(value.substr(comma + 1).c_str())));
        } else {
            std::fprintf(stderr, "bad kind %s\n", kind.c_str());
            return 2;
        }
    }
    for (auto& t : texts) file.tag()->setItem(KeyOf(t.first), TagLib::MP4::Item(t.second));
    for (auto& p : pictures) file.tag()->setItem(KeyOf(p.first), TagLib::MP4::Item(p.second));
    return file.save() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return Read(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr, "usage: %s read FILE | write FILE KEYHEX=KIND:VALUE...\n", argv[0]);
    return 2;
}
