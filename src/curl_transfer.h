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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gzip_decoder.h"
#include "http_client.h"
#include "url.h"

namespace tavrel {

// One request as curl is to send it.
struct HopRequest {
  const std::string& method;
  const std::string& url;  // written back from parsed
  const URL& parsed;
  const std::optional<std::string>& body;
  const std::vector<std::string>& headers;  // checked, as they are to go out
  // Whether curl may send the request a second time after some of it was
  // written (a kept connection that died under it): a GET or a HEAD.
  bool repeatable = false;
  // Open a new connection instead of using a kept one.
  bool freshConnection = false;
};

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

  // Whether the hop's transfer failed because the kept connection it went
  // out on ended before any of the answer arrived. curl sends the request
  // again on its own over HTTP/1.1, not over HTTP/2.
  bool keptConnectionDiedUnanswered() const;
  // Whether the latest attempt's request had been (partly) written.
  bool requestWritten();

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
  static int onPrereq(void* userp, char*, char*, int, int);
  static curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr);
  static int onCloseSocket(void* userp, curl_socket_t fd);

  void headerBlockBegins(std::string_view statusLine);
  bool deliverToSink(std::string_view bytes);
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
  // While the body is written to a file: its descriptor (else -1), its name
  // for error texts, its first write error, whether delivery stopped, and
  // room for decoded gzip.
  int sinkFd_ = -1;
  std::string sinkPath_;
  Error sinkError_;
  bool sinkStopped_ = false;
  std::unique_ptr<char[]> scratch_;
  bool paused_ = false;  // onBody refused more until buffer_ has been read
  bool https_ = false;
  // Whether curl may send this hop's request again on a fresh connection
  // after a kept one died with the request (partly) written, and how many
  // times the request has been about to go out.
  bool repeatable_ = false;
  int attempts_ = 0;
  // Whether the latest attempt went out on a connection kept from an earlier
  // request rather than one opened for this hop; the sockets that were open
  // then, and whether curl has since closed one of them that the server had
  // not closed.
  bool attemptOnKept_ = false;
  std::vector<int> attemptSockets_;
  bool closedOneStillOpen_ = false;
  // Whether any line of an answer's header arrived for this hop.
  bool answerBegan_ = false;
  // Every socket of the client that curl has not closed, kept ones included.
  std::vector<int> liveSockets_;
  // The sockets this hop opened and curl has not closed yet.
  std::vector<int> newSockets_;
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
