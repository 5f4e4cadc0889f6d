// Writing a stream of small pieces into a file in few large writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// Gathers bytes for one descriptor and writes them when its room is full or
// when flush() is called. A TLS connection hands a body over in records of
// 16 KiB at most, and a write(2) per record was the largest part of a large
// download's CPU time: the cost of a write to a file grows far less than its
// size.
//
// After a failed write every later call fails with the same error and
// nothing more is written. The room is allocated at the first byte.
class BatchedWriter {
 public:
  // Errors name the file as name.
  BatchedWriter(int fd, std::string name, std::size_t capacity);
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  // Takes all of bytes; writes out whatever fills the room.
  Error append(std::string_view bytes);

  // Free room for the caller to fill directly (never empty unless failed),
  // and keeping the first n bytes it put there.
  char* room();
  std::size_t roomSize() const { return failed() ? 0 : capacity_ - used_; }
  Error commit(std::size_t n);

  // Writes out what is gathered.
  Error flush();
  // Writes out what is gathered, then bytes, without copying them.
  Error writeThrough(std::string_view bytes);

  bool failed() const { return error_.failed(); }
  std::size_t pending() const { return used_; }

 private:
  int fd_;
  std::string name_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  Error error_;
};

}  // namespace tavrel
