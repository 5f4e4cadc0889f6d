#include "standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "test_platform.h"

namespace tavrel::testing {
namespace {

constexpr char kClaimPath[] = "/api/host/jobs/next";

// Header names are ASCII and compared without regard to letter case.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers that the server library adds to a parsed request on its own; they
// never came from the client.
bool isLibraryHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The part of a URL the server sees in its request line: an absolute URL
// loses its scheme and authority; a service path stays as it is.
std::string servedTarget(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url.empty() || url[0] != '/' ? "/" + url : url;
  size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

bool targetMatches(const std::string& served, const RecordedRequest& req) {
  return req.target == served || req.path == served;
}

std::string gzipped(const std::string& in) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper rather than a bare zlib stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A gzip stream made on the fly from a lazy body. Every piece ends with a
// full flush, after which nothing refers back, so a piece equal to the one
// before is sent as the same compressed bytes without compressing it again.
class LazyGzip {
 public:
  explicit LazyGzip(Answer::BodySource source) : source_(std::move(source)) {
    ok_ = deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  LazyGzip(const LazyGzip&) = delete;
  LazyGzip& operator=(const LazyGzip&) = delete;
  ~LazyGzip() {
    if (ok_) deflateEnd(&zs_);
  }

  // The next compressed bytes; empty once the stream is complete (or when it
  // cannot be made).
  std::string next() {
    if (!ok_ || finished_) return {};
    std::string out;
    if (!headerSent_) {
      // Magic, deflate, no flags, no time, no extra flags, Unix.
      out.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
      headerSent_ = true;
    }
    std::string piece(kPiece, '\0');
    piece.resize(source_(piece.data(), piece.size()));
    if (piece.empty()) {
      out += compress({}, Z_FINISH);
      for (uint32_t v : {crc_, static_cast<uint32_t>(size_)}) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
      }
      finished_ = true;
      return out;
    }
    if (piece != lastPiece_) {
      lastCompressed_ = compress(piece, Z_FULL_FLUSH);
      lastCrc_ = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
      lastPiece_ = std::move(piece);
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, lastCrc_, static_cast<z_off_t>(lastPiece_.size())));
    size_ += lastPiece_.size();
    return out + lastCompressed_;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;

  std::string compress(const std::string& in, int flush) {
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, flush);
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (rc == Z_OK && (zs_.avail_out == 0 || zs_.avail_in > 0));
    return out;
  }

  Answer::BodySource source_;
  z_stream zs_{};
  bool ok_ = false;
  bool headerSent_ = false;
  bool finished_ = false;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  std::string lastPiece_, lastCompressed_;
  uint32_t lastCrc_ = 0;
};

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

int peerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// The server's OpenSSL context: tls_context(), an opaque pointer, from
// release 0.31 on; ssl_context() before (deprecated in 0.31, gone in 0.43).
template <typename Server>
SSL_CTX* openSSLContext(Server& server) {
  if constexpr (requires { server.tls_context(); }) {
    return static_cast<SSL_CTX*>(server.tls_context());
  } else {
    return server.ssl_context();
  }
}

}  // namespace

Answer Answer::redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

Answer Answer::plain(int status, std::string body) {
  Answer a;
  a.status = status;
  if (!body.empty()) a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

Answer Answer::json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

Answer Answer::generated(int status, std::string prefix, char filler, uint64_t count,
                         std::string suffix) {
  Answer a;
  a.status = status;
  a.lazyBody = [prefix = std::move(prefix), filler, count, suffix = std::move(suffix)] {
    const uint64_t total = prefix.size() + count + suffix.size();
    auto at = std::make_shared<uint64_t>(0);
    return [=](char* buf, std::size_t n) -> std::size_t {
      std::size_t k = 0;
      for (; k < n && *at < total; ++k, ++*at) {
        const uint64_t i = *at;
        if (i < prefix.size()) {
          buf[k] = prefix[i];
        } else if (i < prefix.size() + count) {
          buf[k] = filler;
        } else {
          buf[k] = suffix[i - prefix.size() - count];
        }
      }
      return k;
    };
  };
  return a;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::size_t RecordedRequest::headerCount(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) ++n;
  }
  return n;
}

std::string RecordedRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

StandIn::StandIn(const std::string& certFile, const std::string& keyFile, int port) {
  start(certFile, keyFile, port);
}

StandIn::StandIn(int port) {
  const TestCertificates& certs = testCertificates();
  start(certs.certFile, certs.keyFile, port);
}

StandIn::~StandIn() { stop(); }

void StandIn::start(const std::string& certFile, const std::string& keyFile, int port) {
  server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  if (!server_->is_valid()) {
    error_ = "cannot use certificate " + certFile + " with key " + keyFile;
    return;
  }
  // Every connection is noted once its handshake is done, so stop() can close
  // kept-alive connections that would otherwise hold a worker until they
  // idle out.
  SSL_CTX* ctx = openSSLContext(*server_);
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* self = static_cast<StandIn*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    int fd = SSL_get_fd(ssl);
    int peer = peerPort(fd);
    std::lock_guard lock(self->mu_);
    self->sockets_[fd] = peer;
  });

  // The library's default adds SO_REUSEPORT, which lets a second server bind
  // a port in use and share its connections; a port in use must fail.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each kept-alive connection occupies a worker; leave room for tests that
  // hold several answers at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The host keeps idle connections for 90 seconds; outlast it so the client
  // decides when a connection ends.
  server_->set_keep_alive_timeout(100);
  server_->set_keep_alive_max_count(1000000);
  // The status line and headers go out in one write and the body in another;
  // with Nagle's rule the body would wait for the client's delayed
  // acknowledgement, some 40 ms per answer.
  server_->set_tcp_nodelay(true);

  auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, {});
  };
  // Bodies are read here rather than by the library, which would cap a form
  // body at 8 KiB and mix its fields into the query parameters.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& read) {
    std::string body;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      // No body at all. The library would wait for the connection to close.
    } else if (req.is_multipart_form_data()) {
      // Not part of the protocol; taken apart by the library and not kept.
      // Generic: the part's header type changed name in release 0.23.
      read([](const auto&) { return true; },
           [](const char*, std::size_t) { return true; });
    } else {
      read([&body](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
    }
    handle(req, res, std::move(body));
  };
  server_->Get(".*", withoutBody);
  server_->Options(".*", withoutBody);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ == 0) {
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // stop() works only once the accept loop runs; connections made before are
  // already queued on the bound socket.
  while (!server_->is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (*ended) error_ = "the server ended at once on 127.0.0.1:" + std::to_string(port_);
}

void StandIn::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  dropConnections();
  if (thread_.joinable()) thread_.join();
}

void StandIn::dropConnections() {
  std::lock_guard lock(mu_);
  for (const auto& [fd, peer] : sockets_) {
    // The descriptor may have been closed and reused since: only a socket
    // that is still our end of that client's connection is shut down.
    if (localPort(fd) == port_ && peer >= 0 && peerPort(fd) == peer) shutdown(fd, SHUT_RDWR);
  }
  sockets_.clear();
}

std::string StandIn::baseURL() const { return url("localhost", "/"); }

std::string StandIn::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

void StandIn::acceptToken(const std::string& code) {
  std::lock_guard lock(mu_);
  tokens_.insert(code);
}

std::string StandIn::newPairingCode() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Tests need a valid code more than a strong one.
    for (unsigned char& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string code;
  for (unsigned char b : raw) {
    code += kHex[b >> 4];
    code += kHex[b & 15];
  }
  acceptToken(code);
  return code;
}

void StandIn::revokeAll() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

std::vector<std::string> StandIn::tokens() const {
  std::lock_guard lock(mu_);
  return {tokens_.begin(), tokens_.end()};
}

std::string StandIn::queueJob(const std::string& fileName, const std::string& bytes, int64_t copies,
                              const std::string& color, int64_t duplex) {
  QueuedJob job;
  job.fileName = fileName;
  job.bytes = bytes;
  job.copies = copies;
  job.color = color;
  job.duplex = duplex;
  return queueJob(std::move(job));
}

std::string StandIn::queueJob(QueuedJob job) {
  std::lock_guard lock(mu_);
  if (job.id.empty()) job.id = std::to_string(nextJob_++);
  if (job.downloadURL.empty()) job.downloadURL = "/api/host/jobs/" + job.id + "/file";
  if (job.completeURL.empty()) job.completeURL = "/api/host/jobs/" + job.id + "/complete";
  queue_.push_back(job);
  jobs_[job.id] = job;
  return job.id;
}

std::string StandIn::jobJSON(const QueuedJob& job) {
  nlohmann::ordered_json j = {{"id", job.id},
                              {"file_name", job.fileName},
                              {"copies", job.copies},
                              {"color", job.color},
                              {"duplex", job.duplex},
                              {"download_url", job.downloadURL},
                              {"complete_url", job.completeURL}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<Report> StandIn::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool StandIn::waitForReports(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
}

void StandIn::script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    if (r.method == method && r.path == path) {
      r.once.push_back(std::move(answer));
      return;
    }
  }
  rules_.push_back(Rule{method, path, {std::move(answer)}, std::nullopt});
}

void StandIn::answerAlways(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    if (r.method == method && r.path == path) {
      r.always = std::move(answer);
      return;
    }
  }
  rules_.push_back(Rule{method, path, {}, std::move(answer)});
}

void StandIn::clearScripts() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void StandIn::setHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t StandIn::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool StandIn::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void StandIn::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool StandIn::sleepUnlessStopping(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void StandIn::handle(const httplib::Request& req, httplib::Response& res, std::string body) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.version = req.version;
  for (const auto& [name, value] : req.params) rec.params.emplace_back(name, value);
  for (const auto& [name, value] : req.headers) {
    if (!isLibraryHeader(name)) rec.headers.emplace_back(name, value);
  }
  rec.body = std::move(body);
  rec.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  rec.host = rec.header("Host");
  rec.at = std::chrono::steady_clock::now();

  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) {
    if (std::optional<Answer> answer = hook(rec)) {
      respond(req, *answer, res);
      return;
    }
  }

  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
  }
  changed_.notify_all();

  std::optional<Answer> scripted = scriptedAnswer(rec);
  respond(req, scripted ? *scripted : protocolAnswer(rec), res);
}

std::optional<Answer> StandIn::scriptedAnswer(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    if (r.method != "*" && r.method != req.method) continue;
    bool withQuery = r.path.find('?') != std::string::npos;
    if (withQuery ? r.path != req.target : r.path != req.path) continue;
    if (!r.once.empty()) {
      Answer a = std::move(r.once.front());
      r.once.pop_front();
      return a;
    }
    if (r.always) return r.always;
  }
  return std::nullopt;
}

Answer StandIn::protocolAnswer(const RecordedRequest& req) {
  std::unique_lock lock(mu_);
  if (req.path == kClaimPath) {
    if (req.method != "POST") return Answer::plain(405);
    std::string auth = req.header("Authorization");
    const std::string bearer = "Bearer ";
    if (auth.compare(0, bearer.size(), bearer) != 0 ||
        tokens_.count(auth.substr(bearer.size())) == 0) {
      return Answer::plain(401, "unknown pairing code\n");
    }
    if (queue_.empty()) return Answer::plain(204);
    QueuedJob job = queue_.front();
    queue_.pop_front();
    return Answer::json(200, "{\"job\":" + jobJSON(job) + "}");
  }

  for (const auto& [id, job] : jobs_) {
    if (targetMatches(servedTarget(job.downloadURL), req)) {
      if (req.method != "GET") return Answer::plain(405);
      Answer a;
      a.headers.emplace_back("Content-Type", "application/octet-stream");
      a.body = job.bytes;
      return a;
    }
    if (targetMatches(servedTarget(job.completeURL), req)) {
      if (req.method != "POST") return Answer::plain(405);
      reports_.push_back(Report{id, req.body});
      lock.unlock();
      changed_.notify_all();
      return Answer::plain(200);
    }
  }
  return Answer::plain(404, "not found\n");
}

void StandIn::respond(const httplib::Request& req, const Answer& answer, httplib::Response& res) {
  // The session is an SSL* from OpenSSL; releases from 0.31 on hand it over
  // as an opaque pointer.
  int fd = SSL_get_fd(static_cast<const SSL*>(req.ssl));
  // Shutting the socket down makes the library's own attempt to answer fail,
  // and with it the connection.
  auto hangUp = [&] {
    shutdown(fd, SHUT_RDWR);
    res.status = 500;
  };
  if (answer.hangUp) return hangUp();
  if (answer.never) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopping_; });
    return hangUp();
  }
  if (answer.delay.count() > 0 && !sleepUnlessStopping(answer.delay)) return hangUp();

  res.status = answer.status;
  std::string contentType;
  for (const auto& [name, value] : answer.headers) {
    // The library sets the content type itself, from the body's.
    if (sameName(name, "Content-Type") && contentType.empty()) {
      contentType = value;
    } else {
      res.headers.emplace(name, value);
    }
  }
  if (answer.lazyBody) return respondLazily(answer, res);
  auto body = std::make_shared<std::string>(answer.gzip ? gzipped(answer.body) : answer.body);
  if (answer.gzip) res.set_header("Content-Encoding", "gzip");
  if (body->empty()) {
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    return;
  }
  if (contentType.empty()) contentType = "application/octet-stream";
  // A body given through a provider with its length is sent as it is: the
  // library compresses only bodies it holds itself.
  std::size_t piece = answer.trickleBytes > 0 ? answer.trickleBytes : body->size();
  std::chrono::milliseconds gap =
      answer.trickleBytes > 0 ? answer.trickleGap : std::chrono::milliseconds(0);
  const std::optional<std::size_t> resetAt = answer.resetAfter;
  res.set_content_provider(
      body->size(), contentType,
      [this, body, piece, gap, resetAt, fd](std::size_t offset, std::size_t length,
                                            httplib::DataSink& sink) {
        if (resetAt && offset >= *resetAt) {
          resetConnection(fd);
          return false;
        }
        if (gap.count() > 0 && !sleepUnlessStopping(gap)) return false;
        std::size_t n = std::min(piece, length);
        if (resetAt) n = std::min(n, *resetAt - offset);
        return sink.write(body->data() + offset, n);
      });
}

void StandIn::respondLazily(const Answer& answer, httplib::Response& res) {
  // A compressible type would let the server library compress the body on
  // its own; this one it leaves alone.
  const std::string type = "application/octet-stream";
  if (!answer.gzip) {
    auto source = std::make_shared<Answer::BodySource>(answer.lazyBody());
    res.set_chunked_content_provider(type, [this, source](std::size_t, httplib::DataSink& sink) {
      if (stopping()) return false;
      std::string piece(256 * 1024, '\0');
      piece.resize((*source)(piece.data(), piece.size()));
      if (piece.empty()) {
        sink.done();
        return true;
      }
      return sink.write(piece.data(), piece.size());
    });
    return;
  }
  res.set_header("Content-Encoding", "gzip");
  auto gz = std::make_shared<LazyGzip>(answer.lazyBody());
  res.set_chunked_content_provider(type, [this, gz](std::size_t, httplib::DataSink& sink) {
    if (stopping()) return false;
    const std::string bytes = gz->next();
    if (bytes.empty()) {
      sink.done();
      return true;
    }
    return sink.write(bytes.data(), bytes.size());
  });
}

bool StandIn::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace tavrel::testing
