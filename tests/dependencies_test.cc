// The product is copied into the user's home and started at every login, so
// every shared library it names is one the machine must provide: the list of
// direct dependencies stays short and holds nothing but the system's basics.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"

namespace tavrel::testing {
namespace {

#ifdef __APPLE__

TEST(Dependencies, ProductNeedsOnlyTheSystemBasics) {
  GTEST_SKIP() << "readelf reads ELF files; on macOS the check is otool -L";
}

#else

// Full path of an executable named name on PATH, or "" when there is none.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The names in readelf's "(NEEDED) Shared library: [name]" lines.
std::vector<std::string> neededLibraries(const std::string& dynamicSection) {
  std::vector<std::string> names;
  std::istringstream lines(dynamicSection);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const std::size_t open = line.find('[');
    const std::size_t close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      names.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return names;
}

bool allowed(const std::string& library) {
  // Shared-object names up to the version: libcurl, OpenSSL, zlib, the C++
  // runtime and the C library with its loader and the parts older C
  // libraries kept apart.
  static const char* const kPrefixes[] = {
      "libcurl.so.", "libssl.so.",    "libcrypto.so.", "libz.so.",  "libstdc++.so.",
      "libm.so.",    "libgcc_s.so.",  "libc.so.",      "ld-linux",  "ld64.so.",
      "libpthread.so.", "libdl.so.",  "librt.so.",
  };
  for (const char* prefix : kPrefixes) {
    if (library.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(Dependencies, ProductNeedsOnlyTheSystemBasics) {
  const std::string readelf = findOnPath("readelf");
  if (readelf.empty()) GTEST_SKIP() << "readelf is not installed (Debian package binutils)";
  ASSERT_EQ(access(hostExecutable().c_str(), R_OK), 0) << hostExecutable() << " is not built";

  HostProcess run(readelf, {"--dynamic", "--wide", hostExecutable()}, {{"LC_ALL", "C"}});
  const HostExit exit = run.wait(std::chrono::seconds(60));
  ASSERT_EQ(exit.status, 0) << run.err();

  const std::vector<std::string> needed = neededLibraries(run.out());
  std::string all;
  for (const auto& name : needed) all += " " + name;
  // Every dynamically linked program names the C library; without it the
  // output was not read right and the checks below would prove nothing.
  ASSERT_TRUE(std::any_of(needed.begin(), needed.end(),
                          [](const std::string& n) { return n.rfind("libc.so.", 0) == 0; }))
      << "NEEDED:" << all << "\n" << run.out();
  for (const auto& name : needed) {
    EXPECT_TRUE(allowed(name)) << name << " is not an allowed direct dependency; NEEDED:" << all;
  }
}

#endif  // __APPLE__

}  // namespace
}  // namespace tavrel::testing
