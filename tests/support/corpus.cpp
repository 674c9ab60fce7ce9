/*
 * Reads the first column of the tab-separated manifest into a list of paths and turns a path into
 * a test name.
 */
#include "support/corpus.h"

#include <cctype>
#include <fstream>

#ifndef VELMOR_CORPUS_DIR
#define VELMOR_CORPUS_DIR "tests/corpus"
#endif

namespace velmor {
namespace test {

std::string CorpusDir() { return VELMOR_CORPUS_DIR; }

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    std::ifstream manifest(CorpusDir() + "/MANIFEST.tsv");
    std::string line;
    bool heading = true;
    while (std::getline(manifest, line)) {
        if (heading) {
            heading = false;
            continue;
        }
        // A line without a tab is taken whole, since find() then gives npos.
        std::string path = line.substr(0, line.find('\t'));
        // getline may leave the '\r' of a CRLF ending; blank lines are dropped.
        if (!path.empty() && path.back() == '\r') path.pop_back();
        if (!path.empty()) files.push_back(path);
    }
    return files;
}

std::string CorpusCaseName(const std::string& file) {
    std::string name;
    for (char c : file) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace test
}  // namespace velmor
