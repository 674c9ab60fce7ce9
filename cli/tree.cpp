/*
 * Lists the atoms of a file as indented text or as JSON, and reads or replaces whole items and the
 * details of a track in an open file. For the listing, the command checks its arguments, the
 * complete tree is read, and a recursive walk prints it, with one Printer carrying the chosen form
 * and the separator state through all levels. Library errors become a false result with a message,
 * or empty track details; only the listing of items lets them through to its caller. Changes are
 * made to the caller's open file object, and saving it is left to the caller.
 */
#include "cli/tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velmor/atoms.h"
#include "velmor/file.h"

namespace velmor_cli {

namespace {

// Takes exactly the first four bytes, so the type must have them. A backslash or quote is itself
// written as \x5C or \x22, so a backslash in the result always begins an escape.
std::string TypeText(const std::string& type) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(type[i]);
        if (c == 0xA9) {
            out += "\xC2\xA9";  // the copyright sign, shown as UTF-8
        } else if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// A field's value, as the plain listing shows it and as a JSON value.
struct FieldValue {
    // Holds the bytes of a text unescaped, between quotes.
    std::string text;
    // Already a complete JSON value, quotes included where it needs them, so it is printed as it
    // stands.
    std::string json;
};

// A number's digits serve both forms unquoted. A text that is absent gives null in JSON, which
// keeps it apart from an empty one, "".
FieldValue ValueText(const velmor::Field& f) {
    switch (f.kind) {
        case velmor::Field::Number: return {f.value, f.value};
        case velmor::Field::Text: return {"\"" + f.value + "\"", JsonString(f.value)};
        case velmor::Field::NoText: return {"(none)", "null"};
        case velmor::Field::Bytes:
        case velmor::Field::Note: return {f.value, JsonString(f.value)};
        case velmor::Field::Other: break;
    }
    return {"", "null"};
}

struct Printer {
    bool fields = false;
    bool json = false;
    // True until the first JSON object is out. The array is flat, so this one flag holds for all
    // depths of the walk.
    bool first = true;
    // The current atom's fields as path and JSON value, gathered in JSON mode so that the walk can
    // print them inside the object after the atom's own keys.
    std::vector<std::pair<std::string, std::string>> pending;

    void Field(const std::string& path, const FieldValue& value) {
        if (json) {
            pending.push_back({path, value.json});
        } else {
            Print("    %s = ", path.c_str());
            // Printed apart from the path because a text may contain a zero byte, at which %s
            // would stop.
            PrintBytes(value.text);
            Print("\n");
        }
    }

    // The atom's fields under the path the listing shows for it (the
    // library's path holds the types as stored).
    void Fields(const velmor::Atom& atom, const std::string& shownPath) {
        for (const velmor::Field& f : atom.fields)
            Field(shownPath + f.path.substr(atom.path.size()), ValueText(f));
    }
};

// Prints a parent before its children and siblings in the order of the vector. `parentPath` is the
// shown path, empty at the top level so that no dot leads the name; `depth` only sets the
// indentation of the plain form.
void Walk(Printer& out, const std::vector<velmor::Atom>& atoms, const std::string& parentPath,
          int depth) {
    for (size_t i = 0; i < atoms.size(); ++i) {
        const velmor::Atom& child = atoms[i];
        // Counts the earlier siblings of the same type, so the first one has no suffix: two "trak"
        // atoms in "moov" become "moov.trak" and "moov.trak[1]". The stored types are compared,
        // not the shown names.
        uint32_t same = 0;
        for (size_t k = 0; k < i; ++k)
            if (atoms[k].type == child.type) ++same;
        std::string name = TypeText(child.type);
        if (same) name += "[" + std::to_string(same) + "]";
        std::string path = parentPath.empty() ? name : parentPath + "." + name;
        if (out.json) {
            out.pending.clear();
            if (out.fields) out.Fields(child, path);
            // The separator stands in front of each object, because at this point the recursion
            // cannot tell whether another atom will follow. The path goes through JsonString,
            // which doubles the backslash of a \xNN escape.
            Print("%s{\"path\": %s, \"type\": %s, \"offset\": %" PRIu64
                        ", \"size\": %" PRIu64,
                        out.first ? " " : ",", JsonString(path).c_str(),
                        JsonString(TypeText(child.type)).c_str(), child.offset, child.size);
            if (out.fields) {
                Print(", \"fields\": [");
                for (size_t f = 0; f < out.pending.size(); ++f)
                    Print("%s{\"path\": %s, \"value\": %s}", f ? ", " : "",
                                JsonString(out.pending[f].first).c_str(),
                                out.pending[f].second.c_str());
                Print("]");
            }
            Print("}\n");
            out.first = false;
        } else {
            Print("%*s%s  offset %" PRIu64 "  size %" PRIu64 "  %s%s\n", depth * 2, "",
                        TypeText(child.type).c_str(), child.offset, child.size, path.c_str(),
                        child.keptRaw ? "  (kept raw: malformed)" : "");
            if (out.fields) out.Fields(child, path);
            if (child.trailing)
                Print("%*s  + %" PRIu64 " bytes not described by the layout\n",
                            depth * 2, "", child.trailing);
        }
        Walk(out, child.children, path, depth + 1);
    }
}

// Reads the tree of the file; false with a message on failure.
bool ReadTree(const std::string& file, bool fields, velmor::AtomTree* tree, std::string* error) {
    // `tree` is assigned only when reading succeeds. Exceptions other than the library's, such as
    // failed memory allocation, get a fixed message, so none leaves this function.
    try {
        *tree = velmor::ReadAtomTree(file, fields);
        return true;
    } catch (const velmor::Error& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "the file could not be read";
    }
    return false;
}

}  // namespace

bool PrintTree(const std::string& file, bool fields, bool json, std::string* error) {
    velmor::AtomTree tree;
    // The whole tree is in memory before anything is printed, so a file that cannot be read leaves
    // no half-written JSON array behind.
    if (!ReadTree(file, fields, &tree, error)) return false;
    if (tree.atoms.empty()) {
        // Nothing in the file has the form of an atom.
        if (error)
            *error = tree.fileSize == 0 ? "the file is empty" : "not an MPEG-4 file: no atom found";
        return false;
    }
    Printer out;
    out.fields = fields;
    out.json = json;
    if (json) Print("[\n");
    Walk(out, tree.atoms, "", 0);
    // The else belongs to this test: bytes after the last atom are reported in the plain form
    // only, as the JSON array holds nothing but atoms.
    if (json) Print("]\n");
    else if (tree.trailing)
        Print("+ %" PRIu64 " bytes at offset %" PRIu64 " form no atom\n", tree.trailing,
                    tree.trailingStart);
    return true;
}

// ------------------------------------------------------ items of a file

namespace {

// Shared by both kinds of item: `mean` and `name` are null for an ordinary one, whose fields then
// stay as a new Item has them. Only the library's own errors are turned into false; others pass
// through.
bool Replace(velmor::File& file, const std::string& type, const std::string* mean,
             const std::string* name, const std::vector<ItemValue>& values,
             std::string* error) {
    velmor::Item item;
    item.type = type;
    if (mean) item.mean = *mean;
    if (name) item.name = *name;
    item.values = values;
    try {
        file.SetItem(item);
        return true;
    } catch (const velmor::Error& e) {
        // A message already in `error` stays, so a caller that passes the same string to several
        // writes keeps the first reason.
        if (error && error->empty()) *error = e.what();
    }
    return false;
}

}  // namespace

std::vector<Item> ListItems(const velmor::File& file, bool freeformOnly) {
    std::vector<Item> items;
    file.VisitItems([&](const velmor::ItemView& item) {
        // The visit hands out views, so each item is copied to outlive it; returning true asks for
        // the next one.
        if (!freeformOnly || item.IsFreeform()) items.push_back(item.Copy());
        return true;
    });
    return items;
}

TrackDetails GetTrackDetails(const velmor::File& file, unsigned trackPosition) {
    TrackDetails d;
    // Set first so that the early returns below, for unreadable tracks or a position without a
    // track, still give a codec name, with `found` false.
    d.codec.name = velmor::CodecName(std::string(), 0, 0);
    std::vector<velmor::Track> tracks;
    try {
        tracks = file.Tracks();
    } catch (const velmor::Error&) {
        return d;  // the summary, which the file opened with, tells the rest
    }
    if (trackPosition == 0 || trackPosition > tracks.size()) return d;
    // Assigns the library's part of the details only, replacing the codec set above; `found` is
    // not part of it and is set separately. Positions count from 1, so track 1 is tracks[0].
    static_cast<velmor::Track&>(d) = tracks[trackPosition - 1];
    d.found = true;
    return d;
}

bool WriteItem(velmor::File& file, const std::string& type, const std::vector<ItemValue>& values,
               std::string* error) {
    // Freeform items are refused here because they are told apart by mean and name, which this
    // function does not take; WriteFreeform does.
    if (type.size() != 4 || type == "----") return false;
    return Replace(file, type, nullptr, nullptr, values, error);
}

bool WriteFreeform(velmor::File& file, const std::string& mean, const std::string& name,
                   const std::vector<ItemValue>& values, std::string* error) {
    return Replace(file, "----", &mean, &name, values, error);
}

namespace {

const char* kTreeHelp =
    "usage: velmor tree FILE [--fields] [--json]\n"
    "\n"
    "Prints every atom with its offset, size and path (the dotted path the\n"
    "library uses; [N] counts equal siblings from 0). --fields adds every\n"
    "field by its path and value: numbers, texts in quotes, bytes as hex (the\n"
    "first 16 and the count). Atoms kept as raw bytes and bytes that no layout\n"
    "describes are marked.\n"
    "\n"
    "--json prints an array with one object per atom, in file order, with the\n"
    "keys path, type (the four bytes; the copyright sign as UTF-8, other bytes\n"
    "outside printable ASCII as \\xNN), offset and size (bytes), and with\n"
    "--fields also fields: an array of {\"path\": string, \"value\": V} where V\n"
    "is a number, a string (texts, and bytes in the hex form above) or null.\n";

}  // namespace

int TreeCommand(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    std::vector<bool> flags;
    // A status other than 0 ends the command at once and becomes its exit status.
    if (int status = FilesAndFlags(args, {"--json", "--fields"}, &files, &flags)) return status;
    if (files.size() != 1) return Usage("tree takes one file");
    const std::string& file = files[0];
    if (RefuseDirectory(file)) return 1;
    std::string error;
    // The flags come in the order of the names given above, --json then --fields, while PrintTree
    // takes `fields` first; hence the swapped indices.
    if (!PrintTree(file, flags[1], flags[0], &error)) {
        Fail(file, error);
        return 1;
    }
    return 0;
}

void TreeHelp() { PrintText(kTreeHelp); }

}  // namespace velmor_cli
