// The test corpus (tests/corpus): its folder and the files its manifest
// names, for the tests that run over every file.
#ifndef VELMOR_TESTS_SUPPORT_CORPUS_H
#define VELMOR_TESTS_SUPPORT_CORPUS_H

#include <string>
#include <vector>

namespace velmor {
namespace test {

// The corpus folder.
std::string CorpusDir();
// The files named in MANIFEST.tsv (its first column, the heading left out),
// relative to the corpus folder; empty when the manifest cannot be read.
std::vector<std::string> CorpusFiles();
// A test name made of the file name: letters and digits kept, the rest '_'.
std::string CorpusCaseName(const std::string& file);

}  // namespace test
}  // namespace velmor

#endif
