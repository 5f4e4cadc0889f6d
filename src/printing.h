// System printing through the print command "lp".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "host.h"

namespace tavrel {

// The arguments after the program's name for printing path as job asks.
std::vector<std::string> lpArguments(const std::string& path, const printJob& job);

// Runs "lp" from PATH with lpArguments and waits for it. None when it ended
// with status 0; otherwise "系统打印失败：" + the runner's error + " " + the
// trimmed output.
Error printFile(const std::string& path, const printJob& job);

// The pieces of the process runner behind printFile.

// Finds the program name (which holds no "/") on pathList, a PATH value:
// entries split at ":", an empty entry meaning the current directory. Each
// entry is joined lexically with name ("." and "" give name alone) and the
// first that is not a directory and may be executed is taken. On success
// *found holds that path. Errors, with name in double quotes:
//   exec: "lp": executable file not found in $PATH
//     when no entry holds it, pathList "" included;
//   exec: "lp": cannot run executable found relative to current directory
//     when the first one found has a relative path; later entries are not
//     tried then, and *found holds the relative path.
Error lookPath(std::string_view name, std::string_view pathList, std::string* found);

// The runner's words for a wait status that is not a clean exit 0:
// "exit status N", or "signal: <name>" with " (core dumped)" when a core
// was written.
std::string waitStatusText(int status);

// Finds name with lookPath on PATH and runs it with args (argv[0] is name),
// this process's environment and working directory, /dev/null as standard
// input, and standard output and standard error both into *output in the
// order written. No other descriptor of this process reaches the child.
// Waits for the end without a time limit. None when it exited with status 0.
// Errors: those of lookPath; "fork/exec <path>: <reason>" when the system
// refused to start it (an argument holding a NUL byte counts as refused,
// "Invalid argument"); waitStatusText for any other end. *output keeps what
// was written before the end in every case where the program ran.
Error runCombined(std::string_view name, const std::vector<std::string>& args,
                  std::string* output);

}  // namespace tavrel
