// A plain-HTTP server on 127.0.0.1 for answers no real server gives: the n-th
// request it reads, counted over all connections, gets replies[n] byte for
// byte (an empty reply after the last), and its connection is closed after
// it when the reply says so. Requests are taken to end at their blank line
// (no bodies). Stopped and joined on destruction.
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
  explicit ScriptedHttpServer(std::vector<Reply> replies);
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer();

  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // Requests read so far, and connections accepted.
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  void serve();

  std::vector<Reply> replies_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tavrel::testing
