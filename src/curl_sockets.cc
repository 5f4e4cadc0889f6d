// The sockets under the HTTP client: each one's dead-path limit, when it last
// carried a request, and what the kernel counted on the one each request went
// out on, which is what the resend rule is decided from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "curl_transfer.h"

namespace tavrel {
namespace {

// Data unacknowledged this long ends a connection: a live path acknowledges
// within a round trip, even a satellite one.
constexpr std::chrono::seconds kDeadPathLimit{10};
// A kept connection idle longer than this, by a clock that counts sleep, is
// not used again: the computer may have slept and woken on another network.
// Polling every few seconds never comes near it.
constexpr std::chrono::seconds kMaxIdleTime{30};

// The numeric address and port of one end of a socket.
bool endpoint(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return false;
    *port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return false;
    *port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *ip = text;
  return true;
}

}  // namespace

curl_socket_t CurlTransfer::onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (self->attempts_ > 0) {
    // Once the request has gone out, only curl's own retry opens another
    // connection (onPrereq): stopped before it costs a connection.
    self->attemptEnds();
    self->curlRetried_ = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = closeOnExecSocket(addr->family, addr->socktype, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  self->newSockets_.push_back(fd);
  self->sockets_[fd] = SocketRecord{sleepCountingNow(), false};
  return fd;
}

// On every connection, before it connects. A socket that refuses the limit
// still serves; it then only waits longer on a dead path.
int CurlTransfer::onSockopt(void*, curl_socket_t fd, curlsocktype) {
  (void)limitUnacknowledgedTime(fd, kDeadPathLimit);
  return CURL_SOCKOPT_OK;
}

int CurlTransfer::onCloseSocket(void* userp, curl_socket_t fd) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (fd == self->attemptSocket_ && !self->attemptEnded_) {
    self->attemptEnds();
    // Nothing to read yet (rather than the end or an error): the server
    // still holds the connection open.
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) self->refused_ = true;
  }
  if (fd == self->attemptSocket_) self->attemptSocket_ = -1;
  self->newSockets_.erase(std::remove(self->newSockets_.begin(), self->newSockets_.end(), fd),
                          self->newSockets_.end());
  self->sockets_.erase(fd);
  return close(fd);
}

// The socket of ours whose two ends curl names.
int CurlTransfer::socketOf(const char* primaryIp, const char* localIp, int primaryPort,
                           int localPort) const {
  for (const auto& [fd, record] : sockets_) {
    std::string ip, peerIp;
    int port = 0, peerPort = 0;
    if (endpoint(fd, false, &ip, &port) && endpoint(fd, true, &peerIp, &peerPort) &&
        port == localPort && peerPort == primaryPort && ip == localIp && peerIp == primaryIp) {
      return fd;
    }
  }
  return -1;
}

void CurlTransfer::attemptBegins(int fd) {
  attemptSocket_ = fd;
  attemptEnded_ = false;
  attemptOnKept_ =
      fd >= 0 && std::find(newSockets_.begin(), newSockets_.end(), fd) == newSockets_.end();
  trafficBeforeKnown_ = fd >= 0 && socketTraffic(fd, &trafficBefore_).ok();
  trafficAfterKnown_ = false;
  attemptHttp2_ = false;
  if (fd < 0) return;
  sockets_[fd].lastUsed = sleepCountingNow();
  attemptHttp2_ = sockets_[fd].http2;
}

void CurlTransfer::attemptEnds() {
  if (attemptEnded_ || attemptSocket_ < 0) return;
  attemptEnded_ = true;
  trafficAfterKnown_ = socketTraffic(attemptSocket_, &trafficAfter_).ok();
  sockets_[attemptSocket_].lastUsed = sleepCountingNow();
}

void CurlTransfer::noteProtocol() {
  long version = 0;
  if (attemptSocket_ >= 0 && curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    sockets_[attemptSocket_].http2 = version == CURL_HTTP_VERSION_2_0;
  }
}

// curl sends a request again by itself on a fresh connection whenever a kept
// one died before any whole header line came, and when an HTTP/2 server
// refused its stream: a POST the server may already have acted on (a claim
// would then hand out a second job), and a GET of which the first bytes of
// the status line had come. The second attempt is stopped here, and
// whether the request goes again is decided from what the sockets showed.
int CurlTransfer::onPrereq(void* userp, char* primaryIp, char* localIp, int primaryPort,
                           int localPort) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (++self->attempts_ == 1) {
    self->attemptBegins(self->socketOf(primaryIp, localIp, primaryPort, localPort));
    return CURL_PREREQFUNC_OK;
  }
  self->attemptEnds();
  self->curlRetried_ = true;
  return CURL_PREREQFUNC_ABORT;
}

std::optional<DeadAttempt> CurlTransfer::keptConnectionDied() {
  if (!done_ || !attemptOnKept_) return std::nullopt;
  if (!curlRetried_) {
    if (!failure_.empty()) return std::nullopt;
    switch (result_) {
      case CURLE_PARTIAL_FILE:  // "stream N was not closed cleanly"
      case CURLE_HTTP2:         // a GOAWAY that left the stream out
      case CURLE_HTTP2_STREAM:
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        break;
      default:
        return std::nullopt;
    }
  }
  attemptEnds();
  DeadAttempt dead;
  // Only curl's own retry follows a refused stream.
  dead.refused = refused_ && curlRetried_;
  if (!trafficBeforeKnown_ || !trafficAfterKnown_) return dead;
  // Something still unacknowledged from before is a reason for doubt too.
  dead.requestMayHaveLeft =
      trafficAfter_.out != trafficBefore_.out || trafficBefore_.unacknowledged != 0;
  // Over HTTP/2 other streams and the connection's own frames arrive too;
  // the answer of this stream shows itself as headers.
  dead.answerBegan = answerBegan_ || (!attemptHttp2_ && trafficAfter_.in != trafficBefore_.in);
  return dead;
}

bool CurlTransfer::idleConnectionKept() const {
  const std::chrono::nanoseconds now = sleepCountingNow();
  return std::any_of(sockets_.begin(), sockets_.end(), [now](const auto& entry) {
    return now - entry.second.lastUsed > kMaxIdleTime;
  });
}

}  // namespace tavrel
