#include "job_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "file_io.h"
#include "tempfile.h"
#include "unique_fd.h"

namespace tavrel {
namespace {

// The directory part of a path ("/" for a path at the root) and its last
// component.
void splitPath(const std::string& path, std::string* dir, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// The record's bytes, at most kMaxJobRecordBytes of them; false when it is
// missing, no regular file, longer, or unreadable. A symbolic link is not
// followed, and a FIFO put there cannot block the start.
bool readRecord(const std::string& recordPath, std::string* out) {
  UniqueFd fd(open(recordPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxJobRecordBytes)) {
    return false;
  }
  // One byte more than allowed tells a record that grew meanwhile.
  std::string buf(kMaxJobRecordBytes + 1, '\0');
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxJobRecordBytes) return false;
  buf.resize(have);
  *out = std::move(buf);
  return true;
}

}  // namespace

Error recordJobFile(const std::string& recordPath, const std::string& jobFile) {
  const std::string temp = recordPath + ".tmp";
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::fromErrno("open", temp, errno);
  Error err = writeAll(fd.get(), jobFile, temp);
  // Flushed before the rename, so that after a power cut the name does not
  // stand for a file whose bytes never reached the disk.
  if (err.ok() && fsync(fd.get()) != 0) err = Error::fromErrno("fsync", temp, errno);
  if (const int closeErr = fd.close(); err.ok() && closeErr != 0) {
    err = Error::fromErrno("close", temp, closeErr);
  }
  if (err.ok() && rename(temp.c_str(), recordPath.c_str()) != 0) {
    err = Error::fromErrno("rename " + temp, recordPath, errno);
  }
  if (err.failed()) {
    unlink(temp.c_str());
    return err;
  }
  std::string dir, name;
  splitPath(recordPath, &dir, &name);
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) (void)fsync(dirFd.get());
  return Error();
}

void clearJobRecord(const std::string& recordPath) { unlink(recordPath.c_str()); }

void removeRecordedJobFile(const std::string& recordPath) {
  std::string path;
  if (readRecord(recordPath, &path) && !path.empty() && path[0] == '/' &&
      path.find('\0') == std::string::npos) {
    std::string dir, name;
    splitPath(path, &dir, &name);
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // Judged by the entry itself, relative to the directory already open: a
    // symbolic link is seen as one, and unlinkat removes an entry, never
    // what a link points to.
    if (isJobTempName(name) && dirFd.valid() &&
        fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      (void)unlinkat(dirFd.get(), name.c_str(), 0);
    }
  }
  clearJobRecord(recordPath);
}

}  // namespace tavrel
