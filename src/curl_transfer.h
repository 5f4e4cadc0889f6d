// The libcurl driver of the HTTP client: one easy handle on one multi handle,
// kept for the life of the client so that its connections serve every call.
// It runs one request at a time (a hop), watches the sockets, enforces the
// limits curl lacks and holds the answer's body until the caller reads it.
// Which requests go out, and how a failure is worded, is decided by the
// request rules (http_client.cc); every option curl gets is chosen in
// curl_options.cc.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batched_writer.h"
#include "error.h"
#include "gzip_decoder.h"
#include "http_types.h"
#include "platform.h"
#include "url.h"

namespace tavrel {

// One request as curl is to send it.
struct HopRequest {
  const std::string& method;
  const std::string& url;  // written back from parsed
  const URL& parsed;
  const std::optional<std::string>& body;
  const std::vector<std::string>& headers;  // checked, as they are to go out
  // Open a new connection instead of using a kept one.
  bool freshConnection = false;
};

// What the sockets showed of a request whose connection ended under it
// before its answer's headers were in. Where the kernel's counts cannot be
// read, both "may" facts hold.
struct DeadAttempt {
  // The socket took a byte of the request: it may have reached the server.
  bool requestMayHaveLeft = true;
  // A byte of the answer arrived: over HTTP/1.1 a byte of the answer as
  // curl receives it, decrypted, the status line's first included; over
  // HTTP/2 a header of the request's stream.
  bool answerBegan = true;
  // The HTTP/2 server declared the stream unprocessed: it refused it, or a
  // GOAWAY left it out, and kept its connection open.
  bool refused = false;
  // The connection ended because data sent on it went unacknowledged for
  // the dead-path limit.
  bool unacknowledged = false;
};

// The longest time data may go unacknowledged on a connection of the client.
inline constexpr std::chrono::seconds kDeadPathLimit{10};

// Why an ended transfer failed: the call's time limit, or a cause in words
// (curl's, or our own where a rule of ours made curl stop).
struct TransferFailure {
  bool callTimedOut = false;
  std::string cause;
};

// How reading a body went: fine when neither is set.
struct BodyOutcome {
  Error sinkError;                        // the destination's own write error
  std::optional<TransferFailure> failure;  // the body could not be read to its end
};

class CurlTransfer {
 public:
  explicit CurlTransfer(const HttpClientOptions& options);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  // Set when the handles could not be made; every call then fails with it.
  const Error& initError() const { return initError_; }

  // Starts the clock of one call: its time limit covers every hop.
  void beginCall();
  bool deadlinePassed() const;

  // Sets up and starts one request. Fails only when curl refuses an option.
  Error startHop(const HopRequest& hop);

  // Runs the hop until the answer's headers are in; true when they are
  // (also when the transfer ended cleanly without the blank line after them).
  bool awaitHeaders();
  int status() const { return status_; }
  // The answer's first Location header, as it came.
  const std::string& location() const { return location_; }

  // Set when the hop's transfer failed because the kept connection it went
  // out on ended before the answer's headers were in, was found closed
  // before anything was written (then nothing may have left), or because the
  // server declared the request unprocessed on any connection. curl never
  // sends a request again by itself here: whether it goes again is the
  // caller's rule.
  std::optional<DeadAttempt> keptConnectionDied();

  // Why the ended (or stopped) transfer failed.
  TransferFailure failure() const;

  // Reads and throws away a redirect's body up to limit bytes, so its
  // connection can serve the next request, then lets the transfer go.
  void drainBody(std::size_t limit);

  // Makes the answer's body ready to be read: decoded when gzip was asked
  // for and came.
  void openBody();
  // Reads up to n bytes of the decoded body; *got is 0 only at its end.
  BodyOutcome read(char* buf, std::size_t n, std::size_t* got);
  // Writes the rest of the decoded body into fd as it arrives.
  BodyOutcome writeTo(int fd, const std::string& path);
  // Abandons the rest of the body: leaving a transfer unfinished costs its
  // connection, not more.
  void abandonBody();

  // Takes the handle off the multi handle; also drops whatever curl held
  // back while the transfer was paused.
  void detach();

 private:
  using Clock = std::chrono::steady_clock;

  // curl_options.cc: what curl is told for one hop.
  void resetHopState(const HopRequest& hop);
  Error buildHeaderList(const HopRequest& hop);
  Error setOptions(const HopRequest& hop);

  static size_t onHeader(char* data, size_t size, size_t count, void* userp);
  static size_t onBody(char* data, size_t size, size_t count, void* userp);
  // curl_sockets.cc: the sockets, and which one each attempt went out on.
  static int onPrereq(void* userp, char* primaryIp, char* localIp, int primaryPort,
                      int localPort);
  static curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr);
  static int onSockopt(void* userp, curl_socket_t fd, curlsocktype purpose);
  static int onCloseSocket(void* userp, curl_socket_t fd);
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp);
  void tlsRecordTypeSeen(int type);
  void noteSocketError();
  int socketOf(const char* primaryIp, const char* localIp, int primaryPort, int localPort) const;
  void attemptBegins(int fd);
  void attemptEnds();
  void curlRetries();
  void noteProtocol();
  bool idleConnectionKept() const;
  bool streamUnprocessed() const;

  // Closes every kept connection: the connection cache goes with its multi
  // handle, and a fresh one takes its place.
  void retireConnections();

  void headerBlockBegins(std::string_view statusLine);
  bool deliverToSink(std::string_view bytes);
  bool flushSink();
  void resume();
  void finish(CURLcode code, std::string cause);
  void collectDone();
  bool tlsHandshakeOverdue();
  bool endedCleanly() const { return done_ && result_ == CURLE_OK && failure_.empty(); }
  std::optional<TransferFailure> finishedBody();
  template <typename Stop>
  void drive(Stop stop);

  HttpClientOptions options_;
  Error initError_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Clock::time_point deadline_;

  // The transfer of the current hop.
  bool attached_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string failure_;  // our own cause, overriding curl's when set
  bool headersComplete_ = false;
  int status_ = 0;
  std::string location_;
  std::string contentEncoding_;  // the first "Content-Encoding" of the answer
  // Whether this hop asked for gzip itself, and the decoder of the final
  // answer when it came gzip-encoded.
  bool askedForGzip_ = false;
  std::unique_ptr<GzipDecoder> gzip_;
  bool discard_ = false;
  std::size_t discarded_ = 0;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  // While the body is written to a file: the file, its first write error
  // and whether delivery stopped.
  std::optional<BatchedWriter> sink_;
  Error sinkError_;
  bool sinkStopped_ = false;
  bool paused_ = false;  // onBody refused more until buffer_ has been read
  bool https_ = false;
  // How many times the hop's request has been about to go out; a second
  // time is curl's own retry, which is stopped (curlRetried_).
  int attempts_ = 0;
  bool curlRetried_ = false;
  // The socket the first attempt went out on (-1: unknown), whether it was
  // kept from an earlier request, and the kernel's counts on it when the
  // attempt began and ended (traffic*Known_: whether they could be read).
  int attemptSocket_ = -1;
  bool attemptOnKept_ = false;
  bool attemptEnded_ = false;
  bool attemptHttp2_ = false;  // the connection was seen to speak HTTP/2
  SocketTraffic trafficBefore_;
  SocketTraffic trafficAfter_;
  bool trafficBeforeKnown_ = false;
  bool trafficAfterKnown_ = false;
  // Whether the server still held the attempt's connection open when curl
  // let go of it (closed it, or began its own retry): an HTTP/2 stream it
  // refused or left out of a GOAWAY.
  bool refused_ = false;
  // Whether the attempt's connection ended by the dead-path limit, and
  // whether curl's last recorded socket error already said so before the
  // attempt began (then it tells nothing about the attempt).
  bool attemptUnacknowledged_ = false;
  bool timedOutBefore_ = false;
  // Whether any line of an answer's header arrived for this hop.
  bool answerBegan_ = false;
  // Set when the kept connection the first attempt was to go out on showed
  // itself closed before anything was written, and the attempt was stopped.
  bool keptFoundClosed_ = false;
  // What the TLS library reported of the records that arrived since the
  // attempt began: how many, whether one carried application data (answer
  // bytes), and the type of the last one whose inner type may still follow
  // (0: none).
  int tlsRecordsIn_ = 0;
  bool tlsDataIn_ = false;
  int tlsPendingType_ = 0;
  // Every socket of the client that curl has not closed, kept ones included:
  // when it last carried a request (sleepCountingNow) and whether it speaks
  // HTTP/2, once an answer showed it.
  struct SocketRecord {
    std::chrono::nanoseconds lastUsed{};
    bool http2 = false;
  };
  std::map<int, SocketRecord> sockets_;
  // The sockets this hop opened and curl has not closed yet.
  std::vector<int> newSockets_;
  // Set when a transfer ended by a time limit: its connection, which curl
  // may keep (HTTP/2), is never used again.
  bool retireConnections_ = false;
  // Whether the hop goes through a proxy, and when its TLS handshake was
  // first seen under way: once a socket is connected, or behind a proxy once
  // the proxy has answered the CONNECT that opens the tunnel.
  bool viaProxy_ = false;
  std::optional<Clock::time_point> handshakeStart_;
  std::string body_;  // what CURLOPT_POSTFIELDS points at during the hop
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistFree> headerList_;
};

// The name of a "Name: value" header line; the whole line when it has no colon.
std::string_view headerName(std::string_view line);

}  // namespace tavrel
