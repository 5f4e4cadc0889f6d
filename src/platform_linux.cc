#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace tavrel
