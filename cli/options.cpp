/*
 * Sorts the words of a command line into help requests, options, flags and files, and reads the
 * numbers among them.
 */
#include "cli/options.h"

#include "cli/output.h"

namespace velmor_cli {

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// "--" alone counts as an option too; "-j" and "-" do not.
bool IsOption(const std::string& arg) { return arg.compare(0, 2, "--") == 0; }

// "0007" gives 7, and "000" gives 0 through the npos case. `out` is written only on success.
bool ParseUnsigned(const std::string& s, unsigned maximum, unsigned* out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Leading zeros say nothing; more than nine digits after them would not
    // fit the arithmetic below.
    size_t first = s.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : s.substr(first);
    if (digits.size() > 9) return false;
    unsigned long v = 0;
    for (char c : digits) v = v * 10 + unsigned(c - '0');
    if (v > maximum) return false;
    *out = unsigned(v);
    return true;
}

// `flags` runs parallel to `known`, whatever the order of the arguments. Files are appended to
// `files`, which may be partly filled when an unknown option returns 2.
int FilesAndFlags(const std::vector<std::string>& args, const std::vector<const char*>& known,
                  std::vector<std::string>* files, std::vector<bool>* flags) {
    flags->assign(known.size(), false);
    for (const std::string& a : args) {
        bool matched = false;
        for (size_t k = 0; k < known.size(); ++k)
            if (a == known[k]) flags->at(k) = matched = true;
        if (matched) continue;
        if (IsOption(a)) return Usage("unknown option " + a);
        files->push_back(a);
    }
    return 0;
}

}  // namespace velmor_cli
