#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "test_platform.h"

namespace tavrel::testing {
namespace {

// macOS has neither pipe2, SOCK_CLOEXEC nor accept4: the flag follows the
// call (see the header on the gap this leaves). Returns fd, or -1 with errno
// set and fd closed.
int closeOnExecOrClose(int fd) {
  if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  const int err = errno;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

int pipeCloseOnExec(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

int socketCloseOnExec(int domain, int type, int protocol) {
  return closeOnExecOrClose(socket(domain, type, protocol));
}

int acceptCloseOnExec(int listenFd) {
  return closeOnExecOrClose(accept(listenFd, nullptr, nullptr));
}

int unsettledBytes(int fd) {
  // SO_NWRITE: what the send buffer still holds.
  int unsent = 0;
  socklen_t len = sizeof unsent;
  return getsockopt(fd, SOL_SOCKET, SO_NWRITE, &unsent, &len) == 0 ? unsent : -1;
}

timespec modificationTime(const struct stat& st) { return st.st_mtimespec; }

}  // namespace tavrel::testing
