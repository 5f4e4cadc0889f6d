#include "logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "terminal_text.h"

namespace tavrel {

std::string formatLogLine(const std::tm& local, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(stamp);
  line += escapeControls(message);
  line += '\n';
  return line;
}

Logger::Logger(int console, int file, Clock clock)
    : console_(console), file_(file), clock_(std::move(clock)) {}

Logger::Logger(int console, int file, LogRotation rotation, Clock clock)
    : console_(console), file_(file), rotation_(std::move(rotation)), clock_(std::move(clock)) {}

namespace {

// One write of the whole line; an interrupted write wrote nothing and is
// tried again.
ssize_t writeOnce(int fd, const std::string& line) {
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

void Logger::log(std::string_view message) {
  const std::string line = formatLogLine(clock_(), message);
  // One lock for both writes keeps every line whole and both outputs in the
  // same order when several threads log.
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked around each write, as the console may be the log file itself
  // and others may write there between two lines: no file then passes its
  // limit by more than the one line or write that crossed it.
  rotateIfFull();
  const ssize_t n = writeOnce(console_, line);
  // The file gets only what the console took whole.
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) return;
  if (file_ == -1) return;
  rotateIfFull();
  (void)writeOnce(file_, line);
  rotateIfFull();
}

void Logger::rotateIfFull() {
  if (file_ == -1 || rotation_.path.empty()) return;
  struct stat st;
  if (fstat(file_, &st) != 0 || static_cast<uint64_t>(st.st_size) <= rotation_.limit) return;
  (void)rotateLog(file_, rotation_.path, {console_, STDOUT_FILENO, STDERR_FILENO});
}

std::tm Logger::localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace tavrel
