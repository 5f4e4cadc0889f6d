/*
 * Moves bytes in loops over write(2) and read(2) that retry on EINTR and stop at the first other
 * failure. writeWholeFile passes its descriptor to writeAll, so both writing paths share one loop.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace tavrel {
std::string_view standardName(int fd) {
  switch (fd) {
    case STDIN_FILENO: return "/dev/stdin";
    case STDOUT_FILENO: return "/dev/stdout";
    case STDERR_FILENO: return "/dev/stderr";
    default: return "";
  }
}

Error writeAll(int fd, std::string_view text, std::string_view name) {
  // With fd 1 an error reads "write /dev/stdout: ..."; with fd 7 the name stays empty and it reads
  // "write: ...".
  if (name.empty()) name = standardName(fd);
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", name, errno);
    }
    // write(2) never returns 0 for a non-empty buffer unless it cannot make
    // progress; looping on it would never end.
    if (n == 0) return Error("write " + std::string(name) + ": short write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_TRUNC empties the file before anything is written, so a later failure leaves it empty or
  // partial.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error::fromErrno("open", path, errno);
  if (Error e = writeAll(fd.get(), content, path); e.failed()) return e;
  // Some file systems report a failed write only at close.
  if (int err = fd.close(); err != 0) return Error::fromErrno("close", path, err);
  return {};
}

Error readWholeFile(const std::string& path, std::string* content) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", path, errno);
  // A failed open leaves *content untouched; a failed read leaves the bytes read so far.
  content->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) return {};
    content->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tavrel
