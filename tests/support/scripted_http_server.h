// An HTTP/1.1 server on 127.0.0.1 for answers no real server gives: the n-th
// request it reads, counted over all connections, gets replies[n] byte for
// byte (an empty reply after the last), and its connection is closed after
// it when the reply says so. Plain, or TLS with the test CA's certificate
// (no ALPN, so clients speak HTTP/1.1); over TLS a connection is closed as
// servers close one at their keep-alive timeout: close_notify, then FIN.
// Requests are taken to end at their blank line (no bodies). Stopped and
// joined on destruction.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tavrel::testing {

class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  enum class Transport { kPlain, kTls };
  explicit ScriptedHttpServer(std::vector<Reply> replies, Transport transport = Transport::kPlain);
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer();

  // "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>"
  std::string url(const std::string& path) const;
  // Requests read so far, and connections accepted.
  int requests() const { return requests_; }
  int connections() const { return connections_; }

  // Closes every open connection, as an idle one is closed at a keep-alive
  // timeout, and returns once that is done.
  void closeConnections();

 private:
  void serve();

  std::vector<Reply> replies_;
  Transport transport_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closesAsked_{0};
  std::atomic<int> closesDone_{0};
  std::thread thread_;
};

}  // namespace tavrel::testing
