// The product loads nothing at run time beyond what every machine of its
// kind has: the installed copy is started at every login, on machines that
// never had the build's packages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_dir.h"

namespace tavrel::testing {
namespace {

// Runs `tool 'path'` and gives its standard output; fails the test when the
// tool does not succeed.
std::string toolOutput(const std::string& tool, const std::string& path) {
  TempDir dir;
  const std::string out = dir / "out.txt";
  const std::string command = tool + " '" + path + "' > '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readFile(out);
}

#if defined(__APPLE__)

TEST(ProductDependencies, OnlyLibrariesOfTheSystem) {
  // otool -L: the file's name, then one line per library, "\t<path> (...)".
  std::istringstream lines(toolOutput("otool -L", hostExecutable()));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> libraries;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^\\s+(\\S+) \\("))) libraries.push_back(m[1]);
  }
  ASSERT_FALSE(libraries.empty()) << "no libraries read from otool -L";
  bool curl = false;
  for (const std::string& lib : libraries) {
    EXPECT_TRUE(lib.rfind("/usr/lib/", 0) == 0 || lib.rfind("/System/", 0) == 0) << lib;
    curl = curl || lib == "/usr/lib/libcurl.4.dylib";
  }
  EXPECT_TRUE(curl) << "the system's libcurl is not among the libraries";
}

#else

TEST(ProductDependencies, OnlyTheExpectedSharedLibraries) {
  // Names without their version: libcurl.so.4 is "libcurl".
  const std::set<std::string> allowed = {"libcurl",   "libssl", "libcrypto", "libz",
                                         "libstdc++", "libm",   "libgcc_s",  "libc"};
  const std::string dynamic = toolOutput("readelf -d --wide", hostExecutable());
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\].]+)\.so[^\]]*\])");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  ASSERT_TRUE(found.count("libcurl") && found.count("libc")) << dynamic;
  for (const std::string& lib : found) {
    // Sanitizer runtimes come only with instrumented builds of the tests.
    if (std::regex_match(lib, std::regex("lib[a-z]*san"))) continue;
    EXPECT_TRUE(allowed.count(lib)) << lib << " is a direct dependency of the product";
  }
}

#endif

}  // namespace
}  // namespace tavrel::testing
