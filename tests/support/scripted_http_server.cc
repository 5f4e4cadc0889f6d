/*
 * Answers HTTP requests from a fixed list of replies, with all socket work on one background
 * thread. The constructor starts serve(), which polls the listener and the open connections, cuts
 * the received bytes into requests at blank lines and writes the next reply for each. The
 * connection map is local to that thread; other threads act on it through atomics, a stop flag and
 * the two counters behind closeConnections().
 */
#include "scripted_http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "test_ca.h"

namespace tavrel::testing {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One accepted connection: its socket, its TLS session when there is one,
// and the bytes read that do not make a whole request yet.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;

  // Reads what the client sent; false at its end or on an error.
  bool readSome() {
    char buf[4096];
    if (ssl == nullptr) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // poll() in serve() sees the socket, not bytes OpenSSL has already decrypted, so these are
    // drained here or they could wait unnoticed. A record of 10000 bytes takes three turns: 4096,
    // 4096 and 1808.
    do {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    } while (SSL_pending(ssl) > 0);
    return true;
  }

  bool write(const std::string& bytes) {
    // Requests past the end of the script get an empty reply, and SSL_write has no defined result
    // for length 0.
    if (bytes.empty()) return true;
    if (ssl == nullptr) return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Over TLS a close_notify goes first; then the FIN.
  void close() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
};

std::unique_ptr<SSL_CTX, SslCtxFree> serverContext() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  const TestCertificates& certs = testCertificates();
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certs.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "scripted server: no TLS context";
    return nullptr;
  }
  return ctx;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> replies, Transport transport)
    : replies_(std::move(replies)), transport_(transport) {
  if (!listener_.ok()) {
    ADD_FAILURE() << "scripted server: " << listener_.error();
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  const std::string port = std::to_string(listener_.port());
  if (transport_ == Transport::kTls) return "https://localhost:" + port + path;
  return "http://127.0.0.1:" + port + path;
}

void ScriptedHttpServer::closeConnections() {
  // Each call takes the next number and waits until serve() has caught up with it. Without a
  // thread, as when the listener failed, there is nothing to wait for.
  const int asked = ++closesAsked_;
  while (closesDone_ < asked && thread_.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ScriptedHttpServer::serve() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  if (transport_ == Transport::kTls && !(ctx = serverContext())) return;
  std::map<int, Connection> open;
  auto end = [&open](int fd) {
    open[fd].close();
    open.erase(fd);
  };
  while (!stop_) {
    if (const int asked = closesAsked_; closesDone_ < asked) {
      while (!open.empty()) end(open.begin()->first);
      closesDone_ = asked;
    }
    std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
    for (const auto& [fd, conn] : open) fds.push_back({fd, POLLIN, 0});
    // The 20 ms limit bounds how long an idle server takes to notice stop_ or a requested close.
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      Connection conn;
      conn.fd = listener_.accept();
      if (conn.fd >= 0) {
        ++connections_;
        // Blocking, so that a TLS handshake and each record are read whole.
        fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL) & ~O_NONBLOCK);
        if (ctx) {
          conn.ssl = SSL_new(ctx.get());
          if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, conn.fd) != 1 || SSL_accept(conn.ssl) != 1) {
            conn.close();
            conn.fd = -1;
          }
        }
        // The map takes over the descriptor and session; Connection has no destructor, so dropping
        // the local copy closes nothing.
        if (conn.fd >= 0) open[conn.fd] = conn;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      Connection& conn = open[fd];
      if (!conn.readSome()) {
        end(fd);
        continue;
      }
      for (std::size_t at; (at = conn.pending.find("\r\n\r\n")) != std::string::npos;) {
        conn.pending.erase(0, at + 4);
        // With two replies, the third request has index 2 and gets a default Reply: nothing is
        // sent and the connection stays open.
        const std::size_t index = static_cast<std::size_t>(requests_++);
        const Reply reply = index < replies_.size() ? replies_[index] : Reply{};
        if (!conn.write(reply.bytes)) ADD_FAILURE() << "scripted write";
        if (reply.close) {
          // This erases the entry conn refers to, so the loop must end here; further requests
          // already in pending go unanswered and uncounted.
          end(fd);
          break;
        }
      }
    }
  }
  while (!open.empty()) end(open.begin()->first);
}

}  // namespace tavrel::testing
