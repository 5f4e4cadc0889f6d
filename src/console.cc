#include "console.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_io.h"

namespace tavrel {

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
      // A descriptor left non-blocking by whoever shares it: wait for input
      // instead. Its flags stay as they are, since the terminal or pipe is
      // shared with the shell or launcher that set them.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error err = waitForInput(); err.failed()) return err;
        continue;
      }
      return Error::fromErrno("read", standardName(fd_), errno);
    }
    if (n == 0) {
      *atEnd = true;
      return Error();
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

Error LineReader::waitForInput() {
  for (;;) {
    int rc;
    if (fd_ < FD_SETSIZE) {
      // select, not poll: the Mac's poll answers POLLNVAL for a terminal,
      // which is just what a non-blocking standard input mostly is there.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd_, &readable);
      rc = select(fd_ + 1, &readable, nullptr, nullptr, nullptr);
    } else {
      pollfd p{};
      p.fd = fd_;
      p.events = POLLIN;
      rc = poll(&p, 1, -1);
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(fd_ < FD_SETSIZE ? "select" : "poll", standardName(fd_), errno);
    }
    // Readable, at its end or in error: the next read tells which.
    return Error();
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
