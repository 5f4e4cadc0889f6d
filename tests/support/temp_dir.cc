/*
 * Gives a test a scratch directory and fixture files, reporting trouble through ADD_FAILURE so
 * that the test fails but keeps running. The constructor creates the directory and the destructor
 * clears it away without reporting errors. writeRecordingLp builds its shell script on top of
 * writeFile.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so the final name can be read from tmpl afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory when it is incremented, so the permissions must be added
    // while it still stands on that entry.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void writeRecordingLp(const std::string& binDir, const std::string& copyTo) {
  std::filesystem::create_directories(binDir);
  const std::string lp = binDir + "/lp";
  // The empty loop leaves the final argument in last: for "lp -d office a.pdf" the script copies
  // a.pdf.
  writeFile(lp,
            "#!/bin/sh\n"
            "for last in \"$@\"; do :; done\n"
            "/bin/cp \"$last\" \"" + copyTo + "\"\n"
            "FAKE_LP_SIGNALS=\"" TAVREL_SIGNALS_EXE "\"\n"
            "export FAKE_LP_SIGNALS\n"
            "exec \"" + std::string(TAVREL_TEST_DIR) + "/fake_lp\" \"$@\"\n");
  std::filesystem::permissions(lp, std::filesystem::perms::owner_all);
}

}  // namespace tavrel::testing
