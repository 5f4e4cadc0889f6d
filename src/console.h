// Console input and output through plain descriptors. Each reader owns its
// buffer, so what one reader took ahead is never seen by another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tavrel {

// Reads lines from a descriptor with read(2) into a buffer of its own.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t bufferSize = 4096);

  // Reads up to and including the next line feed, or up to the end of input;
  // a line longer than the buffer is still read whole. *atEnd tells whether
  // the read met the end of input. Blocks until then, also on a descriptor
  // set non-blocking (it waits for input and reads again; the descriptor's
  // flags are never changed). Fails on any other read error, with *line
  // holding what was read before it.
  Error readLine(std::string* line, bool* atEnd);

 private:
  // Blocks until fd_ is readable, at its end or in error.
  Error waitForInput();

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Writes "按回车键关闭窗口。" and a line end to out, then waits for one line
// of in, or its end, with a new 4096-byte reader; what is read is discarded.
void waitBeforeExit(int in = 0, int out = 1);

}  // namespace tavrel
