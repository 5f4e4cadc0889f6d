// The request rules of the HTTP client: what a request may carry, the
// redirect loop, when a request goes out a second time, and the words of
// every error. The libcurl side is curl_transfer.cc.
#include "http_client.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "curl_transfer.h"
#include "terminal_text.h"
#include "text.h"
#include "url.h"

namespace tavrel {
namespace {

// One call sends at most this many requests: the first and nine redirects.
constexpr int kMaxRequests = 10;
// Bytes of a redirect's body read and thrown away so that its connection can
// serve the next request; a longer body costs the connection instead.
constexpr std::size_t kRedirectDrainLimit = 4096;

constexpr char kTimeoutAwaitingHeaders[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr char kTimeoutReadingBody[] =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// "Post", "Get": the method as it opens an error text.
std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  return method.front() + asciiLower(method.substr(1));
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

// The method and headers as the caller gave them.
Error checkRequest(const HttpRequest& req) {
  if (!isToken(req.method) && !req.method.empty()) {
    return Error("invalid method " + quote(req.method));
  }
  for (const std::string& h : req.headers) {
    if (Error e = checkHeader(h); e.failed()) return e;
  }
  return {};
}

// Where a hop may go.
Error checkTarget(const URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error("unsupported protocol scheme " + quote(url.scheme));
  }
  if (url.host.empty()) return Error("no Host in request URL");
  return {};
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

// The cause of a call that failed before the final answer's headers were in.
std::string headersCause(const TransferFailure& f) {
  return f.callTimedOut ? kTimeoutAwaitingHeaders : f.cause;
}

// What a call carries from one hop to the next.
struct Call {
  std::string method;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::string firstHost;
  bool authorizationDropped = false;
  std::string referer;  // for the next hop; empty: none
};

// The headers of the call's requests-th hop to url. Authorization never
// crosses to a foreign host once it has been left behind, and never travels
// in the clear.
std::vector<std::string> hopHeaders(Call* call, const URL& url, int requests) {
  if (requests > 1 && !isDomainOrSubdomain(hostname(url), call->firstHost)) {
    call->authorizationDropped = true;
  }
  std::vector<std::string> out;
  for (const std::string& h : call->headers) {
    const std::string_view name = headerName(h);
    if (asciiEqualFold(name, "Authorization") &&
        (call->authorizationDropped || url.scheme == "http")) {
      continue;
    }
    if (requests > 1 && asciiEqualFold(name, "Referer")) continue;
    out.push_back(h);
  }
  if (!call->referer.empty()) out.push_back("Referer: " + call->referer);
  return out;
}

// Prepares the call for the hop from `from` to `to` that a redirect with
// status asks for.
void followRedirect(Call* call, int status, const URL& from, const URL& to) {
  if (status == 301 || status == 302 || status == 303) {
    if (call->method != "GET" && call->method != "HEAD") call->method = "GET";
    call->body.reset();
    call->headers = withoutBodyHeaders(call->headers);
  }
  // The Referer names the previous URL without credentials or fragment, and
  // is not sent from https to http.
  call->referer.clear();
  if (!(from.scheme == "https" && to.scheme == "http")) {
    URL ref = from;
    ref.userinfo.clear();
    ref.hasUserinfo = false;
    ref.fragment.clear();
    ref.rawFragment.clear();
    call->referer = toString(ref);
  }
}

// Whether a request whose kept connection died under it goes out again: a
// GET or HEAD only when not one byte of the answer had come, any other
// request only when not one byte of it can have reached the server. A
// stream the server declared unprocessed (refused, or left out of a GOAWAY)
// was never acted on, though its request was written: it goes again too,
// whatever its method.
bool mayResend(const std::string& method, const DeadAttempt& dead) {
  if (dead.refused) return true;
  if (method == "GET" || method == "HEAD") return !dead.answerBegan;
  return !dead.requestMayHaveLeft;
}

std::string deadConnectionCause(const DeadAttempt& dead) {
  if (dead.unacknowledged) {
    return "the kept connection ended: no acknowledgement from the server for " +
           std::to_string(kDeadPathLimit.count()) + " s";
  }
  if (dead.answerBegan) return "the server closed the kept connection before its answer was complete";
  if (dead.refused) return "the server refused the stream";
  return "the server closed the kept connection before answering";
}

// Sends one hop's request and waits for the answer's headers; on failure the
// cause. The only repetition: a request goes a second time, on a fresh
// connection, when the kept one it went out on died before the answer's
// headers were in, and mayResend allows it.
Error sendHop(CurlTransfer& transfer, const Call& call, const std::string& url,
              const URL& parsed, const std::vector<std::string>& headers) {
  for (bool resent = false;; resent = true) {
    const HopRequest hop{call.method, url, parsed, call.body, headers, resent};
    if (Error e = transfer.startHop(hop); e.failed()) return e;
    if (transfer.awaitHeaders()) return {};
    const std::optional<DeadAttempt> dead = transfer.keptConnectionDied();
    if (!dead) break;
    if (resent || !mayResend(call.method, *dead)) return Error(deadConnectionCause(*dead));
  }
  return Error(headersCause(transfer.failure()));
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(const HttpClientOptions& options) : transfer(options) {}

  CurlTransfer transfer;
  // The Response that currently owns the transfer, if any.
  Response* owner = nullptr;
  // "Get \"<final URL>\": ", opening the error texts of the body.
  std::string bodyErrorPrefix;

  // A failed read of the body: the final URL, the cause, and where it struck.
  Error bodyError(BodyOutcome outcome) const {
    if (outcome.sinkError.failed()) return std::move(outcome.sinkError);
    if (!outcome.failure) return {};
    if (outcome.failure->callTimedOut) return Error(bodyErrorPrefix + kTimeoutReadingBody);
    return Error(bodyErrorPrefix + outcome.failure->cause + " (while reading body)");
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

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

Error HttpClient::send(const HttpRequest& req, Response* response) {
  response->close();
  const std::string title = methodTitle(req.method);
  std::string hopURL = req.url;
  if (!impl_) return Error(title + " " + quote(hopURL) + ": HTTP client used after a move");
  Impl& im = *impl_;
  CurlTransfer& transfer = im.transfer;
  auto fail = [&](const std::string& cause) {
    transfer.detach();
    return Error(title + " " + quote(shownURL(hopURL)) + ": " + cause);
  };
  if (im.owner != nullptr) im.owner->close();
  transfer.detach();
  if (transfer.initError().failed()) return fail(transfer.initError().text());
  transfer.beginCall();

  URL parsed;
  if (Error e = parseURL(req.url, &parsed); e.failed()) return fail(e.text());
  // What curl gets is the URL written back: a path with a blank or non-ASCII
  // text (a service path goes unescaped behind the base URL) is escaped.
  hopURL = toString(parsed);
  if (Error e = checkRequest(req); e.failed()) return fail(e.text());

  Call call{req.method.empty() ? "GET" : req.method, req.body, req.headers, hostname(parsed),
            false, {}};
  for (int requests = 1;; ++requests) {
    if (Error e = checkTarget(parsed); e.failed()) return fail(e.text());
    if (transfer.deadlinePassed()) return fail(kTimeoutAwaitingHeaders);
    const std::vector<std::string> headers = hopHeaders(&call, parsed, requests);
    if (Error e = sendHop(transfer, call, hopURL, parsed, headers); e.failed()) {
      return fail(e.text());
    }
    // From here on the answer's headers are in; a failure after them belongs
    // to the body and is reported by read (or ignored for a redirect's body).
    const int status = transfer.status();
    if (!isRedirectStatus(status) || transfer.location().empty()) {
      transfer.openBody();
      im.bodyErrorPrefix = title + " " + quote(shownURL(hopURL)) + ": ";
      im.owner = response;
      response->client_ = this;
      response->status_ = status;
      return {};
    }

    URL next;
    if (Error e = resolveReference(parsed, transfer.location(), &next); e.failed()) {
      return fail("failed to parse Location header " + quote(transfer.location()) + ": " +
                  e.text());
    }
    transfer.drainBody(kRedirectDrainLimit);
    if (requests >= kMaxRequests) {
      hopURL = toString(next);
      return fail("stopped after 10 redirects");
    }
    followRedirect(&call, status, parsed, next);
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
    im.transfer.abandonBody();
  }
  client_ = nullptr;
}

Error Response::writeTo(int fd, const std::string& path) {
  if (client_ == nullptr || client_->impl_->owner != this) {
    return Error("read on closed response body");
  }
  HttpClient::Impl& im = *client_->impl_;
  return im.bodyError(im.transfer.writeTo(fd, path));
}

Error Response::read(char* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  if (client_ == nullptr || client_->impl_->owner != this) {
    return Error("read on closed response body");
  }
  if (n == 0) return {};
  HttpClient::Impl& im = *client_->impl_;
  return im.bodyError(im.transfer.read(buf, n, got));
}

}  // namespace tavrel
