// What libcurl is told for one request: the hop's fresh state, the header
// list and every option, in this one place.
#include <algorithm>

#include "curl_features.h"
#include "curl_transfer.h"
#include "platform.h"
#include "proxy_env.h"
#include "text.h"

namespace tavrel {
namespace {

// An idle connection older than this is not reused (seconds).
constexpr long kMaxConnectionAge = 90;

// Whether a request of this method carries a body, if only an empty one
// announced with Content-Length 0.
bool sendsBody(const HopRequest& hop) {
  return hop.body.has_value() || hop.method == "POST" || hop.method == "PUT" ||
         hop.method == "PATCH";
}

// Such a request goes out as headers alone, with a Content-Length of our
// own: curl would attach a body reader and, over HTTP/2, follow the HEADERS
// frame with an empty DATA frame, which also makes a server that answers
// early reset the stream. Every idle poll is such a request.
bool headersOnly(const HopRequest& hop) {
  return sendsBody(hop) && hop.body.value_or(std::string()).empty();
}

}  // namespace

Error CurlTransfer::startHop(const HopRequest& hop) {
  detach();
  if (retireConnections_ || idleConnectionKept()) retireConnections();
  curl_easy_reset(easy_);
  resetHopState(hop);
  if (Error e = buildHeaderList(hop); e.failed()) return e;
  if (Error e = setOptions(hop); e.failed()) return e;
  const CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  attached_ = true;
  return {};
}

void CurlTransfer::resetHopState(const HopRequest& hop) {
  errbuf_[0] = '\0';
  done_ = false;
  result_ = CURLE_OK;
  failure_.clear();
  headersComplete_ = false;
  status_ = 0;
  location_.clear();
  contentEncoding_.clear();
  gzip_.reset();
  discard_ = false;
  discarded_ = 0;
  buffer_.clear();
  bufferPos_ = 0;
  https_ = hop.parsed.scheme == "https";
  newSockets_.clear();
  handshakeStart_.reset();
  attempts_ = 0;
  curlRetried_ = false;
  attemptSocket_ = -1;
  attemptOnKept_ = false;
  attemptEnded_ = false;
  attemptHttp2_ = false;
  trafficBeforeKnown_ = false;
  trafficAfterKnown_ = false;
  refused_ = false;
  answerBegan_ = false;
  keptFoundClosed_ = false;
  tlsRecordsIn_ = 0;
  tlsDataIn_ = false;
  tlsPendingType_ = 0;
  body_ = hop.body.value_or(std::string());
}

Error CurlTransfer::buildHeaderList(const HopRequest& hop) {
  bool hasAccept = false, hasExpect = false, hasContentType = false, hasEncoding = false;
  for (const std::string& h : hop.headers) {
    hasEncoding = hasEncoding || asciiEqualFold(headerName(h), "Accept-Encoding");
  }
  // gzip is asked for, and undone, by our own code: curl would also undo
  // encodings never asked for and accept a gzip stream that ends early. A
  // caller that names encodings itself reads the body as it comes.
  askedForGzip_ = !hasEncoding && hop.method != "HEAD";
  std::unique_ptr<curl_slist, SlistFree> list;
  bool appended = true;
  auto append = [&list, &appended](const std::string& line) {
    if (!appended) return;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      appended = false;
      return;
    }
    list.release();
    list.reset(grown);
  };
  // First, where curl's own header of that name used to go.
  if (askedForGzip_) append("Accept-Encoding: gzip");
  for (const std::string& h : hop.headers) {
    const std::string_view name = headerName(h);
    hasAccept = hasAccept || asciiEqualFold(name, "Accept");
    hasExpect = hasExpect || asciiEqualFold(name, "Expect");
    hasContentType = hasContentType || asciiEqualFold(name, "Content-Type");
    // curl drops "Name:" with nothing after the colon; "Name;" sends it empty.
    if (trimBlanks(std::string_view(h).substr(name.size() + 1)).empty()) {
      append(std::string(name) + ";");
    } else {
      append(h);
    }
  }
  // curl's own additions that the caller did not ask for are switched off.
  if (!hasAccept) append("Accept:");
  if (!hasExpect) append("Expect:");
  if (sendsBody(hop) && !hasContentType) append("Content-Type:");
  if (headersOnly(hop)) append("Content-Length: 0");
  if (!appended) return Error("out of memory");
  headerList_ = std::move(list);
  return {};
}

Error CurlTransfer::setOptions(const HopRequest& hop) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  const long total = static_cast<long>(std::max<long long>(1, remaining));
  const long connect = std::min<long>(total, static_cast<long>(options_.connectTimeout.count()));

  CURLcode rc = CURLE_OK;
  const char* option = "";
  auto set = [&](CURLoption opt, const char* name, auto value) {
    if (rc != CURLE_OK) return;
    rc = curl_easy_setopt(easy_, opt, value);
    if (rc != CURLE_OK) option = name;
  };
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf_);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_URL, "CURLOPT_URL", hop.url.c_str());
  // By the library that runs, not the header: a Mac's may be 7.84.0.
  if (rc == CURLE_OK) rc = limitToHttp(easy_, &option);
  // Dot segments reach the server as written.
  set(CURLOPT_PATH_AS_IS, "CURLOPT_PATH_AS_IS", 1L);
  // Redirects are followed by our own loop.
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", total);
  set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", connect);
  set(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN", kMaxConnectionAge);
  if (hop.freshConnection) set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  // "" both means direct and keeps curl from reading proxy variables itself.
  const std::string proxy = proxyFor(hop.parsed);
  viaProxy_ = !proxy.empty();
  set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str());
  set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &CurlTransfer::onHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", this);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &CurlTransfer::onBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", this);
  set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &CurlTransfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", this);
  set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &CurlTransfer::onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", this);
  set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", &CurlTransfer::onSockopt);
  set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", this);
  set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &CurlTransfer::onPrereq);
  set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", this);
  // The TLS library's record trace, which shows answer bytes before curl
  // has a whole header line, reaches only a debug function, and only while
  // verbose: on from the connection's start, so that a kept one has it.
  set(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &CurlTransfer::onDebug);
  set(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", this);
  set(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headerList_.get());
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
  } else if (headersOnly(hop)) {
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hop.method.c_str());
  } else if (sendsBody(hop)) {
    // From memory with its exact length; curl never reads it as a C string.
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
        static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body_.data());
    if (hop.method != "POST") {
      set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hop.method.c_str());
    }
  } else {
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", hop.method.c_str());
  }
  if (rc != CURLE_OK) return Error(std::string(option) + ": " + curl_easy_strerror(rc));
  return useSystemTrustStore(easy_);
}

}  // namespace tavrel
