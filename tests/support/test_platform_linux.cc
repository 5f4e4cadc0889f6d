#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_platform.h"

namespace tavrel::testing {

int pipeCloseOnExec(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

int socketCloseOnExec(int domain, int type, int protocol) {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int acceptCloseOnExec(int listenFd) { return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

int unsettledBytes(int fd) {
  int unacknowledged = 0;
  return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 ? unacknowledged : -1;
}

timespec modificationTime(const struct stat& st) { return st.st_mtim; }

}  // namespace tavrel::testing
