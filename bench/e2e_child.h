// Child processes of the end-to-end benchmark: started with standard input
// from /dev/null and their output in a file, in a process group of their
// own, and stopped with that group when their owner goes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::bench {

struct ChildExit {
  int status = -1;  // exit status, -1 when ended by a signal
  int64_t wallNs = 0;
  rusage usage{};
  // The child's own peak resident memory, read while it ran. Not usage's
  // ru_maxrss: a child spawned without a copy of our memory has shared it
  // until its exec, and ru_maxrss counts that.
  uint64_t peakRssKiB = 0;
};

// A child process: standard input from /dev/null, standard output and error
// appended to one file. Stopped (SIGTERM, then SIGKILL) and reaped when the
// object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // env: the whole environment, or the benchmark's own when absent.
  bool start(const std::vector<std::string>& argv,
             const std::optional<std::map<std::string, std::string>>& env,
             const std::string& outputPath, std::string* error);
  pid_t pid() const { return pid_; }
  int64_t startedNs() const { return startedNs_; }
  // Waits for the end, at most timeoutMs (then kills it); wallNs counts from
  // just before the start.
  ChildExit wait(int timeoutMs);
  void stop();

 private:
  pid_t pid_ = -1;
  int64_t startedNs_ = 0;
};

// Waits until 127.0.0.1:port accepts a connection, at most timeoutMs.
bool waitForPort(int port, int timeoutMs);

}  // namespace tavrel::bench
