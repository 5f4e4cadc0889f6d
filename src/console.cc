#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrel {
namespace {

// The name the platform gives the standard descriptors in its error texts.
std::string_view descriptorName(int fd) {
  switch (fd) {
    case STDIN_FILENO: return "/dev/stdin";
    case STDOUT_FILENO: return "/dev/stdout";
    case STDERR_FILENO: return "/dev/stderr";
    default: return "";
  }
}

}  // namespace

Error writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", descriptorName(fd), errno);
    }
    // write(2) never returns 0 for a non-empty buffer unless it cannot make
    // progress; looping on it would never end.
    if (n == 0) return Error("write " + std::string(descriptorName(fd)) + ": short write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

LineReader::LineReader(int fd, std::size_t bufferSize)
    : fd_(fd), buffer_(std::max<std::size_t>(bufferSize, 1)) {}

Error LineReader::readLine(std::string* line, bool* atEnd) {
  line->clear();
  *atEnd = false;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buffer_.data() + start_;
      const char* stop = buffer_.data() + end_;
      const char* lf = std::find(begin, stop, '\n');
      if (lf != stop) {
        line->append(begin, lf + 1);
        start_ += static_cast<std::size_t>(lf + 1 - begin);
        return Error();
      }
      line->append(begin, stop);
      start_ = end_ = 0;
    }
    const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", descriptorName(fd_), errno);
    }
    if (n == 0) {
      *atEnd = true;
      return Error();
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

void waitBeforeExit(int in, int out) {
  (void)writeAll(out, "按回车键关闭窗口。\n");
  LineReader reader(in, 4096);
  std::string line;
  bool atEnd = false;
  (void)reader.readLine(&line, &atEnd);
}

}  // namespace tavrel
