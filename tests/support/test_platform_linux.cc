/*
 * Answers the tests' questions about descriptors, memory and sockets from Linux system calls,
 * glibc's allocator statistics and text files under /proc. The /proc readers parse what the kernel
 * prints and fall back to an empty, zero or -1 result when the file cannot be read. The functions
 * keep no state between calls, but enterOwnNetworkNamespace lastingly changes the calling thread.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The listing includes the descriptor opendir itself opened, which is gone once this function
    // returns.
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

long long allocatorBytesInUse() {
  const struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc maps separately are counted in hblkhd and not in uordblks, so the two
  // are added.
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

MemoryFigures memoryOf(pid_t pid) {
  // "Name:   1234 kB" lines of /proc/<pid>/status.
  MemoryFigures figures;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    std::uint64_t* field = line.starts_with("VmRSS:")    ? &figures.resident
                           : line.starts_with("RssAnon:") ? &figures.anonymous
                           : line.starts_with("VmHWM:")   ? &figures.peak
                                                          : nullptr;
    // stoull skips the blanks and stops before the unit: "VmRSS:   1234 kB" gives 1234 * 1024 =
    // 1263616 bytes.
    if (field != nullptr) *field = std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return figures;
}

std::string executableOf(pid_t pid) {
  char path[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  // readlink cuts a long path without saying so, so a result that fills the buffer counts as
  // unknown.
  return n > 0 && n < static_cast<ssize_t>(sizeof path) ? std::string(path, n) : std::string();
}

int unacceptedConnections(pid_t, int port) {
  // For a listening socket the kernel shows the accept queue's length as
  // rx_queue in /proc/net/tcp. The table is the network namespace's, not one
  // process's: any listener on the address counts.
  char address[32];
  std::snprintf(address, sizeof address, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // State 0A is LISTEN. The queues field is tx:rx in hex, so "00000000:00000003" returns 3.
    if (local == address && state == "0A") {
      return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

bool enterOwnNetworkNamespace(std::string* why) {
  if (geteuid() != 0) {
    *why = "a network namespace of its own needs root";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // A new network namespace starts with loopback down. The command inherits the calling thread's
  // namespace and so acts on the new one.
  if (std::system("ip link set lo up") != 0) {
    *why = "\"ip link set lo up\" failed (is iproute2 installed?)";
    return false;
  }
  return true;
}

}  // namespace tavrel::testing
