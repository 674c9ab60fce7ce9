// Many files in one run: the files of a command line (and of the folders
// given with -r), how many run at once (-j), the progress line and the line
// that sums up.
//
// Files run in parallel on threads of this process, at most -j at a time:
// separate files share no state in the library. What each file prints is
// kept apart and printed in the order of the files, so that the output does
// not depend on which finished first.
#ifndef VELMOR_CLI_BATCH_H
#define VELMOR_CLI_BATCH_H

#include <functional>
#include <string>
#include <vector>

namespace velmor_cli {

// How many values follow an option of a command: 0, a count, or
// kValuesUntilOption (all the arguments up to the next option).
const int kValuesUntilOption = -1;
typedef int (*ValueCount)(const std::string& option);

// For commands whose options are all flags.
int NoOptionValues(const std::string& option);

struct Batch {
    std::string command;
    std::vector<std::string> files;    // in order: as given, then each folder's
    std::vector<std::string> options;  // the command's own options and their values
    unsigned jobs = 0;                 // -j; 0 for the number of processors
    bool several = false;              // more than one file, or a folder
    bool folders = false;              // -r was given
};

// Splits a command line into files and options. "--" ends the options (what
// follows are files), "-r DIR" adds the media files under DIR (.m4a .m4b
// .m4p .m4r .mp4 .m4v .mov .3gp, any case, folders walked down, links to
// folders not followed), "-j N" sets the jobs. With `filesFirst`, files come
// before the first option (or after "--"), and any other argument is
// refused. 0, 1 after the failure line (a folder that cannot be read), or 2
// after the usage line.
int ParseBatch(const std::string& command, const std::vector<std::string>& args,
               ValueCount values, bool filesFirst, Batch* out);

// Runs `one` on every file, on one thread or, for -j above 1, on several
// at once (then `one` must print through cli/console.h only, and share no
// state between files but under a lock). `one` prints what the file gives
// and its failure line; `anyBefore` says whether an earlier file printed on
// standard output (so that it can print a separator first), and a file
// printed when it succeeded or when `printsOnFailure`. On several threads
// each file runs with `anyBefore` false, and `separator` is printed between
// the outputs of files instead.
// For several files, while standard error is a terminal, a progress line
// there counts the files done, failed and left, and a last line sums up
// (a script reads the exit status and the failure lines instead). Returns the exit status: 1 when any file
// failed.
int RunBatch(Batch* batch, const std::function<bool(const std::string& file, bool anyBefore)>& one,
             const char* separator, bool printsOnFailure);

}  // namespace velmor_cli

#endif
