/*
 * Opens, accepts and connects IPv4 loopback sockets, and reports failure through return values,
 * errno or a stored text. accept() polls the listening socket together with a pipe that shutDown()
 * writes to, which lets one thread release another.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "test_platform.h"

namespace tavrel::testing {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

LoopbackListener::LoopbackListener(int port, int backlog) {
  // The pipe comes first, so a listener that is ok() can be woken. On failure both ends go back to
  // -1, which the destructor skips.
  if (pipeCloseOnExec(wake_) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    wake_[0] = wake_[1] = -1;
    return;
  }
  const int fd = socketCloseOnExec(AF_INET, SOCK_STREAM);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopbackAddress(port);
  socklen_t len = sizeof addr;
  // The chain stops at the first failing call and keeps its name. getsockname overwrites addr with
  // the bound port, which matters when port is 0.
  const char* failed = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ? "bind"
                       : listen(fd, backlog) != 0                                      ? "listen"
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0
                           ? "getsockname"
                           : nullptr;
  if (failed != nullptr) {
    error_ = std::string(failed) + " 127.0.0.1:" + std::to_string(port) + ": " +
             std::strerror(errno);
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

int LoopbackListener::accept() {
  while (fd_ >= 0 && !stopped_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The stop wins when both descriptors are ready, so no waiting connection is handed out after
    // it.
    if (stopped_ || fds[1].revents != 0) break;
    if (fds[0].revents != 0) return acceptCloseOnExec(fd_);
  }
  errno = ECANCELED;
  return -1;
}

void LoopbackListener::shutDown() {
  stopped_ = true;
  // The byte is never read, so the pipe stays readable for every waiter.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

int connectLoopback(int port) {
  const int fd = socketCloseOnExec(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason connect failed is kept across it.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int freeLoopbackPort() {
  const int fd = socketCloseOnExec(AF_INET, SOCK_STREAM);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  }
  close(fd);
  return port;
}

}  // namespace tavrel::testing
