/*
 * Starts one of three HTTPS servers in front of a backend on localhost, giving each the same port,
 * certificate, idle limit and HTTP/2 choice in its own configuration form. frontMissing tells
 * beforehand whether the chosen server can be had; the constructor then builds the configuration,
 * starts the server and keeps the outcome in ready_. Configuration and logs live under dir_, where
 * logs() and reload() find them by fixed names.
 */
#include "real_servers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.h"
#include "test_ca.h"

#ifndef TAVREL_GO_SERVICE_EXE
#define TAVREL_GO_SERVICE_EXE ""
#endif

namespace tavrel::testing {
namespace {

constexpr char kApacheModules[] = "/usr/lib/apache2/modules";

bool onPath(const std::string& program) {
  // The shell searches this process's PATH and exits with 0 only when it finds the program. The
  // name enters the command unquoted, so pass a plain program name.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A missing file reads as empty. reload() builds on this: empty PID text converts to 0, which it
// refuses.
std::string slurpIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string backendURL(const FrontOptions& options) {
  return "https://localhost:" + std::to_string(options.backendPort);
}

// No kept connections to the stand-in (no "keepalive" in an upstream block),
// and a slow body passed on as it comes.
std::string nginxLocation(const FrontOptions& options, const std::string& caFile) {
  // proxy_pass names no path, so nginx forwards the URI unchanged: /api/x stays /api/x. The
  // backend's certificate is checked against the test CA and the name localhost.
  return "    location /api/ {\n"
         "      proxy_pass " + backendURL(options) + ";\n"
         "      proxy_ssl_verify on;\n"
         "      proxy_ssl_trusted_certificate " + caFile + ";\n"
         "      proxy_ssl_name localhost;\n"
         "      proxy_buffering off;\n"
         "    }\n";
}

std::string apacheConfig(const std::string& dir, const FrontOptions& options,
                         const TestCertificates& certs) {
  const std::string m = kApacheModules;
  std::ostringstream c;
  // One child process with 25 threads provides exactly the 25 of MaxRequestWorkers; raising that
  // limit alone would have no effect, as ServerLimit times ThreadsPerChild caps it. Listen names
  // https because Apache assumes that protocol only for port 443. The last line keeps /api/ on
  // both sides, so paths stay the same, and disablereuse=On closes each backend connection after
  // use.
  c << "ServerRoot " << dir << "\n"
    << "PidFile " << dir << "/httpd.pid\n"
    << "DefaultRuntimeDir " << dir << "\n"
    << "ErrorLog " << dir << "/error.log\n"
    << "LogLevel warn\n"
    << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
    << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
    << "LoadModule ssl_module " << m << "/mod_ssl.so\n"
    << "LoadModule http2_module " << m << "/mod_http2.so\n"
    << "LoadModule proxy_module " << m << "/mod_proxy.so\n"
    << "LoadModule proxy_http_module " << m << "/mod_proxy_http.so\n"
    // Started as root, it serves as an unprivileged user; every file it
    // needs is opened before that.
    << "User www-data\n"
    << "Group www-data\n"
    << "ServerName localhost\n"
    << "Listen 127.0.0.1:" << options.port << " https\n"
    << "StartServers 1\n"
    << "ServerLimit 1\n"
    << "ThreadsPerChild 25\n"
    << "MaxRequestWorkers 25\n"
    << "MinSpareThreads 1\n"
    << "MaxSpareThreads 25\n"
    << "KeepAlive On\n"
    // mod_http2 takes its idle limit from KeepAliveTimeout as well.
    << "KeepAliveTimeout " << options.keepAliveSeconds << "\n"
    << "Protocols " << (options.http2 ? "h2 http/1.1" : "http/1.1") << "\n"
    << "LogFormat \"%{remote}p %m %U %H %>s\" probe\n"
    << "CustomLog " << dir << "/access.log probe\n"
    << "SSLEngine on\n"
    << "SSLCertificateFile " << certs.certFile << "\n"
    << "SSLCertificateKeyFile " << certs.keyFile << "\n"
    << "SSLProxyEngine on\n"
    << "SSLProxyCACertificateFile " << certs.caFile << "\n"
    << "ProxyPass /api/ " << backendURL(options) << "/api/ disablereuse=On\n";
  return c.str();
}

}  // namespace

std::string frontName(FrontKind kind) {
  switch (kind) {
    case FrontKind::nginx: return "nginx";
    case FrontKind::apache: return "Apache httpd";
    case FrontKind::go: return "Go net/http";
  }
  return "?";
}

// An empty result means that nothing was found missing; otherwise the text names the first thing
// lacking.
std::string frontMissing(FrontKind kind) {
  switch (kind) {
    case FrontKind::nginx:
      return onPath("nginx") ? "" : "needs nginx (Debian package nginx)";
    case FrontKind::apache:
      if (!onPath("apache2")) return "needs apache2 (Debian package apache2)";
      // Apache refuses to start when a LoadModule file is absent, so these are looked for
      // beforehand.
      for (const char* module : {"mod_ssl", "mod_http2", "mod_proxy_http", "mod_mpm_event"}) {
        const std::string path = std::string(kApacheModules) + "/" + module + ".so";
        if (access(path.c_str(), R_OK) != 0) return "needs Apache's " + path;
      }
      return "";
    case FrontKind::go:
      // X_OK also catches a path that the build named but where no executable file exists.
      if (std::string(TAVREL_GO_SERVICE_EXE).empty() ||
          access(TAVREL_GO_SERVICE_EXE, X_OK) != 0) {
        return "needs the Go service, built with the tests where Go is installed (Debian "
               "package golang-go)";
      }
      return "";
  }
  return "unknown server";
}

FrontServer::FrontServer(FrontKind kind, const std::string& dir, const FrontOptions& options)
    : kind_(kind), dir_(dir) {
  const TestCertificates& certs = testCertificates();
  const std::string seconds = std::to_string(options.keepAliveSeconds);
  switch (kind) {
    // nginx runs through its own Nginx object, the other two through process_. A failed start is
    // kept in ready_.
    case FrontKind::nginx: {
      NginxOptions nginx;
      nginx.port = options.port;
      nginx.http2 = options.http2;
      // nginx 1.19.7 and later take HTTP/2's idle limit from keepalive_timeout.
      nginx.httpDirectives = "keepalive_timeout " + seconds + "s;";
      nginx_ = std::make_unique<Nginx>(dir_, certs.certFile, certs.keyFile,
                                       nginxLocation(options, certs.caFile), nginx);
      ready_ = nginx_->ready();
      break;
    }
    case FrontKind::apache: {
      const std::string conf = dir_ + "/httpd.conf";
      writeFile(conf, apacheConfig(dir_, options, certs));
      // FOREGROUND keeps Apache from detaching, so the process started here remains the server.
      ready_ = process_.start({"apache2", "-f", conf, "-DFOREGROUND"}, dir_ + "/httpd.out",
                              options.port, {dir_ + "/error.log"});
      break;
    }
    case FrontKind::go: {
      // The idle limit carries its unit: keepAliveSeconds of 5 gives -idle=5s. HTTP/2 has no flag
      // of its own; only its absence is passed, as -http1.
      std::vector<std::string> argv = {TAVREL_GO_SERVICE_EXE,
                                       "-listen=127.0.0.1:" + std::to_string(options.port),
                                       "-cert=" + certs.certFile,
                                       "-key=" + certs.keyFile,
                                       "-backend=" + backendURL(options),
                                       "-ca=" + certs.caFile,
                                       "-idle=" + seconds + "s"};
      if (!options.http2) argv.push_back("-http1");
      ready_ = process_.start(argv, dir_ + "/go.log", options.port, {});
      break;
    }
  }
}

FrontServer::~FrontServer() = default;

std::string FrontServer::logs() const {
  std::string text;
  // The names cover all three kinds, and files that are not there are skipped, so no case on kind_
  // is needed.
  for (const char* name : {"access.log", "error.log", "httpd.out", "nginx.out", "go.log"}) {
    const std::string path = dir_ + "/" + name;
    if (access(path.c_str(), R_OK) == 0) text += "--- " + path + "\n" + slurpIfThere(path);
  }
  return text;
}

// SIGHUP makes the nginx master read its configuration again, start new workers and let the old
// ones finish. True means only that the signal was sent; the change of workers may still be under
// way.
bool FrontServer::reload() {
  if (kind_ != FrontKind::nginx) {
    ADD_FAILURE() << frontName(kind_) << " is not reloaded by these tests";
    return false;
  }
  // The master process that Nginx started writes its own PID there.
  const std::string pidText = slurpIfThere(dir_ + "/nginx.pid");
  const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  // The test for a positive PID must come before kill: 0 would signal the test's own process
  // group, and negative values address other groups or, with -1, every process it may signal.
  if (pid <= 0 || kill(pid, SIGHUP) != 0) {
    ADD_FAILURE() << "cannot reload nginx (pid file: \"" << pidText << "\"): "
                  << std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tavrel::testing
