/*
 * Forwards TCP bytes unchanged between loopback clients and one upstream port, counting and timing
 * them on the way. acceptLoop() pairs each client with an upstream socket and starts two pump()
 * threads, one per direction. Each pump passes what it read to record(), which keeps the totals,
 * bursts and activity periods under mu_ and wakes waitForActivityPeriods(). TLS stays encrypted:
 * ClientRecords reads only record headers to time the first request. Call setUpstream() before the
 * first client connects.
 */
#include "e2e_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::bench {
namespace {

constexpr int64_t kBurstGapNs = 1'000'000;
// A client's send after more than this much silence, in both directions and on all connections,
// begins a new activity period.
constexpr int64_t kSilenceNs = 1'000'000'000;
constexpr std::size_t kMaxBursts = 1 << 20;
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kApplicationData = 23;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Relies on SIGPIPE being ignored, as main() arranges: a peer that has gone then gives false
// instead of ending the process.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Follows the client's TLS record headers up to its first application-data
// record. The client's first record is its hello; the first record after
// that which is not a ChangeCipherSpec is its Finished (a handshake record
// under TLS 1.2, already disguised as application data under TLS 1.3); the
// next application-data record carries the first request.
class ClientRecords {
 public:
  // True when the first request begins within these bytes.
  bool feed(const char* p, std::size_t n) {
    while (n > 0 && !found_) {
      // Inside a record's body: jump over what this read holds, and leave the rest in skip_ for
      // the next call.
      if (skip_ > 0) {
        const std::size_t k = std::min<std::size_t>(skip_, n);
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      // The header is gathered byte by byte, since a read may end in the middle of it.
      header_[have_++] = static_cast<uint8_t>(*p++);
      --n;
      if (have_ < 5) continue;
      have_ = 0;
      const uint8_t type = header_[0];
      // The length is big-endian: bytes 2 and 5 give 2 * 256 + 5 = 517.
      skip_ = (static_cast<uint32_t>(header_[3]) << 8) | header_[4];
      ++records_;
      if (records_ == 1 || type == kChangeCipherSpec) continue;
      // Under TLS 1.3 the types may run 22, 20, 23, 23: the hello and the 20 are passed over, the
      // first 23 sets finishedSeen_ and the second is the request.
      if (!finishedSeen_) {
        finishedSeen_ = true;
        continue;
      }
      if (type == kApplicationData) found_ = true;
    }
    // The assignment makes this true for one call only.
    return found_ && !reported_ && (reported_ = true);
  }
  bool done() const { return found_; }

 private:
  uint8_t header_[5] = {};
  int have_ = 0;
  uint32_t skip_ = 0;
  int records_ = 0;
  bool finishedSeen_ = false;
  bool found_ = false;
  bool reported_ = false;
};

}  // namespace

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One client socket and its upstream socket. connections_ owns it while the pumps hold bare
// pointers, so it must outlive both threads; stop() joins them before it clears the list.
struct Relay::Connection {
  Connection(int c, int s) : client(c), server(s) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { closeBoth(); }
  // Called with the relay's lock held, or when no pump runs any more.
  void closeBoth() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    client = server = -1;
  }

  uint32_t id = 0;
  int client = -1;
  int server = -1;
  // One for each direction. The pump that brings it to 0 closes both sockets; closing earlier
  // could pull a descriptor from under the other pump.
  std::atomic<int> pumps{2};
  ClientRecords records;
};

Relay::Relay() = default;
Relay::~Relay() { stop(); }

bool Relay::start(int listenPort, std::string* error) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = loopback(listenPort);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    *error = "relay on 127.0.0.1:" + std::to_string(listenPort) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Relay::setUpstream(int port) { upstreamPort_ = port; }

void Relay::setFirstRequestHook(FirstRequestHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void Relay::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout bounds how long stop() waits for this thread when no client comes.
    const int r = ::poll(&p, 1, 100);
    if (stopping_) return;
    if (r <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in up = loopback(upstreamPort_);
    // Without an upstream the client is closed at once and gets no connection number.
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    int on = 1;
    // Without Nagle's delay small writes go out at once, so the relay does not add it to the times
    // measured.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto owned = std::make_unique<Connection>(client, server);
    Connection* c = owned.get();
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the pumps start, as they read it without a lock. Numbers begin at 1, and
    // curlDownload() and goDownload() count on the next one being connections + 1.
    c->id = ++totals_.connections;
    connections_.push_back(std::move(owned));
    threads_.emplace_back([this, c] { pump(c, Direction::kToService); });
    threads_.emplace_back([this, c] { pump(c, Direction::kFromService); });
    changed_.notify_all();
  }
}

void Relay::pump(Connection* c, Direction d) {
  if (d == Direction::kToService) {
    // Requests are small: read them whole to follow the record headers.
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(c->client, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // On end of input or an error, the shutdown after the loop passes the end on, while the
      // other direction can go on.
      if (n <= 0) break;
      const int64_t now = monotonicNs();
      if (!c->records.done() && c->records.feed(buf, static_cast<std::size_t>(n))) {
        FirstRequestHook hook;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Copied so that the hook runs without mu_ held and may itself call the relay.
          hook = hook_;
        }
        if (hook) hook(c->id, now);
      }
      // Recorded before the write, so the time is that of arrival here, not of a receiver that may
      // be slow.
      record(c->id, d, static_cast<uint64_t>(n), now, now);
      if (!writeAll(c->server, buf, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(c->server, SHUT_WR);
  } else {
    // Downloads are large: move them through a pipe without copying.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
      fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
      for (;;) {
        const ssize_t n = ::splice(c->server, nullptr, pipeFds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const int64_t now = monotonicNs();
        record(c->id, d, static_cast<uint64_t>(n), now, now);
        ssize_t left = n;
        // The pipe must be empty before the next round: this thread both fills and drains it, and
        // would block for good on a full one.
        while (left > 0) {
          const ssize_t w = ::splice(pipeFds[0], nullptr, c->client, nullptr,
                                     static_cast<std::size_t>(left), SPLICE_F_MOVE);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          left -= w;
        }
        if (left > 0) break;
      }
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    ::shutdown(c->client, SHUT_WR);
  }
  if (--c->pumps == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    c->closeBoth();
  }
}

void Relay::record(uint32_t connection, Direction d, uint64_t bytes, int64_t startNs,
                   int64_t endNs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (d == Direction::kToService) {
    totals_.toService += bytes;
    if (lastActivityNs_ == 0 || startNs - lastActivityNs_ > kSilenceNs) ++periods_;
  } else {
    totals_.fromService += bytes;
  }
  lastActivityNs_ = endNs;
  if (!bursts_.empty()) {
    Burst& last = bursts_.back();
    // Only the latest burst can grow, so traffic from another connection or direction splits a
    // run. Reads of one direction at 0, 0.4 and 1.2 ms form one burst; the next at 2.3 ms, 1.1 ms
    // later, starts another.
    if (last.connection == connection && last.direction == d && startNs - last.endNs < kBurstGapNs) {
      last.endNs = endNs;
      last.bytes += bytes;
      changed_.notify_all();
      return;
    }
  }
  // Past the limit new bursts are dropped, while totals and periods still count.
  if (bursts_.size() < kMaxBursts) bursts_.push_back({startNs, endNs, connection, d, bytes});
  changed_.notify_all();
}

void Relay::dropConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : connections_) {
    // Shut down, not closed: this wakes a pump blocked on the socket, and the last pump does the
    // closing.
    if (c->client >= 0) ::shutdown(c->client, SHUT_RDWR);
    if (c->server >= 0) ::shutdown(c->server, SHUT_RDWR);
  }
}

void Relay::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  // Only after the accept thread has ended, or a connection made meanwhile would be missed and its
  // pumps could block the joins.
  dropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but joined without it, because the pumps need mu_ to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  connections_.clear();
  ::close(listenFd_);
  listenFd_ = -1;
}

Totals Relay::totals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return totals_;
}

std::vector<Burst> Relay::bursts(int64_t sinceNs) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Burst> out;
  for (const Burst& b : bursts_) {
    // A burst that began before sinceNs is left out whole, even if it ended later.
    if (b.startNs >= sinceNs) out.push_back(b);
  }
  return out;
}

int64_t Relay::lastActivityNs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastActivityNs_;
}

uint64_t Relay::activityPeriods() const {
  std::lock_guard<std::mutex> lock(mu_);
  return periods_;
}

bool Relay::waitForActivityPeriods(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // periods_ counts from the relay's start, so callers ask for activityPeriods() plus the number
  // they await.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return periods_ >= n; });
}

void Relay::clearBursts() {
  std::lock_guard<std::mutex> lock(mu_);
  bursts_.clear();
}

}  // namespace tavrel::bench
