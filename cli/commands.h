// The commands of the tool, one source file each. A command takes the
// arguments after its name, none of which is --help or -h (main.cpp answers
// those with the command's help), and returns the exit status: 0 success,
// 1 the operation failed, 2 usage error.
#ifndef VELMOR_CLI_COMMANDS_H
#define VELMOR_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace velmor_cli {

int InfoCommand(const std::vector<std::string>& args);      // cli/info.cpp
int SetCommand(const std::vector<std::string>& args);       // cli/set.cpp
int CoverCommand(const std::vector<std::string>& args);     // cli/cover.cpp
int RemoveCommand(const std::vector<std::string>& args);    // cli/remove.cpp
int OptimizeCommand(const std::vector<std::string>& args);  // cli/optimize.cpp
int TreeCommand(const std::vector<std::string>& args);      // cli/tree.cpp
int CopyCommand(const std::vector<std::string>& args);      // cli/copy.cpp
int ChaptersCommand(const std::vector<std::string>& args);  // cli/chapters.cpp

// Each command's help on standard output.
void InfoHelp();
void SetHelp();
void CoverHelp();
void RemoveHelp();
void OptimizeHelp();
void TreeHelp();
void CopyHelp();
void ChaptersHelp();

}  // namespace velmor_cli

#endif
