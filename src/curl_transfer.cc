#include "curl_transfer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "curl_features.h"
#include "file_io.h"
#include "platform.h"
#include "terminal_text.h"
#include "text.h"

namespace tavrel {
namespace {

// Idle connections kept in the cache at most.
constexpr long kMaxIdleConnections = 100;
// Body bytes, as they came over the wire, held for the caller before curl is
// paused until the caller has read them. Without the pause one round of curl
// reads many network buffers, so a large answer would be held whole. A gzip
// answer is held compressed and decoded only as far as the caller reads.
constexpr std::size_t kBodyHoldLimit = 64 * 1024;
// What a body gathers on its way into a file before it is written out; it
// is also written whenever the transfer waits for the network, so the file
// keeps up with a slow download.
constexpr std::size_t kFileBatchSize = 128 * 1024;
// The longest single wait for socket activity; the loop then checks the
// limits that curl does not enforce itself.
constexpr int kPollSliceMs = 200;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The status code of a status line ("HTTP/1.1 200 OK"); 0 when it has none.
int statusCode(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

std::string_view headerName(std::string_view line) {
  return line.substr(0, std::min(line.find(':'), line.size()));
}

CurlTransfer::CurlTransfer(const HttpClientOptions& options) : options_(options) {
  initCurlOnce();
  // Below it options fail one by one at the first request; say why instead.
  if (Error e = checkRunningCurl(); e.failed()) {
    initError_ = std::move(e);
    return;
  }
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) {
    initError_ = Error("cannot create the HTTP client");
    return;
  }
  CURLMcode mc = curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  if (mc != CURLM_OK) initError_ = Error(curl_multi_strerror(mc));
}

void CurlTransfer::retireConnections() {
  detach();
  retireConnections_ = false;
  CURLM* fresh = curl_multi_init();
  if (fresh == nullptr) return;  // the old cache stays rather than none
  // Closing the old cache closes its sockets through onCloseSocket.
  curl_multi_cleanup(multi_);
  multi_ = fresh;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

CurlTransfer::~CurlTransfer() {
  detach();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlTransfer::detach() {
  if (attached_) {
    curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
    // Idle from now on, not from when the request went out.
    if (const auto it = sockets_.find(attemptSocket_); it != sockets_.end()) {
      it->second.lastUsed = sleepCountingNow();
    }
  }
  paused_ = false;
}

void CurlTransfer::beginCall() { deadline_ = Clock::now() + options_.timeout; }

bool CurlTransfer::deadlinePassed() const { return Clock::now() >= deadline_; }

// Lets a paused transfer go on; curl may hand over what it held back at once.
void CurlTransfer::resume() {
  if (!paused_ || !attached_) return;
  paused_ = false;
  const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
  if (rc != CURLE_OK) finish(rc, {});
}

// A new header block: a 1xx answer's block is followed by the real one.
void CurlTransfer::headerBlockBegins(std::string_view statusLine) {
  status_ = statusCode(statusLine);
  location_.clear();
  contentEncoding_.clear();
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (self->headersComplete_) return n;  // trailers
  self->answerBegan_ = true;
  if (line.rfind("HTTP/", 0) == 0) {
    self->headerBlockBegins(line);
    return n;
  }
  if (trimBlanks(line).empty()) {
    if (self->status_ >= 200 || self->status_ == 0) self->headersComplete_ = true;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trimBlanks(line.substr(0, colon));
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  if (self->location_.empty() && asciiEqualFold(name, "Location")) {
    self->location_ = std::string(value);
  } else if (self->contentEncoding_.empty() && asciiEqualFold(name, "Content-Encoding")) {
    // Bounded: only its comparison with "gzip" matters.
    self->contentEncoding_ = std::string(value.substr(0, 16));
  }
  return n;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * count;
  if (self->discard_) {
    self->discarded_ += n;
  } else if (self->sink_) {
    // Straight on to the file: a failure makes curl stop the transfer.
    return self->deliverToSink(std::string_view(data, n)) ? n : 0;
  } else if (self->buffer_.size() >= kBodyHoldLimit) {
    // curl keeps these bytes and offers them again after resume().
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  } else {
    self->buffer_.append(data, n);
  }
  return n;
}

// Hands wire bytes of the body, decoded when they are gzip, to the file.
// On failure records why (the file's error, or the body's own) and returns
// false.
bool CurlTransfer::deliverToSink(std::string_view bytes) {
  if (!gzip_) {
    sinkError_ = sink_->append(bytes);
    sinkStopped_ = sinkError_.failed();
    return !sinkStopped_;
  }
  for (;;) {
    std::size_t got = 0;
    if (Error e = gzip_->decode(&bytes, sink_->room(), sink_->roomSize(), &got); e.failed()) {
      if (failure_.empty()) failure_ = e.text();
      sinkStopped_ = true;
      return false;
    }
    if (got == 0) return true;
    sinkError_ = sink_->commit(got);
    if (sinkError_.failed()) {
      sinkStopped_ = true;
      return false;
    }
  }
}

// Writes out what the file has gathered; false when that failed.
bool CurlTransfer::flushSink() {
  if (!sink_) return true;
  if (sinkStopped_) return false;
  sinkError_ = sink_->flush();
  sinkStopped_ = sinkError_.failed();
  return !sinkStopped_;
}

// Marks the transfer as ended with code and our own cause (may be empty).
void CurlTransfer::finish(CURLcode code, std::string cause) {
  done_ = true;
  result_ = code;
  // curl keeps an HTTP/2 connection whose stream timed out, and a path that
  // went dead would fail every request sent on it until the kernel gives
  // up, a quarter of an hour later.
  if (code == CURLE_OPERATION_TIMEDOUT) retireConnections_ = true;
  // A cause set by a callback that made curl give up stays.
  if (failure_.empty()) failure_ = std::move(cause);
  detach();
}

void CurlTransfer::collectDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) finish(msg->data.result, {});
  }
}

// curl has no limit of its own for the TLS handshake alone. The time a proxy
// takes to open its tunnel counts against the connect limit only.
bool CurlTransfer::tlsHandshakeOverdue() {
  if (!https_ || newSockets_.empty()) return false;
  curl_off_t appConnectUs = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &appConnectUs) != CURLE_OK ||
      appConnectUs != 0) {
    return false;
  }
  const Clock::time_point now = Clock::now();
  if (handshakeStart_) return now - *handshakeStart_ > options_.tlsHandshakeTimeout;
  if (viaProxy_) {
    long connectCode = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
        connectCode != 0) {
      handshakeStart_ = now;
    }
    return false;
  }
  for (int fd : newSockets_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) handshakeStart_ = now;
  }
  return false;
}

// Runs the transfer until stop() holds or the transfer has ended.
template <typename Stop>
void CurlTransfer::drive(Stop stop) {
  while (!done_ && !stop()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
      return;
    }
    collectDone();
    if (done_ || stop()) return;
    if (tlsHandshakeOverdue()) {
      finish(CURLE_OPERATION_TIMEDOUT, "TLS handshake timeout");
      return;
    }
    // curl enforces the deadline itself; this only guards against a
    // transfer that curl failed to time out.
    if (Clock::now() > deadline_ + std::chrono::seconds(1)) {
      finish(CURLE_OPERATION_TIMEDOUT, {});
      return;
    }
    // Whatever arrived is in the file before the wait.
    if (!flushSink()) return;
    int fds = 0;
    mc = curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, &fds);
    if (mc != CURLM_OK) {
      finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
      return;
    }
  }
}

TransferFailure CurlTransfer::failure() const {
  if (!failure_.empty()) return {false, failure_};
  // curl's clock runs in whole milliseconds and may strike a little before
  // ours; a connect limit shorter than the call's strikes well before it.
  const bool nearDeadline = Clock::now() + std::chrono::milliseconds(50) >= deadline_;
  if (result_ == CURLE_OPERATION_TIMEDOUT && nearDeadline) return {true, {}};
  // curl's words can quote what it was given, a proxy variable for example,
  // control characters included; an error text stays on one line.
  if (errbuf_[0] != '\0') return {false, escapeControls(errbuf_)};
  return {false, curl_easy_strerror(result_)};
}

bool CurlTransfer::awaitHeaders() {
  drive([this] { return headersComplete_; });
  if (headersComplete_ || done_) attemptEnds();
  if (headersComplete_) {
    noteProtocol();
    return true;
  }
  if (!endedCleanly()) return false;
  // Ended cleanly without the blank line our callback waits for.
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<int>(code);
  return true;
}

void CurlTransfer::drainBody(std::size_t limit) {
  discard_ = true;
  resume();
  drive([this, limit] { return discarded_ > limit; });
  detach();
}

void CurlTransfer::openBody() {
  if (done_) detach();
  if (askedForGzip_ && asciiEqualFold(contentEncoding_, "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
  }
}

void CurlTransfer::abandonBody() {
  detach();
  buffer_.clear();
  bufferPos_ = 0;
}

// How the body ended once curl is done with it: a gzip stream that stops
// short of its end is a failed read, not a shorter body.
std::optional<TransferFailure> CurlTransfer::finishedBody() {
  if (!endedCleanly()) return failure();
  if (gzip_) {
    if (Error e = gzip_->finish(); e.failed()) return TransferFailure{false, e.text()};
  }
  return std::nullopt;
}

BodyOutcome CurlTransfer::writeTo(int fd, const std::string& path) {
  sink_.emplace(fd, path, kFileBatchSize);
  sinkError_ = Error();
  sinkStopped_ = false;
  // What is held already goes first, then the rest as curl receives it,
  // without pausing the transfer. The hold's room is given back: the file's
  // batch takes over.
  const std::string_view held = std::string_view(buffer_).substr(bufferPos_);
  bool ok = true;
  if (gzip_) {
    ok = deliverToSink(held);
  } else {
    sinkError_ = sink_->writeThrough(held);
    sinkStopped_ = sinkError_.failed();
    ok = !sinkStopped_;
  }
  std::string().swap(buffer_);
  bufferPos_ = 0;
  if (ok && !done_) {
    resume();
    drive([this] { return sinkStopped_; });
  }
  flushSink();
  sink_.reset();
  if (sinkStopped_) {
    detach();
    if (sinkError_.failed()) return {std::exchange(sinkError_, Error()), std::nullopt};
    return {Error(), failure()};
  }
  return {Error(), finishedBody()};
}

BodyOutcome CurlTransfer::read(char* buf, std::size_t n, std::size_t* got) {
  for (;;) {
    if (gzip_) {
      std::string_view held(buffer_.data() + bufferPos_, buffer_.size() - bufferPos_);
      const Error e = gzip_->decode(&held, buf, n, got);
      bufferPos_ = buffer_.size() - held.size();
      if (e.failed()) return {Error(), TransferFailure{false, e.text()}};
      if (*got > 0) return {};
    } else if (bufferPos_ < buffer_.size()) {
      const std::size_t k = std::min(n, buffer_.size() - bufferPos_);
      std::memcpy(buf, buffer_.data() + bufferPos_, k);
      bufferPos_ += k;
      *got = k;
      return {};
    }
    // Everything held has been handed out.
    buffer_.clear();
    bufferPos_ = 0;
    if (done_) break;
    // Only an empty buffer lets the transfer go on, so what is held in
    // memory stays within kBodyHoldLimit and what curl holds back for one
    // read.
    resume();
    drive([this] { return !buffer_.empty(); });
    if (buffer_.empty() && done_) break;
  }
  return {Error(), finishedBody()};
}

}  // namespace tavrel
