// velmor._core: the C++ interface of velmor (include/velmor/) for Python. It
// hands the items, summary and tracks over as plain tuples and dicts; the
// package velmor (python/velmor/__init__.py) shapes them as mutagen's MP4
// does. The library works on a file without the interpreter's lock, so
// threads reading different files run in parallel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmor/atoms.h"
#include "velmor/file.h"
#include "velmor/status.h"

namespace py = pybind11;

namespace {

// Saving and optimizing still touch a little process-wide state of the
// library (the counter behind temporary names, the tallies of folder syncs
// and shared blocks): they run one at a time, without the interpreter's
// lock. Reading touches none of it and runs in parallel.
std::mutex g_writeLock;

// velmor.Error, handed over by the package when it is imported.
py::object* g_errorClass = nullptr;

void SetErrorClass(py::object cls) {
    if (!g_errorClass) g_errorClass = new py::object();  // lives as long as the process
    *g_errorClass = std::move(cls);
}

// A path as the library takes it: str (file system encoding) or bytes, as
// UTF-8 bytes.
std::string PathOf(const py::handle& path) {
    py::object fs = py::module_::import("os").attr("fsencode")(path);
    return fs.cast<std::string>();
}

py::bytes Bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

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
            std::lock_guard<std::mutex> serial(g_writeLock);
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
    std::lock_guard<std::mutex> serial(g_writeLock);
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

    m.def("open", &Open, py::arg("path"), py::arg("for_saving") = false);
    m.def("optimize", &Optimize, py::arg("path"), py::arg("build_path") = py::none());
    m.def("tree", &Tree, py::arg("path"));
    m.def("status_message", [](int code) {
        return std::string(velmor::StatusMessage(static_cast<velmor::Status>(code)));
    });
    m.def("_set_error_class", &SetErrorClass);
}
