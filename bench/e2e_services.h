// The pieces the end-to-end benchmark starts and talks to: child processes
// that are stopped when their owner goes, nginx in front of the stand-in
// print service, and the stand-in's admin endpoints.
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

// The whole text of a file; empty when it cannot be read.
std::string readText(const std::string& path);
bool writeText(const std::string& path, const std::string& text, int mode = 0644);

struct NginxPorts {
  int http2 = 0;      // TLS, HTTP/2 and HTTP/1.1 offered
  int http1 = 0;      // TLS, HTTP/1.1 only
  int standIn = 0;    // where /api/ goes
};

// nginx.conf for dir (logs, pid, temporary files), www as the root for
// static files, /api/ passed on to the stand-in over kept TLS connections.
std::string nginxConfig(const std::string& dir, const std::string& www, const std::string& cert,
                        const std::string& key, const std::string& caFile, NginxPorts ports);

// The stand-in's admin endpoints over HTTPS, trusting caFile.
class StandInAdmin {
 public:
  StandInAdmin(std::string baseURL, std::string caFile)
      : base_(std::move(baseURL)), ca_(std::move(caFile)) {}
  // POST path with body; the answer's body, or nullopt with *error set when
  // the status is not 200.
  std::optional<std::string> post(const std::string& pathAndQuery, const std::string& body,
                                  std::string* error) const;
  std::optional<std::string> get(const std::string& pathAndQuery, std::string* error) const;

 private:
  std::optional<std::string> call(bool post, const std::string& pathAndQuery,
                                  const std::string& body, std::string* error) const;
  std::string base_;
  std::string ca_;
};

}  // namespace tavrel::bench
