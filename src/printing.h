// System printing through the print command "lp".
#pragma once

#include <string>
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

}  // namespace tavrel
