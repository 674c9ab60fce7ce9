// The same operations as velmor_tool, done with TagLib's MP4 classes and
// timed the same way:
//   taglib_tool read FILE           open with audio properties, read them
//                                   and every item, pictures included
//   taglib_tool readmany FILE N     the same N times in one process after a
//                                   first untimed one: the median of N
//   taglib_tool title FILE TEXT     open, set the title, save
//   taglib_tool picture FILE IMAGE  open, append a picture to covr, save
//   taglib_tool batch DIR ALBUM     open, set the album, save, for every
//                                   file of DIR in turn
// Prints "seconds=S wchar=W write_bytes=B check=C" like velmor_tool.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/tbytevector.h>

#include "measure.h"

namespace {

using measure::IoCounters;
using measure::Now;
using measure::ReadIo;

// A file that cannot be opened gives the same empty vector as a file with no bytes, so a caller
// can only test for empty; main does that and exits with 2.
std::vector<char> Slurp(const char* path) {
    std::vector<char> bytes;
    FILE* f = std::fopen(path, "rb");
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    // The loop ends on a zero count, so a short last block is still appended, with just the n
    // bytes that were read.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// Sums something from the audio properties and from each item into one number, so the reads have a
// result that gets printed. `check` is written only on success; a file that TagLib finds invalid
// returns false and leaves it as it was.
bool ReadAll(const char* path, uint64_t* check) {
    TagLib::MP4::File file(path, true, TagLib::AudioProperties::Average);
    if (!file.isValid()) return false;
    uint64_t c = 0;
    if (const TagLib::MP4::Properties* p = file.audioProperties()) {
        c += uint64_t(p->lengthInMilliseconds()) + uint64_t(p->bitrate()) +
             uint64_t(p->sampleRate()) + uint64_t(p->channels()) +
             uint64_t(p->bitsPerSample()) + uint64_t(p->codec());
    }
    const TagLib::MP4::ItemMap& items = file.tag()->itemMap();
    for (TagLib::MP4::ItemMap::ConstIterator it = items.begin(); it != items.end(); ++it) {
        const TagLib::String& key = it->first;
        const TagLib::MP4::Item& item = it->second;
        if (key == "covr") {
            TagLib::MP4::CoverArtList pictures = item.toCoverArtList();
            for (TagLib::MP4::CoverArtList::ConstIterator p = pictures.begin();
                 p != pictures.end(); ++p) {
                TagLib::ByteVector data = p->data();
                c += data.size();
                // Adds the last byte of the picture as well as its size, so the data itself is
                // touched. The guard matters: with no data, size() - 1 would not be a valid index.
                if (!data.isEmpty()) c += uint8_t(data[data.size() - 1]);
            }
        } else if (key == "trkn" || key == "disk") {
            // These items hold a number and a total: track 3 of 12 adds 15 to the sum.
            TagLib::MP4::Item::IntPair pair = item.toIntPair();
            c += uint64_t(pair.first) + uint64_t(pair.second);
        } else {
            TagLib::StringList texts = item.toStringList();
            for (TagLib::StringList::ConstIterator t = texts.begin(); t != texts.end(); ++t)
                c += t->size();
            c += uint64_t(item.toInt());
        }
    }
    *check = c;
    return true;
}

// Opens without audio properties, since a save has no use for them. The file object ends with this
// function, so closing it falls inside the time that main measures.
bool SaveTitle(const char* path, const char* title, uint64_t* check) {
    TagLib::MP4::File file(path, false);
    if (!file.isValid()) return false;
    // The argument's bytes are declared as UTF-8; without that TagLib would take them as Latin-1
    // and garble titles beyond ASCII.
    file.tag()->setTitle(TagLib::String(title, TagLib::String::UTF8));
    *check = file.tag()->itemMap().size();
    return file.save();
}

bool AddPicture(const char* path, const std::vector<char>& image, uint64_t* check) {
    TagLib::MP4::File file(path, false);
    if (!file.isValid()) return false;
    TagLib::MP4::Tag* tag = file.tag();
    // setItem replaces the whole covr item, so the pictures already there are fetched first and
    // the new one goes after them: a file with two pictures is saved with three, and `check`
    // becomes 3.
    TagLib::MP4::CoverArtList pictures = tag->item("covr").toCoverArtList();
    pictures.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG,
                                          TagLib::ByteVector(image.data(),
                                                             static_cast<unsigned int>(image.size()))));
    tag->setItem("covr", pictures);
    *check = pictures.size();
    return file.save();
}

// Stops at the first file that fails, with the files before it already saved. A folder that is
// empty or cannot be opened yields no names and counts as a failure.
bool Batch(const char* folder, const char* album, uint64_t* check) {
    std::vector<std::string> names = measure::FolderFiles(folder);
    for (const std::string& n : names) {
        // Built anew in each turn, so one file is closed before the next is opened.
        TagLib::MP4::File file((std::string(folder) + "/" + n).c_str(), false);
        if (!file.isValid()) return false;
        file.tag()->setAlbum(TagLib::String(album, TagLib::String::UTF8));
        if (!file.save()) return false;
    }
    *check = names.size();
    return !names.empty();
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the operation fails and 0 when it succeeds.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s read|title|picture FILE [ARG]\n", argv[0]);
        return 2;
    }
    std::string op = argv[1];
    std::vector<char> image;
    if (op == "picture") {
        if (argc < 4) return 2;
        // Loaded before the clock and the counters start, so reading the image is not charged to
        // the operation.
        image = Slurp(argv[3]);
        if (image.empty()) return 2;
    }
    if ((op == "title" || op == "batch") && argc < 4) return 2;

    // Leaves before the single-run measurement below, because SteadyState times each run itself
    // and prints its own line.
    if (op == "readmany") {
        int runs = argc > 3 ? std::atoi(argv[3]) : 50;
        return measure::SteadyState("taglib", "readmany", argv[2], runs,
                                    [&](unsigned long long* c) {
                                        // ReadAll wants a uint64_t pointer, which may be a
                                        // different type from unsigned long long, so the value
                                        // passes through a local.
                                        uint64_t one = 0;
                                        bool ok = ReadAll(argv[2], &one);
                                        *c = one;
                                        return ok;
                                    });
    }

    uint64_t check = 0;
    // The counters are read before the clock starts, and Report stops the clock before reading
    // them again, so neither look at /proc/self/io is timed.
    IoCounters before = ReadIo();
    double start = Now();
    bool ok;
    if (op == "read") {
        ok = ReadAll(argv[2], &check);
    } else if (op == "title") {
        ok = SaveTitle(argv[2], argv[3], &check);
    } else if (op == "picture") {
        ok = AddPicture(argv[2], image, &check);
    } else if (op == "batch") {
        ok = Batch(argv[2], argv[3], &check);
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    return measure::Report("taglib", op.c_str(), argv[2], ok, start, before,
                           static_cast<unsigned long long>(check));
}
