#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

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

Error limitUnacknowledgedTime(int fd, std::chrono::seconds limit) {
  // Seconds of retransmission after which the connection is dropped.
  const int seconds = static_cast<int>(limit.count());
  if (setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &seconds, sizeof seconds) != 0) {
    return Error::fromErrno("setsockopt TCP_RXT_CONNDROPTIME", "", errno);
  }
  return {};
}

Error socketTraffic(int fd, SocketTraffic* traffic) {
  tcp_connection_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0) {
    return Error::fromErrno("getsockopt TCP_CONNECTION_INFO", "", errno);
  }
  // The send buffer holds what was taken and is not yet acknowledged.
  traffic->unacknowledged = info.tcpi_snd_sbbytes;
  traffic->out = info.tcpi_txbytes - info.tcpi_txretransmitbytes + info.tcpi_snd_sbbytes;
  traffic->in = info.tcpi_rxbytes;
  return {};
}

std::chrono::nanoseconds sleepCountingNow() {
  // Apple's CLOCK_MONOTONIC goes on during sleep (CLOCK_UPTIME_RAW stops).
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tavrel
