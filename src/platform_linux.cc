#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with its byte counts (glibc's lacks them)
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

namespace tavrel {

std::string startedExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

Error closeOnExecPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe2", "", errno);
  return {};
}

int closeOnExecSocket(int domain, int type, int protocol) {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

Error closeOtherDescriptorsOnSpawn(posix_spawnattr_t*, posix_spawn_file_actions_t* actions) {
  // libcurl's sockets are not all close-on-exec, so close everything in the
  // child rather than trusting the flags of each descriptor.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) {
    return Error::fromErrno("posix_spawn_file_actions_addclosefrom_np", "", rc);
  }
  return {};
}

Error limitUnacknowledgedTime(int fd, std::chrono::seconds limit) {
  const unsigned int ms = static_cast<unsigned int>(limit.count() * 1000);
  if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    return Error::fromErrno("setsockopt TCP_USER_TIMEOUT", "", errno);
  }
  return {};
}

Error socketTraffic(int fd, SocketTraffic* traffic) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return Error::fromErrno("getsockopt TCP_INFO", "", errno);
  }
  // Kernels before 4.6 fill in less than these counters.
  if (len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return Error("getsockopt TCP_INFO: no byte counts");
  }
  int queued = 0;  // taken, not yet acknowledged
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return Error::fromErrno("ioctl SIOCOUTQ", "", errno);
  traffic->unacknowledged = static_cast<std::uint64_t>(queued);
  traffic->out = info.tcpi_bytes_acked + traffic->unacknowledged;
  // Segments that carried data: the byte count would also count a FIN.
  traffic->in = info.tcpi_data_segs_in;
  return {};
}

std::chrono::nanoseconds sleepCountingNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tavrel
