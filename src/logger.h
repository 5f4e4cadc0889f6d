// The logger: one line per call, prefixed with the local date and time, written
// whole to the console first and then, when it is open, to the log file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log_rotation.h"

namespace tavrel {

// "YYYY/MM/DD hh:mm:ss " followed by message and one line end: a line feed
// that ends message serves as it. Every other control character of message
// is written escaped (escapeControls), so text from outside can neither start
// a line of its own nor drive the terminal.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Where the log file lives and how large it may grow before its content
// moves aside (log_rotation.h).
struct LogRotation {
  std::string path;
  uint64_t limit = kLogRotateBytes;
};

class Logger {
 public:
  using Clock = std::function<std::tm()>;

  // console receives every line with one write; file, when not -1, receives a
  // line only after the console took it whole. Neither descriptor is owned.
  // Write failures are silent. Safe to call from several threads.
  Logger(int console, int file, Clock clock = localNow);

  // The same, and before each of its writes the log file at rotation.path
  // (file, open for reading and appending; console may be open on the same
  // file, as under the launch agent) moves aside once it is larger than
  // rotation.limit. Each file then holds at most the limit and one line, in
  // whole lines. Rotation failures are silent too.
  Logger(int console, int file, LogRotation rotation, Clock clock = localNow);

  void log(std::string_view message);

  // The current local time, read once per line.
  static std::tm localNow();

 private:
  // Moves the log aside when it has passed its limit. REQUIRES: mutex_ held.
  void rotateIfFull();

  int console_;
  int file_;
  LogRotation rotation_;  // an empty path: never
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace tavrel
