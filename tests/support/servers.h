// Real servers for tests, started on free loopback ports with their files in
// a directory the test owns, and stopped (by their own PID) when the object
// goes out of scope. When a server does not accept connections within a few
// seconds the current test fails with the server's log, and ready() is false.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"

namespace tavrel::testing {

// A child process with its output in a log file; killed and reaped on
// destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Starts argv[0] (searched on PATH) with stdout and stderr to outputPath,
  // then waits until 127.0.0.1:port accepts a connection. diagnostics lists
  // files whose text goes into the failure message.
  bool start(const std::vector<std::string>& argv, const std::string& outputPath, int port,
             const std::vector<std::string>& diagnostics);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An HTTP proxy that tunnels CONNECT (tinyproxy); its log records every
// CONNECT with the target host and port.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  ServerProcess process_;
};

struct NginxOptions {
  int port = 0;       // 0: a free port
  bool http2 = true;  // false: HTTP/1.1 only
  // Extra directives for the http block, for example "keepalive_requests 3;".
  std::string httpDirectives;
};

// nginx with TLS and HTTP/2 on 127.0.0.1, gzip for text, serving the files
// under <dir>/www. Its access log has one line per request: the connection's
// serial number, method, URI, protocol ("HTTP/2.0" or "HTTP/1.1"), status,
// body bytes sent, and the Content-Encoding it answered with, in double quotes.
class Nginx {
 public:
  // certFile and keyFile: the server certificate (chain) and its key.
  // locations: extra "location" blocks for the server section.
  Nginx(const std::string& dir, const std::string& certFile, const std::string& keyFile,
        const std::string& locations = "", const NginxOptions& options = {});
  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& www() const { return www_; }
  std::string accessLog() const;

 private:
  std::string dir_;
  std::string www_;
  int port_ = 0;
  bool ready_ = false;
  ServerProcess process_;
};

}  // namespace tavrel::testing
