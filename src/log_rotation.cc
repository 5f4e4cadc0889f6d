/*
 * Moves a log's content to a second file and empties the log in place. The content goes into a
 * temporary file and is renamed to its final name, and only then is the log truncated. Last, the
 * other descriptors open on the same file are moved to its new end, a step that has to follow the
 * truncation.
 */
#include "log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_io.h"
#include "unique_fd.h"

namespace tavrel {
namespace {

// Copies the bytes of in from offset 0 into the new file at path.
Error copyContent(int in, mode_t mode, const std::string& path) {
  UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error::fromErrno("open", path, errno);
  // fchmod, unlike the mode given at creation, is not narrowed by the umask.
  if (fchmod(out.get(), mode) != 0) return Error::fromErrno("chmod", path, errno);
  std::vector<char> buf(64 * 1024);
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, and a short read is harmless because at advances by n:
    // 150000 unchanging bytes can arrive as 65536, 65536 and 18928, then 0 ends the loop.
    const ssize_t n = pread(in, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read", path, errno);
    if (n == 0) break;
    if (Error e = writeAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), path);
        e.failed()) {
      return e;
    }
    at += n;
  }
  if (const int err = out.close(); err != 0) return Error::fromErrno("close", path, err);
  return Error();
}

}  // namespace

Error rotateLog(int fd, const std::string& path, std::initializer_list<int> sharers) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::fromErrno("fstat", path, errno);
  const std::string older = path + ".1";
  const std::string temp = older + ".tmp";
  Error err = copyContent(fd, st.st_mode & 07777, temp);
  if (err.ok() && rename(temp.c_str(), older.c_str()) != 0) {
    err = Error::fromErrno("rename " + temp, older, errno);
  }
  if (err.failed()) unlink(temp.c_str());
  if (ftruncate(fd, 0) != 0 && err.ok()) err = Error::fromErrno("ftruncate", path, errno);
  for (const int other : sharers) {
    struct stat o;
    // Device and inode together identify a file, so a console on a terminal or pipe is left alone.
    if (other < 0 || other == fd || fstat(other, &o) != 0 || o.st_dev != st.st_dev ||
        o.st_ino != st.st_ino) {
      continue;
    }
    const int flags = fcntl(other, F_GETFL);
    if (flags != -1 && (flags & O_APPEND) == 0) (void)lseek(other, 0, SEEK_END);
  }
  return err;
}

}  // namespace tavrel
