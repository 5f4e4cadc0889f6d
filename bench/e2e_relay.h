// A TCP relay between the print host and the HTTPS service that counts what
// crosses the wire: bytes each way (TLS records, handshakes included), the
// connections, and a timeline of when each side sent. It never looks inside
// the encryption; it reads only the plain TLS record headers of what the
// client sends, to tell when the first application data of a connection (the
// first request) arrives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::bench {

// Nanoseconds on CLOCK_MONOTONIC.
int64_t monotonicNs();

enum class Direction : uint8_t { kToService, kFromService };

// A run of sends in one direction on one connection, with nothing from the
// other side in between and no gap longer than a millisecond.
struct Burst {
  int64_t startNs = 0;
  int64_t endNs = 0;
  uint32_t connection = 0;
  Direction direction = Direction::kToService;
  uint64_t bytes = 0;
};

struct Totals {
  uint64_t toService = 0;
  uint64_t fromService = 0;
  uint32_t connections = 0;
};

class Relay {
 public:
  // Called on the relay's thread when the first application-data record of a
  // connection arrives from the client, before it is passed on: the service
  // cannot have answered it yet.
  using FirstRequestHook = std::function<void(uint32_t connection, int64_t atNs)>;

  Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  // Listens on 127.0.0.1:listenPort and starts accepting. False with *error
  // set when the port cannot be had.
  bool start(int listenPort, std::string* error);
  // Where new connections are sent: 127.0.0.1:port. Existing ones stay.
  void setUpstream(int port);
  void setFirstRequestHook(FirstRequestHook hook);
  // Closes every connection and stops listening; returns when the threads
  // have ended.
  void stop();
  // Closes every open connection (both ends).
  void dropConnections();

  Totals totals() const;
  // Bursts that started at or after sinceNs, in order of their start.
  std::vector<Burst> bursts(int64_t sinceNs) const;
  // The end of the latest send either way, 0 before any.
  int64_t lastActivityNs() const;
  // How many times a client began sending after at least a second of silence
  // on every connection: with a host that polls every 4 s, one per claim.
  uint64_t activityPeriods() const;
  // Waits until activityPeriods() >= n, at most timeoutMs. False on timeout.
  bool waitForActivityPeriods(uint64_t n, int timeoutMs) const;
  // Forgets the timeline (not the totals).
  void clearBursts();

 private:
  struct Connection;
  void acceptLoop();
  void pump(Connection* c, Direction d);
  void record(uint32_t connection, Direction d, uint64_t bytes, int64_t startNs, int64_t endNs);

  int listenFd_ = -1;
  std::atomic<int> upstreamPort_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  FirstRequestHook hook_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  Totals totals_;
  std::vector<Burst> bursts_;
  int64_t lastActivityNs_ = 0;
  uint64_t periods_ = 0;
};

}  // namespace tavrel::bench
