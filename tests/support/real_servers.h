// Real server software in front of the stand-in print service, as a print
// service may be deployed: nginx, Apache httpd or a service on Go's net/http,
// each terminating TLS with the test CA's server certificate (every name it
// covers reaches the same server) on 127.0.0.1 and passing every request on
// to the stand-in. Each request goes to the stand-in on a connection of its
// own, never a kept one, so the stand-in sees a request exactly as often as
// the server in front received it. The server's idle limit on kept
// connections is the one under test; everything it writes (configuration,
// logs, pid file) stays in a directory the test owns, and the server is
// stopped by its own PID when the object goes.
#pragma once

#include <memory>
#include <string>

#include "servers.h"

namespace tavrel::testing {

enum class FrontKind { nginx, apache, go };

// "nginx", "Apache httpd", "Go net/http".
std::string frontName(FrontKind kind);

// Empty when the server's program is there to run (and, for Apache, the
// modules it needs); otherwise what is missing, for a skipped test.
std::string frontMissing(FrontKind kind);

struct FrontOptions {
  int port = 0;          // where it listens on 127.0.0.1
  bool http2 = true;     // false: HTTP/1.1 only
  int keepAliveSeconds = 5;  // how long a kept connection may idle, both protocols
  int backendPort = 0;   // the stand-in's, reached as https://localhost:<port>
};

class FrontServer {
 public:
  // Starts kind in dir, which must exist. Check ready(); a server that did
  // not come up has failed the current test with its log.
  FrontServer(FrontKind kind, const std::string& dir, const FrontOptions& options);
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;
  ~FrontServer();

  bool ready() const { return ready_; }
  // What the server logged: its requests and its errors, for failure
  // messages.
  std::string logs() const;
  // A graceful reload as an operator makes one (nginx -s reload: SIGHUP to
  // the master process this object started). False, with the test failed,
  // for a server other than nginx or when the signal could not be sent.
  bool reload();

 private:
  FrontKind kind_;
  std::string dir_;
  bool ready_ = false;
  std::unique_ptr<Nginx> nginx_;
  ServerProcess process_;  // Apache httpd or the Go service
};

}  // namespace tavrel::testing
