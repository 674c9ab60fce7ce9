// velmor: the command-line tool. Reading, tagging, removing and optimizing go
// through the library's twelve exported functions, the path a host takes;
// what the exports cannot reach (the tree, every item with all its values,
// items beyond the predefined codes, freeform items by mean and name) goes
// through the atom objects of the core in one place, cli/tree.cpp.
//
// This file finds the command and hands it its arguments; each command lives
// in a file of its own (cli/commands.h), and the parts they share are the
// command line (cli/options.h), the output and its failure lines
// (cli/output.h), the library's handles (cli/handle.h), reading the tags
// (cli/tags.h), the item names (cli/items.h), files and the UTF-16 command
// line (cli/files.h) and text conversions (cli/text.h).
//
// Exit status: 0 success, 1 the operation failed, 2 usage error. Every
// failure prints exactly one line on standard error. Usage errors are found
// before any file is opened. Output that could not be written (a full disk,
// a closed standard output) is a failure too.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/output.h"

namespace velmor_cli {

namespace {

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
    void (*help)();
};

const Command kCommands[] = {
    {"info", InfoCommand, InfoHelp},
    {"set", SetCommand, SetHelp},
    {"cover", CoverCommand, CoverHelp},
    {"remove", RemoveCommand, RemoveHelp},
    {"optimize", OptimizeCommand, OptimizeHelp},
    {"tree", TreeCommand, TreeHelp},
    {"copy", CopyCommand, CopyHelp},
};

const char* kHelp =
    "velmor: read and write the tags of MPEG-4 audio files (.m4a, .mp4)\n"
    "\n"
    "usage:\n"
    "  velmor info FILE... [--json]         stream summary and every tag\n"
    "  velmor set FILE... --OPTION VALUE... change tags (an empty value removes)\n"
    "  velmor cover FILE... --add PIC... | --replace N PIC | --delete N | --extract DIR\n"
    "  velmor remove FILE...                remove all tags\n"
    "  velmor optimize FILE... [--into PATH] movie atom first, media interleaved\n"
    "  velmor copy SRC DST...               DST gets exactly the tags and pictures of SRC\n"
    "  velmor tree FILE [--fields] [--json] the atom tree, for looking into a file\n"
    "  velmor COMMAND --help                help on one command\n"
    "  velmor --version                     the version\n"
    "\n"
    "Many files (every command but tree):\n"
    "  -r DIR         also the media files under DIR, folders walked down (.m4a\n"
    "                 .m4b .m4p .m4r .mp4 .m4v .mov .3gp, any case)\n"
    "  -j N           N files at once, each on a thread of its own\n"
    "                 (default: the number of processors); the output comes in\n"
    "                 the order of the files\n"
    "  --             ends the options: what follows are files\n"
    "On a terminal a progress line counts the files done, failed and left, and\n"
    "a last line sums up. A file that fails does not stop the others.\n"
    "\n"
    "Writing (set, cover, remove, optimize, copy):\n"
    "  --dry-run      prints what would change; every file stays as it is\n"
    "  --no-fast-start  when a save moves the movie atom of a file that had it\n"
    "                 first behind the media, velmor optimizes the file after\n"
    "                 saving (and says so); this leaves it as saved\n"
    "\n"
    "Text is passed as bytes: what the shell gives (UTF-8) is stored, and the\n"
    "stored bytes are printed, unchanged. A text value @FILE is read from FILE,\n"
    "@- from standard input (@@ for a literal @). File names that are not valid\n"
    "UTF-8 work too.\n"
    "\n"
    "exit status: 0 success, 1 any file failed, 2 usage error; every failure\n"
    "prints one line on standard error that names the file and says what\n"
    "happened (control characters in names are shown escaped, as \\n or \\xHH).\n";

// The command of that name, or null after the usage line.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    Usage("unknown command '" + name + "'");
    return nullptr;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command given");
    const std::string& name = args[0];
    if (IsHelp(name) || (name == "help" && args.size() == 1)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("velmor %s\n", VELMOR_VERSION);
        return 0;
    }
    // "help COMMAND" and "COMMAND ... --help" show the command's help.
    bool help = name == "help";
    const Command* command = FindCommand(help ? args[1] : name);
    if (!command) return 2;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const std::string& a : rest) help = help || IsHelp(a);
    if (help) {
        command->help();
        return 0;
    }
    return command->run(rest);
}

}  // namespace

}  // namespace velmor_cli

int main(int argc, char** argv) {
    velmor_cli::BinaryStdout();
    int status = velmor_cli::Run(velmor_cli::Arguments(argc, argv));
    // A write that failed earlier leaves the stream's error flag set; the
    // last one shows in the flush, with its reason.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int e = errno;
        std::fprintf(stderr, "velmor: the output could not be written%s%s\n", e ? ": " : "",
                     e ? std::strerror(e) : "");
        return status == 0 ? 1 : status;
    }
    return status;
}
