#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrel {

std::string startedExecutablePath() {
  // The path the kernel handed to the process, as given: possibly relative.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
}

// macOS has neither pipe2 nor SOCK_CLOEXEC; the flag is set right after.
// That leaves no gap in practice: this program starts children from its one
// thread only, and with POSIX_SPAWN_CLOEXEC_DEFAULT.
Error closeOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return Error::fromErrno("pipe", "", errno);
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return Error::fromErrno("fcntl", "", err);
    }
  }
  return {};
}

int closeOnExecSocket(int domain, int type, int protocol) {
  const int fd = socket(domain, type, protocol);
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Error closeOtherDescriptorsOnSpawn(posix_spawnattr_t* attr, posix_spawn_file_actions_t*) {
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(attr, &flags); rc != 0) {
    return Error::fromErrno("posix_spawnattr_getflags", "", rc);
  }
  if (int rc = posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT); rc != 0) {
    return Error::fromErrno("posix_spawnattr_setflags", "", rc);
  }
  return {};
}

}  // namespace tavrel
