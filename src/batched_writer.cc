/*
 * Small pieces are copied into one buffer that goes to the descriptor once full, while a piece at
 * least as large as the empty buffer skips the copy. Both routes pass through flush() or start
 * with nothing gathered, so bytes keep their order. No destructor writes the remainder, so a
 * caller must end with flush().
 */
#include "batched_writer.h"

#include <algorithm>
#include <cstring>

#include "file_io.h"

namespace tavrel {

BatchedWriter::BatchedWriter(int fd, std::string name, std::size_t capacity)
    : fd_(fd), name_(std::move(name)), capacity_(std::max<std::size_t>(capacity, 1)) {}

char* BatchedWriter::room() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(capacity_);
  return buffer_.get() + used_;
}

Error BatchedWriter::commit(std::size_t n) {
  if (failed()) return error_;
  // Clamped so used_ cannot pass capacity_: with 10 of 16 bytes used, commit(9) adds 6.
  used_ += std::min(n, capacity_ - used_);
  return used_ == capacity_ ? flush() : Error();
}

Error BatchedWriter::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (failed()) return error_;
    // A piece that fills the room whole goes straight out, uncopied.
    if (used_ == 0 && bytes.size() >= capacity_) return writeThrough(bytes);
    const std::size_t n = std::min(bytes.size(), roomSize());
    std::memcpy(room(), bytes.data(), n);
    bytes.remove_prefix(n);
    if (Error e = commit(n); e.failed()) return e;
  }
  return error_;
}

Error BatchedWriter::flush() {
  if (failed() || used_ == 0) return error_;
  error_ = writeAll(fd_, std::string_view(buffer_.get(), used_), name_);
  used_ = 0;
  return error_;
}

Error BatchedWriter::writeThrough(std::string_view bytes) {
  if (flush().failed() || bytes.empty()) return error_;
  error_ = writeAll(fd_, bytes, name_);
  return error_;
}

}  // namespace tavrel
