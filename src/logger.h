// The logger: one line per call, prefixed with the local date and time, written
// whole to the console first and then, when it is open, to the log file.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrel {

// "YYYY/MM/DD hh:mm:ss " followed by message and one line end: a line feed
// that ends message serves as it. Every other control character of message
// is written escaped (escapeControls), so text from outside can neither start
// a line of its own nor drive the terminal.
std::string formatLogLine(const std::tm& local, std::string_view message);

class Logger {
 public:
  using Clock = std::function<std::tm()>;

  // console receives every line with one write; file, when not -1, receives a
  // line only after the console took it whole. Neither descriptor is owned.
  // Write failures are silent. Safe to call from several threads.
  Logger(int console, int file, Clock clock = localNow);

  void log(std::string_view message);

  // The current local time, read once per line.
  static std::tm localNow();

 private:
  int console_;
  int file_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace tavrel
