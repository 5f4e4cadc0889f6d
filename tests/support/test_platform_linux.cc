#include <fcntl.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool enterOwnNetworkNamespace(std::string* why) {
  if (geteuid() != 0) {
    *why = "a network namespace of its own needs root";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  if (std::system("ip link set lo up") != 0) {
    *why = "\"ip link set lo up\" failed (is iproute2 installed?)";
    return false;
  }
  return true;
}

}  // namespace tavrel::testing
