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
#include <utility>

#include "curl_transfer.h"

namespace tavrel {
namespace {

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

// Whether a kept connection shows itself closed by the server. An idle
// HTTP/1.1 connection has nothing to read, so any byte waiting (a TLS
// close_notify is one), its end or an error means the server is done with
// it; an HTTP/2 server may send frames at any time, so there only the end or
// an error counts.
bool keptConnectionClosed(int fd, bool http2) {
  char byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return !http2;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Nothing to read yet (rather than the end or an error): the server still
// holds the connection open.
bool serverHoldsOpen(int fd) {
  char byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

// curl's own retry of the hop's request is about to begin. Whether the
// server still held the first attempt's connection open is read now when
// curl has not closed it yet (8.x retries a refused stream first and closes
// later; 7.88 closes first, and onCloseSocket reads it then).
void CurlTransfer::curlRetries() {
  if (!attemptEnded_ && attemptSocket_ >= 0) refused_ = serverHoldsOpen(attemptSocket_);
  attemptEnds();
  curlRetried_ = true;
}

curl_socket_t CurlTransfer::onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (self->attempts_ > 0) {
    // Once the request has gone out, only curl's own retry opens another
    // connection (onPrereq): stopped before it costs a connection.
    self->curlRetries();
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
    self->refused_ = serverHoldsOpen(fd);
    self->attemptEnds();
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
  tlsRecordsIn_ = 0;
  tlsDataIn_ = false;
  tlsPendingType_ = 0;
  attemptUnacknowledged_ = false;
  long osErrno = 0;
  timedOutBefore_ = curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
                    osErrno == ETIMEDOUT;
  if (fd < 0) return;
  sockets_[fd].lastUsed = sleepCountingNow();
  attemptHttp2_ = sockets_[fd].http2;
}

// The kernel ends a connection with ETIMEDOUT only when data on it went
// unacknowledged for the limit set on every socket (no keepalive probes are
// asked for). curl records the error of the failed read or write, and may
// overwrite it soon after (closing a TLS connection whose socket is gone
// fails with EPIPE), so it is read at every message curl writes while the
// attempt lasts, and once more when it ends.
void CurlTransfer::noteSocketError() {
  long osErrno = 0;
  if (!timedOutBefore_ && curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
      osErrno == ETIMEDOUT) {
    attemptUnacknowledged_ = true;
  }
}

void CurlTransfer::attemptEnds() {
  if (attemptEnded_ || attemptSocket_ < 0) return;
  attemptEnded_ = true;
  noteSocketError();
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
//
// It is also the last moment before a request is written: a kept connection
// that the server has closed meanwhile (curl's own check takes a waiting
// close_notify for a live connection) is let go here, so that the request
// goes out on a new one as a request of which nothing was written.
int CurlTransfer::onPrereq(void* userp, char* primaryIp, char* localIp, int primaryPort,
                           int localPort) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (++self->attempts_ == 1) {
    const int fd = self->socketOf(primaryIp, localIp, primaryPort, localPort);
    self->attemptBegins(fd);
    if (self->attemptOnKept_ && keptConnectionClosed(fd, self->attemptHttp2_)) {
      self->attemptEnds();
      self->keptFoundClosed_ = true;
      // curl keeps an HTTP/2 connection after a stopped transfer; once shut
      // down, its own check drops it.
      shutdown(fd, SHUT_RDWR);
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
  self->curlRetries();
  return CURL_PREREQFUNC_ABORT;
}

// curl's debug function sees, from the TLS library's message trace, each
// record that arrives: its 5-byte header and, under TLS 1.3, where the
// header always says application data, the inner type as one byte after
// it. That tells the answer's bytes from a close_notify, a session ticket or
// a key update as soon as they arrive, before curl has a whole header line.
// A library that traces no records leaves the kernel's counts to decide.
int CurlTransfer::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* self = static_cast<CurlTransfer*>(userp);
  if (type == CURLINFO_TEXT && self->attemptSocket_ >= 0 && !self->attemptEnded_) {
    self->noteSocketError();
  }
  if (type != CURLINFO_SSL_DATA_IN || size == 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Content types: change_cipher_spec, alert, handshake, application_data,
  // heartbeat.
  const bool contentType = bytes[0] >= 20 && bytes[0] <= 24;
  if (size == 5 && contentType && bytes[1] == 3) {
    self->tlsRecordTypeSeen(self->tlsPendingType_);
    self->tlsPendingType_ = bytes[0];
    ++self->tlsRecordsIn_;
  } else if (size == 1 && contentType && self->tlsPendingType_ != 0) {
    self->tlsPendingType_ = bytes[0];
    self->tlsRecordTypeSeen(std::exchange(self->tlsPendingType_, 0));
  }
  return 0;
}

void CurlTransfer::tlsRecordTypeSeen(int type) {
  constexpr int kApplicationData = 23;
  if (type == kApplicationData) tlsDataIn_ = true;
}

// Whether the HTTP/2 server declared the attempt's stream unprocessed: it
// refused it, or a GOAWAY left it out (which nghttp2 turns into a refusal of
// the stream). Read from what curl did, not from its words, which differ
// between versions: it let go of the connection while the server still held
// it open, before any header of the stream came, and either sent the request
// again by itself, which it does for a refused stream alone once a
// connection is still open, or ended the transfer with its code for a
// GOAWAY (7.88 does the latter for a stream a GOAWAY left out, 8.x the
// former). Over HTTP/1.1 curl's retry only means the kept connection ended,
// and a server's FIN may follow its close_notify a moment later; on a new
// connection, whose protocol is not known before an answer, curl retries
// nothing else.
bool CurlTransfer::streamUnprocessed() const {
  const bool http2 = attemptHttp2_ || !attemptOnKept_;
  return http2 && refused_ && !answerBegan_ && (curlRetried_ || result_ == CURLE_HTTP2);
}

std::optional<DeadAttempt> CurlTransfer::keptConnectionDied() {
  if (!done_) return std::nullopt;
  if (keptFoundClosed_) return DeadAttempt{false, false, false, false};
  const bool unprocessed = streamUnprocessed();
  if (!attemptOnKept_ && !unprocessed) return std::nullopt;
  if (!curlRetried_ && !unprocessed) {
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
  dead.refused = unprocessed;
  dead.unacknowledged = attemptUnacknowledged_;
  if (!trafficBeforeKnown_ || !trafficAfterKnown_) return dead;
  // Something still unacknowledged from before is a reason for doubt too.
  dead.requestMayHaveLeft =
      trafficAfter_.out != trafficBefore_.out || trafficBefore_.unacknowledged != 0;
  // Over HTTP/2 other streams and the connection's own frames arrive too;
  // the answer of this stream shows itself as headers.
  if (answerBegan_ || attemptHttp2_ || unprocessed) {
    dead.answerBegan = answerBegan_;
  } else if (https_ && tlsRecordsIn_ > 0) {
    tlsRecordTypeSeen(std::exchange(tlsPendingType_, 0));
    dead.answerBegan = tlsDataIn_;
  } else {
    dead.answerBegan = trafficAfter_.in != trafficBefore_.in;
  }
  return dead;
}

bool CurlTransfer::idleConnectionKept() const {
  const std::chrono::nanoseconds now = sleepCountingNow();
  return std::any_of(sockets_.begin(), sockets_.end(), [now](const auto& entry) {
    return now - entry.second.lastUsed > kMaxIdleTime;
  });
}

}  // namespace tavrel
