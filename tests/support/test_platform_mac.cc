#include <arpa/inet.h>
#include <fcntl.h>
#include <libproc.h>
#include <malloc/malloc.h>
#include <sys/proc_info.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The descriptor table of process pid; empty when it cannot be read.
std::vector<proc_fdinfo> descriptorsOf(pid_t pid) {
  // The first call gives room for the table as it may grow; the second
  // says how much of it was filled.
  const int room = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return {};
  std::vector<proc_fdinfo> table(static_cast<std::size_t>(room) / PROC_PIDLISTFD_SIZE + 16);
  const int filled = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, table.data(),
                                  static_cast<int>(table.size() * PROC_PIDLISTFD_SIZE));
  table.resize(filled > 0 ? static_cast<std::size_t>(filled) / PROC_PIDLISTFD_SIZE : 0);
  return table;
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

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (const proc_fdinfo& d : descriptorsOf(getpid())) fds.push_back(d.proc_fd);
  std::sort(fds.begin(), fds.end());
  return fds;
}

long long allocatorBytesInUse() {
  malloc_statistics_t all{};
  malloc_zone_statistics(nullptr, &all);  // every zone
  return static_cast<long long>(all.size_in_use);
}

MemoryFigures memoryOf(pid_t pid) {
  MemoryFigures figures;
  rusage_info_v4 usage{};
  if (proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) == 0) {
    figures.resident = usage.ri_resident_size;
    figures.anonymous = usage.ri_phys_footprint;
    figures.peak = usage.ri_lifetime_max_phys_footprint;
  }
  return figures;
}

std::string executableOf(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(pid, path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

int unacceptedConnections(pid_t pid, int port) {
  for (const proc_fdinfo& d : descriptorsOf(pid)) {
    if (d.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, d.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
      continue;
    }
    if (info.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN || ntohs(static_cast<uint16_t>(tcp.tcpsi_ini.insi_lport)) != port) continue;
    // soi_qlen: connections complete and waiting for accept().
    return info.psi.soi_qlen;
  }
  return -1;
}

bool enterOwnNetworkNamespace(std::string* why) {
  *why = "macOS has no network namespaces";
  return false;
}

}  // namespace tavrel::testing
