#include "http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "file_io.h"
#include "gzip_decoder.h"
#include "platform.h"
#include "proxy_env.h"
#include "terminal_text.h"
#include "text.h"
#include "url.h"

namespace tavrel {
namespace {

using Clock = std::chrono::steady_clock;

// One call sends at most this many requests: the first and nine redirects.
constexpr int kMaxRequests = 10;
// An idle connection older than this is not reused (seconds).
constexpr long kMaxConnectionAge = 90;
// Idle connections kept in the cache at most.
constexpr long kMaxIdleConnections = 100;
// Bytes of a redirect's body read and thrown away so that its connection can
// serve the next request; a longer body costs the connection instead.
constexpr std::size_t kRedirectDrainLimit = 4096;
// Body bytes, as they came over the wire, held for the caller before curl is
// paused until the caller has read them. Without the pause one round of curl
// reads many network buffers, so a large answer would be held whole. A gzip
// answer is held compressed and decoded only as far as the caller reads.
constexpr std::size_t kBodyHoldLimit = 64 * 1024;
// Room for decoded bytes on their way from a gzip body to a file.
constexpr std::size_t kScratchSize = 64 * 1024;
// The longest single wait for socket activity; the loop then checks the
// limits that curl does not enforce itself.
constexpr int kPollSliceMs = 200;

constexpr char kTimeoutAwaitingHeaders[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr char kTimeoutReadingBody[] =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get": the method as it opens an error text.
std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  return method.front() + asciiLower(method.substr(1));
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The name of a "Name: value" header line; the whole line when it has no colon.
std::string_view headerName(std::string_view line) {
  return line.substr(0, std::min(line.find(':'), line.size()));
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A header line must not be able to smuggle a second header or end the
// header block early: no CR, LF or NUL anywhere, and a token as its name.
Error checkHeader(std::string_view line) {
  const std::string_view name = headerName(line);
  if (name.size() == line.size() || !isToken(name)) {
    return Error("invalid header field name " + quote(name));
  }
  for (char c : line.substr(name.size() + 1)) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Error("invalid header field value for " + quote(name));
    }
  }
  return {};
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  Error initError;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The Response that currently owns the transfer, if any.
  Response* owner = nullptr;

  // The transfer of the current hop.
  bool attached = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // our own cause, overriding curl's when set
  bool headersComplete = false;
  int status = 0;
  std::string location;
  std::string contentEncoding;  // the first "Content-Encoding" of the answer
  // Whether this hop asked for gzip itself, and the decoder of the final
  // answer when it came gzip-encoded.
  bool askedForGzip = false;
  std::unique_ptr<GzipDecoder> gzip;
  bool discard = false;
  std::size_t discarded = 0;
  std::string buffer;
  std::size_t bufferPos = 0;
  // While the body is written to a file: its descriptor (else -1), its name
  // for error texts, the first failure, and room for decoded gzip.
  int sinkFd = -1;
  std::string sinkPath;
  Error sinkFailure;
  std::unique_ptr<char[]> scratch;
  bool paused = false;  // onBody refused more until buffer has been read
  bool https = false;
  // Whether curl may send this hop's request again on a fresh connection
  // after a kept one died with the request (partly) written, and how many
  // times the request has been about to go out.
  bool replayable = false;
  int attempts = 0;
  // Whether the latest attempt went out on a connection kept from an earlier
  // request rather than one opened for this hop; the sockets that were open
  // then, and whether curl has since closed one of them that the server had
  // not closed.
  bool attemptOnKept = false;
  std::vector<int> attemptSockets;
  bool closedOneStillOpen = false;
  // Whether any line of an answer's header arrived for this hop.
  bool answerBegan = false;
  // Every socket of the client that curl has not closed, kept ones included.
  std::vector<int> liveSockets;
  // The sockets this hop opened and curl has not closed yet.
  std::vector<int> newSockets;
  // Whether the hop goes through a proxy, and when its TLS handshake was
  // first seen under way: once a socket is connected, or behind a proxy once
  // the proxy has answered the CONNECT that opens the tunnel.
  bool viaProxy = false;
  std::optional<Clock::time_point> handshakeStart;
  Clock::time_point hopStart;
  Clock::time_point deadline;
  std::string body;  // what CURLOPT_POSTFIELDS points at during the hop
  Slist headerList;
  // "Get \"<final URL>\": ", opening the error texts of the body.
  std::string bodyErrorPrefix;

  explicit Impl(HttpClientOptions opts) : options(opts) {
    initCurlOnce();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      initError = Error("cannot create the HTTP client");
      return;
    }
    CURLMcode mc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    if (mc != CURLM_OK) initError = Error(curl_multi_strerror(mc));
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void detach() {
    if (attached) {
      // Also drops whatever curl held back while the transfer was paused.
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
    paused = false;
  }

  // Lets a paused transfer go on; curl may hand over what it held back
  // at once.
  void resume() {
    if (!paused || !attached) return;
    paused = false;
    const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) finish(rc, {});
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (self->headersComplete) return n;  // trailers
    self->answerBegan = true;
    if (line.rfind("HTTP/", 0) == 0) {
      // A new header block: a 1xx answer's block is followed by the real one.
      const std::size_t sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') {
            code = 0;
            break;
          }
          code = code * 10 + (line[i] - '0');
        }
      }
      self->status = code;
      self->location.clear();
      self->contentEncoding.clear();
      return n;
    }
    if (trimBlanks(line).empty()) {
      if (self->status >= 200 || self->status == 0) self->headersComplete = true;
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    if (self->location.empty() && asciiEqualFold(name, "Location")) {
      self->location = std::string(trimBlanks(line.substr(colon + 1)));
    } else if (self->contentEncoding.empty() && asciiEqualFold(name, "Content-Encoding")) {
      // Bounded: only its comparison with "gzip" matters.
      self->contentEncoding = std::string(trimBlanks(line.substr(colon + 1)).substr(0, 16));
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    const std::size_t n = size * count;
    if (self->discard) {
      self->discarded += n;
    } else if (self->sinkFd >= 0) {
      // Straight on to the file: a failure makes curl stop the transfer.
      return self->deliverToSink(std::string_view(data, n)) ? n : 0;
    } else if (self->buffer.size() >= kBodyHoldLimit) {
      // curl keeps these bytes and offers them again after resume().
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    } else {
      self->buffer.append(data, n);
    }
    return n;
  }

  // Writes wire bytes of the body, decoded when they are gzip, to sinkFd.
  // On failure keeps the reason in sinkFailure and returns false.
  bool deliverToSink(std::string_view bytes) {
    if (!gzip) {
      sinkFailure = writeAll(sinkFd, bytes, sinkPath);
      return sinkFailure.ok();
    }
    if (!scratch) scratch = std::make_unique<char[]>(kScratchSize);
    for (;;) {
      std::size_t got = 0;
      if (Error e = gzip->decode(&bytes, scratch.get(), kScratchSize, &got); e.failed()) {
        sinkFailure = bodyError(e.text());
        return false;
      }
      if (got == 0) return true;
      sinkFailure = writeAll(sinkFd, std::string_view(scratch.get(), got), sinkPath);
      if (sinkFailure.failed()) return false;
    }
  }

  // Whether the latest attempt's request had been (partly) written.
  bool requestWritten() {
    long written = 0;
    return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written > 0;
  }

  // curl sends a request again on a fresh connection whenever a kept one
  // died before any answer came, and when an HTTP/2 server refused its
  // stream, even a POST that the server may already have acted on (a claim
  // would then hand out a second job). Only a request of which nothing was
  // written, or a GET, may go out a second time.
  static int onPrereq(void* userp, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(userp);
    // curl leaves the connection it retries on HTTP/1.1 only once the server
    // has closed it, and on HTTP/2 after a refused stream, with the server
    // still holding it open.
    const bool refused = self->closedOneStillOpen;
    self->attemptOnKept = self->newSockets.empty();
    self->attemptSockets = self->liveSockets;
    self->closedOneStillOpen = false;
    if (++self->attempts == 1 || self->replayable || !self->requestWritten()) {
      return CURL_PREREQFUNC_OK;
    }
    self->failure = refused ? "the server refused the stream"
                            : "the server closed the kept connection before answering";
    return CURL_PREREQFUNC_ABORT;
  }

  // Whether the hop's transfer failed because the kept connection it went out
  // on ended before any of the answer arrived. curl sends the request again
  // on its own for HTTP/1.1, not for HTTP/2.
  bool keptConnectionDiedUnanswered() const {
    if (!done || !failure.empty() || answerBegan || !attemptOnKept) return false;
    switch (result) {
      case CURLE_PARTIAL_FILE:  // "stream N was not closed cleanly"
      case CURLE_HTTP2:         // a GOAWAY that left the stream out
      case CURLE_HTTP2_STREAM:
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        return true;
      default:
        return false;
    }
  }

  static curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(userp);
    const int fd = closeOnExecSocket(addr->family, addr->socktype, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->newSockets.push_back(fd);
    self->liveSockets.push_back(fd);
    return fd;
  }

  static int onCloseSocket(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(userp);
    if (std::find(self->attemptSockets.begin(), self->attemptSockets.end(), fd) !=
        self->attemptSockets.end()) {
      // Nothing to read yet (rather than the end or an error): the server
      // still holds the connection open.
      char byte = 0;
      const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        self->closedOneStillOpen = true;
      }
    }
    for (auto* open : {&self->newSockets, &self->liveSockets, &self->attemptSockets}) {
      open->erase(std::remove(open->begin(), open->end(), fd), open->end());
    }
    return close(fd);
  }

  // Marks the transfer as ended with result and our own cause (may be empty).
  void finish(CURLcode code, std::string cause) {
    done = true;
    result = code;
    // A cause set by a callback that made curl give up stays.
    if (failure.empty()) failure = std::move(cause);
    detach();
  }

  void collectDone() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finish(msg->data.result, {});
      }
    }
  }

  // curl has no limit of its own for the TLS handshake alone. The time a
  // proxy takes to open its tunnel counts against the connect limit only.
  bool tlsHandshakeOverdue() {
    if (!https || newSockets.empty()) return false;
    curl_off_t appConnectUs = 0;
    if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnectUs) != CURLE_OK ||
        appConnectUs != 0) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (!handshakeStart) {
      if (viaProxy) {
        long connectCode = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
            connectCode != 0) {
          handshakeStart = now;
        }
        return false;
      }
      for (int fd : newSockets) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          handshakeStart = now;
        }
      }
      return false;
    }
    return now - *handshakeStart > options.tlsHandshakeTimeout;
  }

  // Runs the transfer until stop() holds or the transfer has ended.
  template <typename Stop>
  void drive(Stop stop) {
    while (!done && !stop()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
        return;
      }
      collectDone();
      if (done || stop()) return;
      if (tlsHandshakeOverdue()) {
        finish(CURLE_OPERATION_TIMEDOUT, "TLS handshake timeout");
        return;
      }
      // curl enforces the deadline itself; this only guards against a
      // transfer that curl failed to time out.
      if (Clock::now() > deadline + std::chrono::seconds(1)) {
        finish(CURLE_OPERATION_TIMEDOUT, {});
        return;
      }
      int fds = 0;
      mc = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, &fds);
      if (mc != CURLM_OK) {
        finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
        return;
      }
    }
  }

  bool deadlinePassed() const { return Clock::now() >= deadline; }

  // curl's clock runs in whole milliseconds and may strike a little before
  // ours; a connect limit shorter than the call's strikes well before it.
  bool nearDeadline() const { return Clock::now() + std::chrono::milliseconds(50) >= deadline; }

  // What went wrong with the ended transfer, curl's words unless the time
  // limit of the call struck.
  std::string cause(const char* timeoutText) const {
    if (!failure.empty()) return failure;
    if (result == CURLE_OPERATION_TIMEDOUT && nearDeadline()) return timeoutText;
    // curl's words can quote what it was given, a proxy variable for
    // example, control characters included; an error text stays on one line.
    if (errbuf[0] != '\0') return escapeControls(errbuf);
    return curl_easy_strerror(result);
  }

  // A failed read of the body: the final URL, the cause, and where it struck.
  Error bodyError(std::string cause) const {
    if (cause != kTimeoutReadingBody) cause += " (while reading body)";
    return Error(bodyErrorPrefix + cause);
  }

  // Sets up and starts one request. Fails only when curl refuses an option.
  // freshConnection: open a new connection instead of using a kept one.
  Error startHop(const std::string& hopMethod, const std::string& hopURL, const URL& parsed,
                 const std::optional<std::string>& hopBody,
                 const std::vector<std::string>& headers, bool freshConnection);
};

Error HttpClient::Impl::startHop(const std::string& hopMethod, const std::string& hopURL,
                                 const URL& parsed, const std::optional<std::string>& hopBody,
                                 const std::vector<std::string>& headers,
                                 bool freshConnection) {
  detach();
  curl_easy_reset(easy);
  errbuf[0] = '\0';
  done = false;
  result = CURLE_OK;
  failure.clear();
  headersComplete = false;
  status = 0;
  location.clear();
  contentEncoding.clear();
  gzip.reset();
  discard = false;
  discarded = 0;
  buffer.clear();
  bufferPos = 0;
  https = parsed.scheme == "https";
  newSockets.clear();
  handshakeStart.reset();
  replayable = hopMethod == "GET" || hopMethod == "HEAD";
  attempts = 0;
  attemptOnKept = false;
  attemptSockets.clear();
  closedOneStillOpen = false;
  answerBegan = false;
  hopStart = Clock::now();

  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - hopStart).count();
  const long total = static_cast<long>(std::max<long long>(1, remaining));
  const long connect = std::min<long>(total, static_cast<long>(options.connectTimeout.count()));

  const bool isPost = hopMethod == "POST";
  const bool isHead = hopMethod == "HEAD";
  // A body-carrying method without a body still announces Content-Length 0.
  const bool sendsBody =
      hopBody.has_value() || isPost || hopMethod == "PUT" || hopMethod == "PATCH";
  body = hopBody.value_or(std::string());
  // Such a request goes out as headers alone, with a Content-Length of our
  // own: curl would attach a body reader and, over HTTP/2, follow the
  // HEADERS frame with an empty DATA frame, which also makes a server that
  // answers early reset the stream. Every idle poll is such a request.
  const bool headersOnly = sendsBody && body.empty();

  bool hasAccept = false, hasExpect = false, hasContentType = false, hasEncoding = false;
  for (const std::string& h : headers) {
    hasEncoding = hasEncoding || asciiEqualFold(headerName(h), "Accept-Encoding");
  }
  // gzip is asked for, and undone, by our own code: curl would also undo
  // encodings never asked for and accept a gzip stream that ends early. A
  // caller that names encodings itself reads the body as it comes.
  askedForGzip = !hasEncoding && !isHead;
  Slist list;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  bool appended = true;
  // First, where curl's own header of that name used to go.
  if (askedForGzip) appended = append("Accept-Encoding: gzip");
  for (const std::string& h : headers) {
    const std::string_view name = headerName(h);
    hasAccept = hasAccept || asciiEqualFold(name, "Accept");
    hasExpect = hasExpect || asciiEqualFold(name, "Expect");
    hasContentType = hasContentType || asciiEqualFold(name, "Content-Type");
    // curl drops "Name:" with nothing after the colon; "Name;" sends it empty.
    if (trimBlanks(std::string_view(h).substr(name.size() + 1)).empty()) {
      appended = appended && append(std::string(name) + ";");
    } else {
      appended = appended && append(h);
    }
  }
  // curl's own additions that the caller did not ask for are switched off.
  if (!hasAccept) appended = appended && append("Accept:");
  if (!hasExpect) appended = appended && append("Expect:");
  if (sendsBody && !hasContentType) appended = appended && append("Content-Type:");
  if (headersOnly) appended = appended && append("Content-Length: 0");
  if (!appended) return Error("out of memory");
  headerList = std::move(list);

  CURLcode rc = CURLE_OK;
  const char* option = "";
  auto set = [&](CURLoption opt, const char* name, auto value) {
    if (rc != CURLE_OK) return;
    rc = curl_easy_setopt(easy, opt, value);
    if (rc != CURLE_OK) option = name;
  };
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_URL, "CURLOPT_URL", hopURL.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
#else
  set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Dot segments reach the server as written.
  set(CURLOPT_PATH_AS_IS, "CURLOPT_PATH_AS_IS", 1L);
  // Redirects are followed by our own loop.
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", total);
  set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", connect);
  set(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN", kMaxConnectionAge);
  if (freshConnection) set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  // "" both means direct and keeps curl from reading proxy variables itself.
  const std::string proxy = proxyFor(parsed);
  viaProxy = !proxy.empty();
  set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str());
  set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &Impl::onHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", this);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &Impl::onBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", this);
  set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &Impl::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", this);
  set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &Impl::onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", this);
  set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &Impl::onPrereq);
  set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", this);
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headerList.get());
  if (isHead) {
    set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
  } else if (headersOnly) {
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hopMethod.c_str());
  } else if (sendsBody) {
    // From memory with its exact length; curl never reads it as a C string.
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
        static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.data());
    if (!isPost) set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hopMethod.c_str());
  } else {
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    if (hopMethod != "GET") {
      set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hopMethod.c_str());
    }
  }
  if (rc != CURLE_OK) return Error(std::string(option) + ": " + curl_easy_strerror(rc));
  if (Error e = useSystemTrustStore(easy); e.failed()) return e;

  const CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  attached = true;
  return {};
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(options)) {}

HttpClient::HttpClient(HttpClient&& other) noexcept : impl_(std::move(other.impl_)) {
  if (impl_ && impl_->owner != nullptr) impl_->owner->client_ = this;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (impl_ && impl_->owner != nullptr) impl_->owner->client_ = nullptr;
    impl_ = std::move(other.impl_);
    if (impl_ && impl_->owner != nullptr) impl_->owner->client_ = this;
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->owner != nullptr) impl_->owner->client_ = nullptr;
}

namespace {

// Leaves out the headers that describe a body ("Content-Type",
// "Content-Length", ...), for a redirect that drops the body.
std::vector<std::string> withoutBodyHeaders(const std::vector<std::string>& headers) {
  std::vector<std::string> out;
  for (const std::string& h : headers) {
    const std::string_view name = headerName(h);
    if (name.size() >= 8 && asciiEqualFold(name.substr(0, 8), "Content-")) continue;
    out.push_back(h);
  }
  return out;
}

// The URL as error texts show it: a password in it becomes "***".
std::string shownURL(const std::string& url) {
  URL u;
  if (parseURL(url, &u).failed() || !u.hasUserinfo) return url;
  const std::size_t colon = u.userinfo.find(':');
  if (colon == std::string::npos) return url;
  u.userinfo.replace(colon + 1, std::string::npos, "***");
  return toString(u);
}

}  // namespace

Error HttpClient::send(const HttpRequest& req, Response* response) {
  response->close();
  const std::string title = methodTitle(req.method);
  std::string hopURL = req.url;
  if (!impl_) return Error(title + " " + quote(hopURL) + ": HTTP client used after a move");
  Impl& im = *impl_;
  auto fail = [&](const std::string& cause) {
    im.detach();
    return Error(title + " " + quote(shownURL(hopURL)) + ": " + cause);
  };
  if (im.owner != nullptr) im.owner->close();
  im.detach();
  if (im.initError.failed()) return fail(im.initError.text());
  im.deadline = Clock::now() + im.options.timeout;

  URL parsed;
  if (Error e = parseURL(req.url, &parsed); e.failed()) return fail(e.text());
  // What curl gets is the URL written back: a path with a blank or non-ASCII
  // text (a service path goes unescaped behind the base URL) is escaped.
  hopURL = toString(parsed);
  if (!isToken(req.method) && !req.method.empty()) {
    return fail("invalid method " + quote(req.method));
  }
  for (const std::string& h : req.headers) {
    if (Error e = checkHeader(h); e.failed()) return fail(e.text());
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  std::optional<std::string> body = req.body;
  std::vector<std::string> headers = req.headers;
  const std::string firstHost = hostname(parsed);
  bool authorizationDropped = false;
  std::string referer;

  for (int requests = 1;; ++requests) {
    if (parsed.scheme != "http" && parsed.scheme != "https") {
      return fail("unsupported protocol scheme " + quote(parsed.scheme));
    }
    if (parsed.host.empty()) return fail("no Host in request URL");
    if (im.deadlinePassed()) return fail(kTimeoutAwaitingHeaders);

    // Authorization never crosses to a foreign host once it has been left
    // behind, and never travels in the clear.
    if (requests > 1 && !isDomainOrSubdomain(hostname(parsed), firstHost)) {
      authorizationDropped = true;
    }
    std::vector<std::string> hopHeaders;
    for (const std::string& h : headers) {
      const std::string_view name = headerName(h);
      if (asciiEqualFold(name, "Authorization") &&
          (authorizationDropped || parsed.scheme == "http")) {
        continue;
      }
      if (requests > 1 && asciiEqualFold(name, "Referer")) continue;
      hopHeaders.push_back(h);
    }
    if (!referer.empty()) hopHeaders.push_back("Referer: " + referer);

    // The only repetition: a request goes a second time, on a fresh
    // connection, when a kept one turns out to have been closed by the server
    // before the answer began, and then only a GET or a request of which
    // nothing had been written. curl does it on its own over HTTP/1.1
    // (onPrereq holds it to the rule); over HTTP/2 our code does it here.
    for (bool resent = false;; resent = true) {
      if (Error e = im.startHop(method, hopURL, parsed, body, hopHeaders, resent); e.failed()) {
        return fail(e.text());
      }
      im.drive([&im] { return im.headersComplete; });
        if (im.headersComplete || resent || !im.keptConnectionDiedUnanswered()) break;
      if (!im.replayable && im.requestWritten()) {
        im.failure = "the server closed the kept connection before answering";
        break;
      }
    }
    if (!im.headersComplete) {
      if (!im.done || im.result != CURLE_OK || !im.failure.empty()) {
        return fail(im.cause(kTimeoutAwaitingHeaders));
      }
      // Ended cleanly without the blank line our callback waits for.
      long code = 0;
      curl_easy_getinfo(im.easy, CURLINFO_RESPONSE_CODE, &code);
      im.status = static_cast<int>(code);
    }
    // From here on the answer's headers are in; a failure after them belongs
    // to the body and is reported by read (or ignored for a redirect's body).

    const int status = im.status;
    if (!isRedirectStatus(status) || im.location.empty()) {
      if (im.done) im.detach();
      if (im.askedForGzip && asciiEqualFold(im.contentEncoding, "gzip")) {
        im.gzip = std::make_unique<GzipDecoder>();
      }
      im.bodyErrorPrefix = title + " " + quote(shownURL(hopURL)) + ": ";
      im.owner = response;
      response->client_ = this;
      response->status_ = status;
      return {};
    }

    URL next;
    if (Error e = resolveReference(parsed, im.location, &next); e.failed()) {
      return fail("failed to parse Location header " + quote(im.location) + ": " + e.text());
    }
    // Drain a short body so the connection can serve the next request.
    im.discard = true;
    im.resume();
    im.drive([&im] { return im.discarded > kRedirectDrainLimit; });
    im.detach();

    if (requests >= kMaxRequests) {
      hopURL = toString(next);
      return fail("stopped after 10 redirects");
    }

    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
      headers = withoutBodyHeaders(headers);
    }
    // The Referer names the previous URL without credentials or fragment, and
    // is not sent from https to http.
    referer.clear();
    if (!(parsed.scheme == "https" && next.scheme == "http")) {
      URL ref = parsed;
      ref.userinfo.clear();
      ref.hasUserinfo = false;
      ref.fragment.clear();
      ref.rawFragment.clear();
      referer = toString(ref);
    }
    parsed = std::move(next);
    hopURL = toString(parsed);
  }
}

Response::Response(Response&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), status_(other.status_) {
  if (client_ != nullptr && client_->impl_->owner == &other) client_->impl_->owner = this;
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    close();
    client_ = std::exchange(other.client_, nullptr);
    status_ = other.status_;
    if (client_ != nullptr && client_->impl_->owner == &other) client_->impl_->owner = this;
  }
  return *this;
}

Response::~Response() { close(); }

void Response::close() {
  if (client_ == nullptr) return;
  HttpClient::Impl& im = *client_->impl_;
  if (im.owner == this) {
    im.owner = nullptr;
    // Leaving a transfer unfinished costs its connection, not more.
    im.detach();
    im.buffer.clear();
    im.bufferPos = 0;
  }
  client_ = nullptr;
}

Error Response::writeTo(int fd, const std::string& path) {
  if (client_ == nullptr || client_->impl_->owner != this) {
    return Error("read on closed response body");
  }
  HttpClient::Impl& im = *client_->impl_;
  im.sinkFd = fd;
  im.sinkPath = path;
  im.sinkFailure = Error();
  // What is held already goes first, then the rest as curl receives it,
  // without pausing the transfer.
  bool ok = im.deliverToSink(std::string_view(im.buffer).substr(im.bufferPos));
  im.buffer.clear();
  im.bufferPos = 0;
  if (ok && !im.done) {
    im.resume();
    im.drive([&im] { return im.sinkFailure.failed(); });
  }
  im.sinkFd = -1;
  ok = im.sinkFailure.ok();
  if (!ok) {
    im.detach();
    return std::exchange(im.sinkFailure, Error());
  }
  if (im.done && im.result == CURLE_OK && im.failure.empty()) {
    if (im.gzip) {
      if (Error err = im.gzip->finish(); err.failed()) return im.bodyError(err.text());
    }
    return {};
  }
  return im.bodyError(im.cause(kTimeoutReadingBody));
}

Error Response::read(char* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  if (client_ == nullptr || client_->impl_->owner != this) {
    return Error("read on closed response body");
  }
  HttpClient::Impl& im = *client_->impl_;
  if (n == 0) return {};
  for (;;) {
    if (im.gzip) {
      std::string_view held(im.buffer.data() + im.bufferPos, im.buffer.size() - im.bufferPos);
      const Error err = im.gzip->decode(&held, buf, n, got);
      im.bufferPos = im.buffer.size() - held.size();
      if (err.failed()) return im.bodyError(err.text());
      if (*got > 0) return {};
    } else if (im.bufferPos < im.buffer.size()) {
      const std::size_t k = std::min(n, im.buffer.size() - im.bufferPos);
      std::memcpy(buf, im.buffer.data() + im.bufferPos, k);
      im.bufferPos += k;
      *got = k;
      return {};
    }
    // Everything held has been handed out.
    im.buffer.clear();
    im.bufferPos = 0;
    if (im.done) break;
    // Only an empty buffer lets the transfer go on, so what is held in memory
    // stays within kBodyHoldLimit and what curl holds back for one read.
    im.resume();
    im.drive([&im] { return !im.buffer.empty(); });
    if (im.buffer.empty() && im.done) break;
  }
  if (im.done && im.result == CURLE_OK && im.failure.empty()) {
    // A gzip stream that stops short of its end is a failed read, not a
    // shorter body.
    if (im.gzip) {
      if (Error err = im.gzip->finish(); err.failed()) return im.bodyError(err.text());
    }
    return {};
  }
  return im.bodyError(im.cause(kTimeoutReadingBody));
}

}  // namespace tavrel
