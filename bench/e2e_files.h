// Whole files in and out, for the benchmark's configuration, logs and the
// host's home.
#pragma once

#include <string>

namespace tavrel::bench {

// The whole text of a file; empty when it cannot be read.
std::string readText(const std::string& path);
// Writes text to path, created with mode or truncated; false when any step
// fails.
bool writeText(const std::string& path, const std::string& text, int mode = 0644);

}  // namespace tavrel::bench
