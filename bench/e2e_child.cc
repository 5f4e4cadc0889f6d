/*
 * Spawns one program per Child, watches it and reaps it with its usage figures. start() builds the
 * argument and environment arrays, spawns the program as leader of a new process group and keeps
 * its pid; wait() then polls it to its end or a timeout, while stop() ends the whole group. A pid_
 * of -1 means no child is held, so after either of them the other returns at once. waitForPort()
 * stands apart and tells when a server on loopback has begun to accept.
 */
#include "e2e_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "e2e_proc.h"
#include "e2e_relay.h"

extern char** environ;

namespace tavrel::bench {

Child::~Child() { stop(); }

bool Child::start(const std::vector<std::string>& argv,
                  const std::optional<std::map<std::string, std::string>>& env,
                  const std::string& outputPath, std::string* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (env) {
    for (const auto& [k, v] : *env) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete: a push_back that reallocates would move
    // the strings and leave earlier pointers dangling.
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order added, so descriptor 2 becomes a copy of the file just opened as
  // 1, and both streams append to it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A process group of its own, so that stopping it also stops whatever it
  // started (a wrapper's program, a print command still running).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the group the child's own pid as its number, which is why wait() and stop() can
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  startedNs_ = monotonicNs();
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(),
                              env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps stop() from signalling some other
    // group.
    pid_ = -1;
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

ChildExit Child::wait(int timeoutMs) {
  ChildExit e;
  if (pid_ <= 0) return e;
  const int64_t until = monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  int wstatus = 0;
  for (int i = 0;; ++i) {
    // Every 10 ms, not to take the CPU from the child; a zombie has no figure
    // any more.
    if (i % 10 == 0) e.peakRssKiB = std::max(e.peakRssKiB, peakRssKiB(pid_));
    // With WNOHANG this returns 0 while the child runs; once it has ended, the same call reaps it
    // and fills in the usage.
    const pid_t r = wait4(pid_, &wstatus, WNOHANG, &e.usage);
    if (r == pid_) break;
    if (monotonicNs() > until) {
      kill(-pid_, SIGKILL);
      wait4(pid_, &wstatus, 0, &e.usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  e.wallNs = monotonicNs() - startedNs_;
  e.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  pid_ = -1;
  return e;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const int64_t until = monotonicNs() + 5'000'000'000;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (monotonicNs() > until) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever of the group outlived its leader.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

bool waitForPort(int port, int timeoutMs) {
  const int64_t until = monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (monotonicNs() < until) {
    // Each try takes a new socket, since one whose connect failed cannot portably be used again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tavrel::bench
