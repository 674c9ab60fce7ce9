// Many files in one run: the files of a command line (and of the folders
// given with -r), how many run at once (-j), the progress line and the line
// that sums up.
//
// The library wants every call serialised per process, even on different
// handles, and nearly all the time of a file goes into those calls (reading
// the atoms, saving), so a lock around them would leave one file running at
// a time. Files therefore run in parallel in worker processes: the tool
// starts itself on a share of neighbouring files with the same options, at
// most -j at a time, and prints what each worker printed in the order of
// the files, so that the output does not depend on which finished first.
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
    std::vector<std::string> fixed;    // arguments a worker gets before its file (copy's SRC)
    unsigned jobs = 0;                 // -j; 0 for the number of processors
    bool worker = false;               // a worker for a share of several files
    std::string report;                // where a worker writes how each file went
    bool several = false;              // more than one file, or a folder, or a worker
    bool folders = false;              // -r was given
    std::vector<std::string> temporaries;  // removed when the batch is done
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

// A temporary file holding `bytes` that workers can read in place of the
// standard input, which only the first process has; empty on failure.
std::string BatchTemporary(Batch* batch, const std::string& bytes);

// Runs `one` on every file, in this process or in workers. `one` prints what
// the file gives and its failure line; `anyBefore` says whether an earlier
// file printed on standard output in this process (so that it can print a
// separator first), and a file printed when it succeeded or when
// `printsOnFailure`. Between the outputs of workers `separator` is printed.
// For several files, while standard error is a terminal, a progress line
// there counts the files done, failed and left, and a last line sums up
// (a script reads the exit status and the failure lines instead). Returns the exit status: 1 when any file
// failed.
int RunBatch(Batch* batch, const std::function<bool(const std::string& file, bool anyBefore)>& one,
             const char* separator, bool printsOnFailure);

}  // namespace velmor_cli

#endif
