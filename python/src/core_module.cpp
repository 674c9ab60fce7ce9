// velmor._core: the C++ interface of velmor (include/velmor/) for Python. It
// hands the items, summary and tracks over as plain tuples and dicts; the
// package velmor (python/velmor/__init__.py) shapes them as mutagen's MP4
// does. The library works on a file without the interpreter's lock, so
// threads reading different files run in parallel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/atoms.h"
#include "velmor/file.h"
#include "velmor/status.h"

namespace py = pybind11;

namespace {

// velmor.Error, handed over by the package when it is imported.
py::object* g_errorClass = nullptr;

void SetErrorClass(py::object cls) {
    if (!g_errorClass) g_errorClass = new py::object();  // lives as long as the process
    *g_errorClass = std::move(cls);
}

// A path as the library takes it: str (file system encoding), bytes or a
// path-like object, as bytes.
std::string PathOf(const py::handle& path) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw py::error_already_set();
    py::bytes fs = py::reinterpret_steal<py::bytes>(converted);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(fs.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

py::bytes Bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// A new reference from the C API, or the pending Python error thrown.
py::object Own(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Appends to a list a new reference, which it takes.
void Append(PyObject* list, py::object value) {
    if (PyList_Append(list, value.ptr()) != 0) throw py::error_already_set();
}


py::tuple ItemTuple(const velmor::Item& item) {
    py::list values;
    for (const velmor::Value& v : item.values)
        values.append(py::make_tuple(v.indicator, Bytes(v.bytes)));
    return py::make_tuple(Bytes(item.type), Bytes(item.mean), Bytes(item.name), item.hasName,
                          Bytes(item.key), item.keyCode, values, item.damaged);
}

py::dict CodecDict(const velmor::Codec& c) {
    py::dict d;
    d["entry"] = Bytes(c.entry);
    d["object_type_id"] = c.objectTypeId;
    d["audio_object_type"] = c.audioObjectType;
    d["name"] = c.name;
    return d;
}

py::dict SummaryDict(const velmor::Summary& s) {
    py::dict d;
    d["track_count"] = s.trackCount;
    d["audio_track"] = s.audioTrack;
    d["video_track"] = s.videoTrack;
    d["video_codec"] = s.videoCodec;
    d["channels"] = s.channels;
    d["sample_rate"] = s.sampleRate;
    d["sample_count"] = s.sampleCount;
    d["bitrate"] = s.bitrate;
    d["max_bitrate"] = s.maxBitrate;
    d["file_size"] = s.fileSize;
    d["audio_object_type_id"] = s.audioObjectTypeId;
    d["aac_object_type"] = s.aacObjectType;
    d["time_scale"] = s.timeScale;
    d["exact_ticks"] = s.exactTicks;
    d["exact_seconds"] = s.exactSeconds;
    d["presented_seconds"] = s.presentedSeconds;
    d["whole_seconds"] = s.wholeSeconds;
    d["codec"] = CodecDict(s.codec);
    return d;
}

py::list TrackList(const std::vector<velmor::Track>& tracks) {
    py::list out;
    for (const velmor::Track& t : tracks) {
        py::dict d;
        d["position"] = t.position;
        d["id"] = t.id;
        d["handler"] = Bytes(t.handler);
        d["time_scale"] = t.timeScale;
        d["duration"] = t.duration;
        d["codec"] = CodecDict(t.codec);
        out.append(d);
    }
    return out;
}

py::list ItemList(const std::vector<velmor::Item>& items) {
    py::list out;
    for (const velmor::Item& i : items) out.append(ItemTuple(i));
    return out;
}

// An open file of the library: read once when opened; for saving it holds
// the file's save lock until saved or closed.
class Handle {
public:
    explicit Handle(std::unique_ptr<velmor::File> file)
        : file_(std::move(file)), use_(new std::mutex) {}

    bool IsOpen() const { return file_ && file_->IsOpen(); }

    // Called without the interpreter's lock, under `use_`: one thread at a
    // time works on the file.
    velmor::File& Live() {
        if (!IsOpen()) throw velmor::Error(velmor::Status::ReadError, "the file is closed");
        return *file_;
    }

    py::list Items() {
        std::vector<velmor::Item> items;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one(*use_);
            items = Live().Items();
        }
        return ItemList(items);
    }

    // Replaces the values of the item of this identity, or removes it when
    // `values` is empty.
    void SetItem(const std::string& type, const std::string& mean, const std::string& name,
                 const std::vector<std::pair<uint32_t, std::string>>& values) {
        velmor::Item item;
        item.type = type;
        item.mean = mean;
        item.name = name;
        item.hasName = item.IsFreeform();
        for (const auto& v : values) item.values.push_back({v.first, v.second});
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> one(*use_);
        Live().SetItem(item);
    }

    py::dict Save(bool dryRun, bool keepFastStart) {
        velmor::SaveOptions options;
        options.dryRun = dryRun;
        options.keepFastStart = keepFastStart;
        velmor::SaveReport report;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one(*use_);
            report = Live().Save(options);
        }
        py::list changes;
        for (const auto& c : report.changes) {
            const char* kind = c.kind == velmor::SaveReport::Change::Added     ? "added"
                               : c.kind == velmor::SaveReport::Change::Removed ? "removed"
                                                                               : "changed";
            changes.append(py::make_tuple(kind, ItemTuple(c.item)));
        }
        py::dict d;
        d["changes"] = changes;
        d["written"] = report.written;
        d["optimized"] = report.optimized;
        d["movie_after_media"] = report.movieAfterMedia;
        // A refused optimize leaves the change in the file: the save stands.
        d["optimize_refused"] = report.optimizeRefused;
        d["optimize_status"] = static_cast<int>(report.optimizeStatus);
        return d;
    }

    void Close() {
        if (!file_) return;
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> one(*use_);
        file_->Close();
    }

private:
    std::unique_ptr<velmor::File> file_;
    std::unique_ptr<std::mutex> use_;
};

// Opens the file and reads what the package shows of it in one go, without
// the interpreter's lock: (handle, items, summary, tracks).
py::tuple Open(const py::object& path, bool forSaving) {
    std::string native = PathOf(path);
    std::unique_ptr<velmor::File> file;
    std::vector<velmor::Item> items;
    velmor::Summary summary;
    std::vector<velmor::Track> tracks;
    {
        py::gil_scoped_release unlocked;
        file.reset(new velmor::File(native, forSaving ? velmor::File::Mode::Save
                                                      : velmor::File::Mode::Read));
        items = file->Items();
        summary = file->GetSummary();
        tracks = file->Tracks();
    }
    py::object handle = py::cast(Handle(std::move(file)));
    return py::make_tuple(handle, ItemList(items), SummaryDict(summary), TrackList(tracks));
}

void Optimize(const py::object& path, const py::object& buildPath) {
    std::string native = PathOf(path);
    velmor::OptimizeOptions options;
    if (!buildPath.is_none()) options.buildPath = PathOf(buildPath);
    py::gil_scoped_release unlocked;
    velmor::Optimize(native, options);
}

py::list AtomList(const std::vector<velmor::Atom>& atoms) {
    py::list out;
    for (const velmor::Atom& a : atoms) {
        py::dict d;
        d["type"] = Bytes(a.type);
        d["path"] = Bytes(a.path);
        d["offset"] = a.offset;
        d["size"] = a.size;
        d["kept_raw"] = a.keptRaw;
        d["trailing"] = a.trailing;
        d["children"] = AtomList(a.children);
        out.append(d);
    }
    return out;
}

// The top-level atoms with their children, as the library reads them.
py::list Tree(const py::object& path) {
    std::string native = PathOf(path);
    velmor::AtomTree tree;
    {
        py::gil_scoped_release unlocked;
        tree = velmor::ReadAtomTree(native);
    }
    return AtomList(tree.atoms);
}


// ------------------------------------------------ items as mutagen's MP4

// The classes of the package the values are made of: velmor.Cover,
// velmor.FreeForm, and the members of velmor.AtomDataType by number.
struct Classes {
    py::object cover, freeForm, dataTypes;
};
Classes* g_classes = nullptr;

void SetValueClasses(py::object cover, py::object freeForm, py::dict dataTypes) {
    if (!g_classes) g_classes = new Classes();  // lives as long as the process
    g_classes->cover = std::move(cover);
    g_classes->freeForm = std::move(freeForm);
    g_classes->dataTypes = std::move(dataTypes);
}

const Classes& ValueClasses() {
    if (!g_classes) throw std::runtime_error("velmor._core is used without the package velmor");
    return *g_classes;
}

py::object DataType(uint32_t indicator) {
    py::object n = Own(PyLong_FromUnsignedLong(indicator));
    PyObject* member = PyDict_GetItem(ValueClasses().dataTypes.ptr(), n.ptr());
    return member ? py::reinterpret_borrow<py::object>(member) : n;
}

// The genres of ID3v1 with Winamp's additions, numbered from 1 as "gnre"
// numbers them.
const char* const kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz",
    "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock",
    "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A Cappella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore Techno", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
    "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat",
    "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo",
    "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band",
    "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk",
    "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
    "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast",
    "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};
const size_t kGenreCount = sizeof(kGenres) / sizeof(kGenres[0]);

// The items whose values are numbers, with the width they are written in.
const struct {
    const char* type;
    unsigned width;
} kIntegerItems[] = {
    {"tmpo", 2}, {"\xA9mvc", 2}, {"\xA9mvi", 2}, {"akID", 1}, {"cnID", 4}, {"hdvd", 1},
    {"atID", 4}, {"rtng", 1}, {"sfID", 4}, {"stik", 1}, {"geID", 4}, {"plID", 8},
    {"tves", 4}, {"tvsn", 4}, {"cmID", 4}, {"shwm", 1},
};
// Items that are one flag, items of (number, total) pairs, and the text
// items whose values may also be of the implicit type (other items are text
// only when they say they are UTF-8).
const char* const kFlagItems[] = {"cpil", "pgap", "pcst"};
const char* const kPairItems[] = {"trkn", "disk"};
const char* const kImplicitTextItems[] = {
    "\xA9" "nam", "\xA9" "ART", "\xA9" "alb", "\xA9" "cmt", "\xA9" "day", "\xA9" "gen",
    "\xA9" "grp", "\xA9" "lyr", "\xA9" "too", "\xA9" "wrt", "aART", "catg", "cprt", "desc",
    "keyw", "soaa", "soal", "soar", "soco", "sonm", "sosn", "tvsh", "purl", "egid"};

// How an item's values are read, by its type: found in one lookup of the
// four bytes, built from the tables above.
enum class Kind { Text, ImplicitText, Pair, Integer, Flag, Cover, Genre };

uint32_t TypeCode(const char* t) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
           uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

Kind KindOf(const std::string& type) {
    static const std::unordered_map<uint32_t, Kind> kinds = [] {
        // Where a type were in two tables, the later kind here holds.
        std::unordered_map<uint32_t, Kind> k;
        for (const char* t : kImplicitTextItems) k[TypeCode(t)] = Kind::ImplicitText;
        k[TypeCode("gnre")] = Kind::Genre;
        k[TypeCode("covr")] = Kind::Cover;
        for (const char* t : kFlagItems) k[TypeCode(t)] = Kind::Flag;
        for (const auto& i : kIntegerItems) k[TypeCode(i.type)] = Kind::Integer;
        for (const char* t : kPairItems) k[TypeCode(t)] = Kind::Pair;
        return k;
    }();
    if (type.size() != 4) return Kind::Text;
    auto found = kinds.find(TypeCode(type.data()));
    return found == kinds.end() ? Kind::Text : found->second;
}

// The tables for the package, which writes values by them.
void ExportItemKinds(py::module_& m) {
    py::dict widths;
    for (const auto& i : kIntegerItems) widths[Bytes(i.type)] = i.width;
    py::list flags, pairs;
    for (const char* t : kFlagItems) flags.append(Bytes(t));
    for (const char* t : kPairItems) pairs.append(Bytes(t));
    m.attr("INTEGER_ITEMS") = widths;
    m.attr("FLAG_ITEMS") = py::module_::import("builtins").attr("frozenset")(flags);
    m.attr("PAIR_ITEMS") = py::module_::import("builtins").attr("frozenset")(pairs);
}

// An item whose values do not have the form its type asks for: left out of
// the mapping (and kept in the file).
struct Unreadable {};

py::str Latin1(const std::string& s) {
    PyObject* o = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

uint32_t Be(const std::string& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The key of the item and its value as mutagen's MP4 gives it; `single`
// tells a value that replaces an earlier one of the key (a flag) from a
// list that extends it. Made through the C API: it runs for every item read.
py::object ValueOf(const velmor::Item& item, bool* single) {
    const Kind kind = KindOf(item.type);
    *single = false;
    py::object list = Own(PyList_New(0));
    PyObject* out = list.ptr();
    if (item.IsFreeform()) {
        for (const velmor::Value& v : item.values)
            Append(out, ValueClasses().freeForm(Bytes(v.bytes), DataType(v.indicator)));
    } else if (kind == Kind::Pair) {
        for (const velmor::Value& v : item.values) {
            if (v.bytes.size() < 6) throw Unreadable();
            Append(out, Own(Py_BuildValue("(II)", Be(v.bytes, 2, 2), Be(v.bytes, 4, 2))));
        }
    } else if (kind == Kind::Integer) {
        for (const velmor::Value& v : item.values) {
            size_t n = v.bytes.size();
            if ((v.indicator != 0 && v.indicator != 21) || !(n == 3 || n == 1 || n == 2 ||
                                                             n == 4 || n == 8))
                throw Unreadable();
            int64_t number = 0;
            if (n == 3) number = Be(v.bytes, 0, 3);  // unsigned, as mutagen reads it
            else v.AsInteger(&number);
            Append(out, Own(PyLong_FromLongLong(number)));
        }
    } else if (kind == Kind::Flag) {
        if (item.values.empty()) throw Unreadable();
        bool flag = false;
        for (const velmor::Value& v : item.values) {
            if ((v.indicator != 0 && v.indicator != 21) || v.bytes.size() != 1) throw Unreadable();
            flag = v.bytes[0] != 0;
        }
        *single = true;
        return py::bool_(flag);
    } else if (kind == Kind::Cover) {
        for (const velmor::Value& v : item.values) {
            uint32_t format = v.indicator == 13 || v.indicator == 14 ? v.indicator : 13;
            Append(out, ValueClasses().cover(Bytes(v.bytes), DataType(format)));
        }
    } else if (kind == Kind::Genre) {
        for (const velmor::Value& v : item.values) {
            if (v.bytes.size() < 2) throw Unreadable();
            uint32_t number = Be(v.bytes, 0, 2);
            if (number >= 1 && number <= kGenreCount)
                Append(out, Own(PyUnicode_FromString(kGenres[number - 1])));
        }
        if (PyList_GET_SIZE(out) == 0) throw Unreadable();
    } else {
        bool implicit = kind == Kind::ImplicitText;
        for (const velmor::Value& v : item.values) {
            if (v.indicator != 1 && !(implicit && v.indicator == 0)) throw Unreadable();
            PyObject* text = PyUnicode_DecodeUTF8(v.bytes.data(),
                                                  static_cast<Py_ssize_t>(v.bytes.size()), nullptr);
            if (!text) {
                PyErr_Clear();
                throw Unreadable();
            }
            Append(out, py::reinterpret_steal<py::object>(text));
        }
    }
    return list;
}

py::str KeyOf(const velmor::Item& item) {
    if (item.IsFreeform()) return Latin1("----:" + item.mean + ":" + item.name);
    if (item.type == "gnre") return py::str("\xC2\xA9gen");
    return Latin1(item.type);
}

// The items of the item list as mutagen's MP4 maps them, in one pass: into
// `tags` the values by key, into `unreadable` the keys of items left out,
// and into `owners` (when given) the item identities (type, mean, name)
// behind each key. Keyed items are apart (Reading.keyed).
void MapInto(const std::vector<velmor::Item>& items, py::dict& tags, py::list& unreadable,
             py::dict* owners) {
    for (const velmor::Item& item : items) {
        if (!item.key.empty()) continue;
        py::str key = KeyOf(item);
        bool single = false;
        py::object value;
        try {
            if (item.damaged || item.values.empty()) throw Unreadable();
            value = ValueOf(item, &single);
        } catch (const Unreadable&) {
            unreadable.append(key);
            continue;
        }
        if (owners) {
            py::tuple ident = py::make_tuple(Bytes(item.type), Bytes(item.mean), Bytes(item.name));
            PyObject* list = PyDict_GetItem(owners->ptr(), key.ptr());
            if (list) {
                if (PyList_Append(list, ident.ptr()) != 0) throw py::error_already_set();
            } else {
                py::list fresh;
                fresh.append(ident);
                (*owners)[key] = fresh;
            }
        }
        PyObject* earlier = single ? nullptr : PyDict_GetItem(tags.ptr(), key.ptr());
        if (!earlier) {
            if (PyDict_SetItem(tags.ptr(), key.ptr(), value.ptr()) != 0)
                throw py::error_already_set();
        } else {
            py::object grown = py::reinterpret_steal<py::object>(
                PySequence_InPlaceConcat(earlier, value.ptr()));
            if (!grown) throw py::error_already_set();
        }
    }
}

// ------------------------------------------------------------ reading

// Everything a read shows of a file, as plain C++ values: made without the
// interpreter's lock, turned into Python objects after (the items at once,
// the rest when asked for).
struct Reading {
    std::vector<velmor::Item> items;
    velmor::Summary summary;
    std::vector<velmor::Track> tracks;
    std::vector<velmor::Chapter> chapters;
    velmor::ChapterForms forms;
    // Chapters that could not be read fail only when asked for: the items
    // and the summary of such a file are still read.
    bool chaptersFailed = false;
    int chapterStatus = 0;
    std::string chapterMessage;
};

// Opens, reads and closes the file; throws velmor::Error. Needs no
// interpreter.
void ReadFile(const std::string& native, Reading* r) {
    velmor::File file(native);
    r->items = file.Items();
    r->summary = file.GetSummary(&r->tracks);
    try {
        r->chapters = file.Chapters(&r->forms);
    } catch (const velmor::Error& e) {
        r->chaptersFailed = true;
        r->chapterStatus = static_cast<int>(e.code());
        r->chapterMessage = e.what();
    }
}

// The stream summary of the audio track with mutagen's names (velmor.Info).
struct Info {
    double length = 0, exactLength = 0;
    int64_t bitrate = 0, maxBitrate = 0;
    unsigned channels = 0;
    uint32_t sampleRate = 0, sampleCount = 0, timeScale = 0;
    uint64_t ticks = 0;
    std::string sampleEntry, codec, codecDescription;
    unsigned objectTypeId = 0, audioObjectType = 0;
    unsigned trackCount = 0, audioTrack = 0, videoTrack = 0;
    uint64_t fileSize = 0;

};

Info InfoOf(const velmor::Summary& s, const std::vector<velmor::Track>& tracks) {
    Info i;
    i.trackCount = s.trackCount;
    i.audioTrack = s.audioTrack;
    i.videoTrack = s.videoTrack;
    i.fileSize = s.fileSize;
    // Without a sound track there is nothing to tell of audio (the library's
    // summary then describes whatever track came first).
    if (s.audioTrack < 1 || s.audioTrack > tracks.size() ||
        tracks[s.audioTrack - 1].handler != "soun")
        return i;
    i.length = s.presentedSeconds;
    i.exactLength = s.exactSeconds;
    i.bitrate = int64_t(s.bitrate) * 1000;
    i.maxBitrate = int64_t(s.maxBitrate) * 1000;
    i.channels = s.channels;
    i.sampleRate = s.sampleRate;
    i.sampleCount = s.sampleCount;
    i.timeScale = s.timeScale;
    i.ticks = s.exactTicks;
    i.sampleEntry = s.codec.entry;
    i.objectTypeId = s.codec.objectTypeId;
    i.audioObjectType = s.codec.audioObjectType;
    i.codec = s.codec.entry;
    if (s.codec.entry == "mp4a" && s.codec.objectTypeId) {
        char tail[32];
        std::snprintf(tail, sizeof tail, ".%X", s.codec.objectTypeId);
        i.codec += tail;
        if (s.codec.audioObjectType) {
            std::snprintf(tail, sizeof tail, ".%u", s.codec.audioObjectType);
            i.codec += tail;
        }
    }
    i.codecDescription = s.codec.name;
    return i;
}

// velmor.Info, a class of the package with a slot per figure; the extension
// fills the slots through their descriptors, which it looks up once.
struct InfoClass {
    py::object cls;
    std::vector<py::object> slots;  // the descriptors, in the order of kInfoFields
};
InfoClass* g_info = nullptr;

const char* const kInfoFields[] = {
    "length", "exact_length", "bitrate", "max_bitrate", "channels", "sample_rate",
    "sample_count", "time_scale", "ticks", "bits_per_sample", "sample_entry",
    "object_type_id", "audio_object_type", "codec", "codec_description", "track_count",
    "audio_track", "video_track", "file_size"};
constexpr size_t kInfoFieldCount = sizeof(kInfoFields) / sizeof(kInfoFields[0]);

void SetInfoClass(py::object cls) {
    if (!PyType_Check(cls.ptr())) throw py::type_error("velmor.Info is a class");
    auto* made = new InfoClass();  // lives as long as the process
    made->cls = cls;
    for (const char* name : kInfoFields) {
        PyObject* d = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
        if (!d || !Py_TYPE(d)->tp_descr_set)
            throw py::type_error(std::string("velmor.Info has no slot ") + name);
        made->slots.push_back(py::reinterpret_borrow<py::object>(d));
    }
    delete g_info;
    g_info = made;
}

py::object InfoObject(const Info& i) {
    if (!g_info) throw std::runtime_error("velmor._core is used without the package velmor");
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g_info->cls.ptr());
    py::tuple none(0);
    py::object o = Own(PyBaseObject_Type.tp_new(type, none.ptr(), nullptr));
    PyObject* values[kInfoFieldCount] = {
        PyFloat_FromDouble(i.length), PyFloat_FromDouble(i.exactLength),
        PyLong_FromLongLong(i.bitrate), PyLong_FromLongLong(i.maxBitrate),
        PyLong_FromUnsignedLong(i.channels), PyLong_FromUnsignedLong(i.sampleRate),
        PyLong_FromUnsignedLong(i.sampleCount), PyLong_FromUnsignedLong(i.timeScale),
        PyLong_FromUnsignedLongLong(i.ticks), PyLong_FromLong(0),
        PyUnicode_DecodeLatin1(i.sampleEntry.data(), Py_ssize_t(i.sampleEntry.size()), nullptr),
        PyLong_FromUnsignedLong(i.objectTypeId), PyLong_FromUnsignedLong(i.audioObjectType),
        PyUnicode_DecodeLatin1(i.codec.data(), Py_ssize_t(i.codec.size()), nullptr),
        PyUnicode_DecodeLatin1(i.codecDescription.data(), Py_ssize_t(i.codecDescription.size()),
                               nullptr),
        PyLong_FromUnsignedLong(i.trackCount), PyLong_FromUnsignedLong(i.audioTrack),
        PyLong_FromUnsignedLong(i.videoTrack), PyLong_FromUnsignedLongLong(i.fileSize)};
    bool failed = false;
    for (size_t k = 0; k < kInfoFieldCount; ++k) {
        PyObject* d = g_info->slots[k].ptr();
        if (!failed && (!values[k] || Py_TYPE(d)->tp_descr_set(d, o.ptr(), values[k]) != 0))
            failed = true;
        Py_XDECREF(values[k]);
    }
    if (failed) throw py::error_already_set();
    return o;
}

// A track of the file (velmor.Track).
struct TrackView {
    velmor::Track track;
};

// The rest of a read, held in C++ by a capsule of the File object.
const char* const kReadingName = "velmor.Reading";

py::object Hold(Reading&& r) {
    std::unique_ptr<Reading> owned(new Reading(std::move(r)));
    py::object capsule = Own(PyCapsule_New(owned.get(), kReadingName, [](PyObject* c) {
        delete static_cast<Reading*>(PyCapsule_GetPointer(c, kReadingName));
    }));
    owned.release();
    return capsule;
}

const Reading& Held(const py::handle& held) {
    void* r = PyCapsule_GetPointer(held.ptr(), kReadingName);
    if (!r) throw py::error_already_set();
    return *static_cast<const Reading*>(r);
}

// The mapping of a read, its info, and the rest of the read held in C++:
// (tags, unreadable, info, reading).
py::tuple Present(Reading&& r) {
    py::dict tags;
    py::list unreadable;
    MapInto(r.items, tags, unreadable, nullptr);
    py::object info = InfoObject(InfoOf(r.summary, r.tracks));
    py::object held = Hold(std::move(r));
    return py::make_tuple(std::move(tags), std::move(unreadable), std::move(info),
                          std::move(held));
}

// Reads the file without the interpreter's lock, then maps it:
// (tags, unreadable, info, reading).
py::tuple Read(const py::handle& path) {
    std::string native = PathOf(path);
    Reading r;
    {
        py::gil_scoped_release unlocked;
        ReadFile(native, &r);
    }
    return Present(std::move(r));
}

py::object ErrorObject(int status, const std::string& message) {
    py::object cls = g_errorClass ? *g_errorClass
                                  : py::reinterpret_borrow<py::object>(PyExc_OSError);
    return cls(message, status);
}

// velmor.File, whose objects read_many makes without calling __init__ (a
// call of Python code per file), with the attributes __init__ gives them.
struct FileClass {
    py::object cls;
    py::object filename, closed, tags, unreadable, info, reading;  // interned names
};
FileClass* g_file = nullptr;

void SetFileClass(py::object cls) {
    if (!PyType_Check(cls.ptr())) throw py::type_error("velmor.File is a class");
    auto name = [](const char* n) { return Own(PyUnicode_InternFromString(n)); };
    auto* made = new FileClass{cls, name("filename"), name("_closed"), name("_tags"),
                               name("unreadable"), name("info"), name("_reading")};
    delete g_file;  // the objects are the process's: a class set again replaces them
    g_file = made;
}

py::object FileObject(const py::object& filename, const py::tuple& shown) {
    py::tuple none(0);
    py::object o = Own(PyBaseObject_Type.tp_new(
        reinterpret_cast<PyTypeObject*>(g_file->cls.ptr()), none.ptr(), nullptr));
    const std::pair<const py::object*, PyObject*> values[] = {
        {&g_file->filename, filename.ptr()}, {&g_file->closed, Py_False},
        {&g_file->tags, shown[0].ptr()},     {&g_file->unreadable, shown[1].ptr()},
        {&g_file->info, shown[2].ptr()},     {&g_file->reading, shown[3].ptr()}};
    for (const auto& v : values)
        if (PyObject_SetAttr(o.ptr(), v.first->ptr(), v.second) != 0) throw py::error_already_set();
    return o;
}

// Reads many files in `threads` threads while this thread makes the Python
// objects of each file, in order, once it is read.
// A file that cannot be read gives its velmor.Error: raised (the first, once
// every thread has stopped) or, with `keepErrors`, put in the file's place.
py::list ReadMany(const py::iterable& paths, unsigned threads, bool keepErrors) {
    if (!g_file) throw std::runtime_error("velmor._core is used without the package velmor");
    std::vector<py::object> names;
    std::vector<std::string> natives;
    for (py::handle p : paths) {
        natives.push_back(PathOf(p));
        names.push_back(py::module_::import("os").attr("fspath")(p));
    }
    const size_t n = natives.size();
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (threads > n) threads = static_cast<unsigned>(n);

    struct Slot {
        Reading reading;
        bool failed = false;
        int status = 0;
        std::string message;
    };
    std::vector<Slot> slots(n);
    std::vector<char> done(n, 0);
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<size_t> next{0};  // the next file no thread has taken
    // Reads file i into its slot; called without the interpreter's lock.
    auto readOne = [&](size_t i) {
        Slot& s = slots[i];
        try {
            ReadFile(natives[i], &s.reading);
        } catch (const velmor::Error& e) {
            s.failed = true;
            s.status = static_cast<int>(e.code());
            s.message = e.what();
        } catch (const std::bad_alloc&) {
            s.failed = true;
            s.status = static_cast<int>(velmor::Status::ReadError);
            s.message = "out of memory";
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            done[i] = 1;
        }
        ready.notify_all();
    };
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) readOne(i);
    };
    auto isDone = [&](size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return done[i] != 0;
    };
    std::vector<std::thread> workers;
    auto stop = [&] {
        next.store(n);  // the threads take no new file
        py::gil_scoped_release unlocked;
        for (std::thread& t : workers) t.join();
        workers.clear();
    };
    py::list out;
    try {
        // One thread reads in this one, between the objects it makes; more
        // read in threads of their own while this one only makes the
        // objects (with the interpreter's lock, the part that cannot share).
        if (threads > 1)
            for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
        py::object firstError;
        for (size_t i = 0; i < n; ++i) {
            if (workers.empty()) {
                py::gil_scoped_release unlocked;
                readOne(next.fetch_add(1));
            } else if (!isDone(i)) {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> hold(lock);
                ready.wait(hold, [&] { return done[i] != 0; });
            }
            // A Ctrl-C stops the batch (the threads are joined first).
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            Slot& s = slots[i];
            if (s.failed) {
                py::object error = ErrorObject(s.status, s.message);
                if (!keepErrors) {
                    firstError = error;
                    break;
                }
                out.append(error);
                continue;
            }
            py::tuple shown = Present(std::move(s.reading));
            out.append(FileObject(names[i], shown));
        }
        stop();
        if (firstError) {
            PyErr_SetObject(firstError.get_type().ptr(), firstError.ptr());
            throw py::error_already_set();
        }
    } catch (...) {
        if (!workers.empty()) stop();
        throw;
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The C++ interface of velmor; use the package velmor.";

    // Every velmor::Error becomes velmor.Error(message, status).
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const velmor::Error& e) {
            py::object cls = g_errorClass ? *g_errorClass
                                          : py::reinterpret_borrow<py::object>(PyExc_OSError);
            py::object error = cls(e.what(), static_cast<int>(e.code()));
            PyErr_SetObject(cls.ptr(), error.ptr());
        }
    });

    py::class_<Handle>(m, "Handle")
        .def("items", &Handle::Items)
        .def("set_item", &Handle::SetItem, py::arg("type"), py::arg("mean"), py::arg("name"),
             py::arg("values"))
        .def("save", &Handle::Save, py::arg("dry_run") = false, py::arg("keep_fast_start") = true)
        .def("close", &Handle::Close)
        .def_property_readonly("is_open", &Handle::IsOpen);

    py::class_<TrackView>(m, "Track",
                          "A track of the file: position (from 1), id, handler (\"soun\"), "
                          "time_scale, duration (in those ticks), sample_entry, codec.")
        .def_property_readonly("position", [](const TrackView& t) { return t.track.position; })
        .def_property_readonly("id", [](const TrackView& t) { return t.track.id; })
        .def_property_readonly("handler", [](const TrackView& t) { return Latin1(t.track.handler); })
        .def_property_readonly("time_scale", [](const TrackView& t) { return t.track.timeScale; })
        .def_property_readonly("duration", [](const TrackView& t) { return t.track.duration; })
        .def_property_readonly("sample_entry",
                               [](const TrackView& t) { return Latin1(t.track.codec.entry); })
        .def_property_readonly("codec", [](const TrackView& t) { return Latin1(t.track.codec.name); })
        .def("__repr__", [](const TrackView& t) {
            return Latin1("<velmor.Track " + std::to_string(t.track.position) + " " +
                          t.track.handler + " " + t.track.codec.name + ">");
        });

    // The rest of a read, made into Python objects when the package asks.
    m.def("read_values", [](const py::handle& held) {
        const Reading& r = Held(held);
        py::dict tags;
        py::list unreadable;
        MapInto(r.items, tags, unreadable, nullptr);
        return tags;
    });
    m.def("owners", [](const py::handle& held) {
        const Reading& r = Held(held);
        py::dict tags, owners;
        py::list unreadable;
        MapInto(r.items, tags, unreadable, &owners);
        return owners;
    });
    m.def("keyed", [](const py::handle& held) {
        const Reading& r = Held(held);
        py::list out;
        for (const velmor::Item& i : r.items)
            if (!i.key.empty()) out.append(ItemTuple(i));
        return out;
    });
    m.def("tracks", [](const py::handle& held) {
        const Reading& r = Held(held);
        py::list out;
        for (const velmor::Track& t : r.tracks) out.append(py::cast(TrackView{t}));
        return out;
    });
    // None without chapters, else ([(start, duration, time scale, title)],
    // in the list, in a track, the two disagree).
    m.def("chapters", [](const py::handle& held) -> py::object {
        const Reading& r = Held(held);
        if (r.chaptersFailed) {
            py::object error = ErrorObject(r.chapterStatus, r.chapterMessage);
            PyErr_SetObject(error.get_type().ptr(), error.ptr());
            throw py::error_already_set();
        }
        if (!r.forms.list && !r.forms.track) return py::none();
        py::list out;
        for (const velmor::Chapter& c : r.chapters)
            out.append(py::make_tuple(c.start, c.duration, c.timeScale, Bytes(c.title)));
        return py::make_tuple(out, r.forms.list, r.forms.track, r.forms.disagree);
    });

    m.def("read", &Read, py::arg("path"));
    m.def("read_many", &ReadMany, py::arg("paths"), py::arg("threads") = 0,
          py::arg("keep_errors") = false);
    m.def("_set_file_class", &SetFileClass);
    m.def("_set_info_class", &SetInfoClass);
    ExportItemKinds(m);
    m.def("_set_value_classes", &SetValueClasses);
    m.def("open", &Open, py::arg("path"), py::arg("for_saving") = false);
    m.def("optimize", &Optimize, py::arg("path"), py::arg("build_path") = py::none());
    m.def("tree", &Tree, py::arg("path"));
    m.def("status_message", [](int code) {
        return std::string(velmor::StatusMessage(static_cast<velmor::Status>(code)));
    });
    m.def("_set_error_class", &SetErrorClass);
}
