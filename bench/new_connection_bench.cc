// New connections: the CPU time one new TLS connection of the product's
// HttpClient costs, by where the trust store comes from, as a ratio to a
// connection whose client trusts a CA file of one certificate (measured in
// the same run, interleaved round by round).
//
//   build-bench/bench/tavrel_connection_bench [--connections N] [--rounds R]
//
// A local TLS server (a child process, so that its CPU is not counted) with a
// certificate of the test CA answers every request with 204 and
// "Connection: close", and offers no session resumption: every request is a
// new connection with a full handshake and a full verification of the
// server's certificate. The client's CPU is the process's CPU clock around N
// requests (every thread of the client).
//
// The system's trust store is the machine's own (OpenSSL's default bundle,
// split up for the hashed directory) with the test CA added, mounted over the
// system's in a mount namespace of the benchmark's own
// (tests/support/system_trust.h): as root, or as a user who may make a user
// namespace. Nothing of the machine's changes.
//
// Cases, each with one client for all N connections (as the host runs: one
// client for the life of the process) and with a new client per connection
// (a new process's first connection):
//   one-cert CA file      SSL_CERT_FILE = the test CA, SSL_CERT_DIR = an empty
//                         directory: the baseline
//   system, hashed        both unset; the system directory holds the bundle
//                         and a hashed link per certificate (Debian's layout)
//   system, bundle only   both unset; the system directory holds the bundle
//                         and no hashed links
//   SSL_CERT_FILE bundle  SSL_CERT_FILE = the bundle, SSL_CERT_DIR = empty
//   SSL_CERT_DIR hashed   SSL_CERT_DIR = a directory with the test CA under
//                         its hashed name; the system store as in "hashed"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "scoped_env.h"
#include "system_trust.h"
#include "test_ca.h"

namespace {

using tavrel::Error;
using tavrel::HttpClient;
using tavrel::HttpRequest;
using tavrel::Response;
namespace t = tavrel::testing;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tavrel_connection_bench: %s\n", what.c_str());
  std::exit(2);
}

// --- The server: one connection at a time, a full handshake each ---

// Serves until the control pipe closes; each byte read from it is answered
// with the number of connections accepted so far (8 bytes).
[[noreturn]] void serve(int listenFd, int control, const t::TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certs.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    _exit(3);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  std::uint64_t accepted = 0;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char c;
      if (read(control, &c, 1) != 1) _exit(0);
      if (write(control, &accepted, sizeof accepted) != sizeof accepted) _exit(0);
      continue;
    }
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
}

struct Server {
  pid_t pid = -1;
  int control = -1;
  int port = 0;

  std::uint64_t accepted() const {
    std::uint64_t n = 0;
    if (write(control, "?", 1) != 1 || read(control, &n, sizeof n) != sizeof n) {
      die("the server is gone");
    }
    return n;
  }
};

Server startServer(const t::TestCertificates& certs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die(std::string("listen: ") + std::strerror(errno));
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  Server s;
  s.port = ntohs(addr.sin_port);
  s.pid = fork();
  if (s.pid < 0) die("fork");
  if (s.pid == 0) {
    close(pair[0]);
    serve(fd, pair[1], certs);
  }
  close(fd);
  close(pair[1]);
  s.control = pair[0];
  return s;
}

// --- The client ---

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void request(HttpClient& client, const std::string& url) {
  Response response;
  if (Error e = client.send(HttpRequest{"GET", url, {}, std::nullopt}, &response); e.failed()) {
    die(e.text());
  }
  if (response.status() != 204) die("status " + std::to_string(response.status()));
  response.close();
}

// CPU seconds per connection over n new connections.
double measure(const Server& server, int n, bool clientEach) {
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  const std::uint64_t before = server.accepted();
  const double start = cpuSeconds();
  if (clientEach) {
    for (int i = 0; i < n; ++i) {
      HttpClient client;
      request(client, url);
    }
  } else {
    HttpClient client;
    for (int i = 0; i < n; ++i) request(client, url);
  }
  const double cpu = cpuSeconds() - start;
  const std::uint64_t opened = server.accepted() - before;
  if (opened != static_cast<std::uint64_t>(n)) {
    die(std::to_string(n) + " requests came on " + std::to_string(opened) + " connections");
  }
  return cpu / n;
}

struct Case {
  const char* name;
  std::function<void(t::ScopedEnv&, t::SystemTrustCover&)> setUp;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 40;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connections" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--connections N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if (connections < 1 || rounds < 1) die("N and R must be positive");

  char tmpl[] = "/tmp/tavrel-connbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string root = tmpl;
  t::TestCertificates certs;
  if (Error e = t::makeTestCertificates(makeDir(root + "/certs"), &certs); e.failed()) {
    die(e.text());
  }

  // The machine's bundle with the test CA added: as a bundle and hashed
  // (Debian's layout), and as a bundle alone.
  const t::SystemTrustPaths sys = t::systemTrustPaths();
  std::vector<std::string> pems;
  if (Error e = t::pemCertificatesOf(sys.bundle, &pems); e.failed()) die(e.text());
  const std::size_t systemCount = pems.size();
  std::vector<std::string> caPem;
  if (Error e = t::pemCertificatesOf(certs.caFile, &caPem); e.failed()) die(e.text());
  pems.push_back(caPem.at(0));
  const std::string hashedDir = makeDir(root + "/hashed");
  const std::string bundleOnlyDir = makeDir(root + "/bundle-only");
  const std::string emptyDir = makeDir(root + "/empty");
  if (Error e = t::writeTrustDirectory(hashedDir, pems, pems); e.failed()) die(e.text());
  if (Error e = t::writeTrustDirectory(bundleOnlyDir, pems, {}); e.failed()) die(e.text());
  const std::string bundleCopy = root + "/bundle.pem";
  {
    std::string all;
    for (const std::string& p : pems) all += p;
    FILE* f = std::fopen(bundleCopy.c_str(), "w");
    if (f == nullptr || std::fwrite(all.data(), 1, all.size(), f) != all.size() ||
        std::fclose(f) != 0) {
      die("cannot write " + bundleCopy);
    }
  }

  // Forked before this process has a second thread or a namespace of its own.
  const Server server = startServer(certs);
  if (Error e = t::enterOwnMountNamespace(); e.failed()) die(e.text());

  auto unsetBoth = [](t::ScopedEnv& env) {
    env.unset("SSL_CERT_FILE");
    env.unset("SSL_CERT_DIR");
  };
  const std::vector<Case> cases = {
      {"one-cert CA file",
       [&](t::ScopedEnv& env, t::SystemTrustCover& cover) {
         env.set("SSL_CERT_FILE", certs.caFile);
         env.set("SSL_CERT_DIR", emptyDir);
         if (Error e = cover.cover(hashedDir); e.failed()) die(e.text());
       }},
      {"system, hashed",
       [&](t::ScopedEnv& env, t::SystemTrustCover& cover) {
         unsetBoth(env);
         if (Error e = cover.cover(hashedDir); e.failed()) die(e.text());
       }},
      {"system, bundle only",
       [&](t::ScopedEnv& env, t::SystemTrustCover& cover) {
         unsetBoth(env);
         if (Error e = cover.cover(bundleOnlyDir); e.failed()) die(e.text());
       }},
      {"SSL_CERT_FILE bundle",
       [&](t::ScopedEnv& env, t::SystemTrustCover& cover) {
         env.set("SSL_CERT_FILE", bundleCopy);
         env.set("SSL_CERT_DIR", emptyDir);
         if (Error e = cover.cover(hashedDir); e.failed()) die(e.text());
       }},
      {"SSL_CERT_DIR hashed",
       [&](t::ScopedEnv& env, t::SystemTrustCover& cover) {
         env.unset("SSL_CERT_FILE");
         env.set("SSL_CERT_DIR", certs.caDir);
         if (Error e = cover.cover(hashedDir); e.failed()) die(e.text());
       }},
  };
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                        "all_proxy"}) {
    unsetenv(v);
  }

  std::printf("%d connections per case and round, %d rounds; the system bundle has %zu "
              "certificates (%s), plus the test CA\n",
              connections, rounds, systemCount, sys.bundle.c_str());
  {
    // OpenSSL's and libcurl's one-time set-up, outside every figure.
    t::ScopedEnv env;
    t::SystemTrustCover cover;
    cases[0].setUp(env, cover);
    measure(server, 2, false);
  }
  for (const bool clientEach : {false, true}) {
    // perCase[c][r]: CPU seconds per connection of case c in round r.
    std::vector<std::vector<double>> perCase(cases.size());
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        t::ScopedEnv env;
        t::SystemTrustCover cover;
        cases[c].setUp(env, cover);
        perCase[c].push_back(measure(server, connections, clientEach));
      }
    }
    std::printf("\n%s\n", clientEach ? "a new client per connection"
                                     : "one client for every connection");
    std::printf("  %-22s %14s %18s\n", "trust store", "CPU/connection", "ratio to baseline");
    for (std::size_t c = 0; c < cases.size(); ++c) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) ratios.push_back(perCase[c][r] / perCase[0][r]);
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("  %-22s %11.2f ms %10.2f (%.2f..%.2f)\n", cases[c].name,
                  median(perCase[c]) * 1e3, median(ratios), *lo, *hi);
    }
  }

  close(server.control);
  waitpid(server.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
