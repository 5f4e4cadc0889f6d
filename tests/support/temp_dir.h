// A directory of its own for one test, removed with everything in it.
#pragma once

#include <string>

namespace tavrel::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for test fixtures; they fail the current test on error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Writes an executable "lp" into binDir that keeps a copy of the file it is
// given at copyTo, then runs tests/fake_lp, which records how it was called
// into $FAKE_LP_LOG and answers as the other FAKE_LP_* variables say. It sets
// FAKE_LP_SIGNALS to tavrel-signals, which reports the signal state where
// there is no /proc.
void writeRecordingLp(const std::string& binDir, const std::string& copyTo);

}  // namespace tavrel::testing
