/*
 * Runs real server programs as child processes of a test. Tinyproxy and Nginx each choose a port,
 * write a configuration into the test's directory and hand the command line to ServerProcess,
 * which spawns it and tries the port until a connection succeeds or the time is up. Both programs
 * are told to stay in the foreground, so the PID that was spawned is the one to watch, signal and
 * reap. The logs are read back from files on request.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform.h"
#include "test_platform.h"

extern char** environ;

namespace tavrel::testing {
namespace {

// The failure message in start() spells this limit out as "within 5 s"; change both together.
constexpr auto kStartLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::seconds(5);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool accepts(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& argv, const std::string& outputPath,
                          int port, const std::vector<std::string>& diagnostics) {
  // The pointers borrow the strings in argv, which outlive the spawn call; the null entry marks
  // the end of the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so descriptor 1 is already the output file when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Error closing = closeOtherDescriptorsOnSpawn(&attr, &actions);
  int rc = closing.ok() ? posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ)
                        : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (closing.failed()) {
    ADD_FAILURE() << closing.text();
    return false;
  }
  // posix_spawnp returns the error number rather than setting errno. The PID is unspecified after
  // a failure, so it is reset to keep stop() from signalling it.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return false;
  }

  auto explain = [&](const std::string& what) {
    std::string text = argv[0] + " " + what + "\n--- " + outputPath + "\n" + slurp(outputPath);
    for (const std::string& d : diagnostics) text += "\n--- " + d + "\n" + slurp(d);
    return text;
  };
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    int wstatus = 0;
    // Checked before the port, so a child that died early is reported at once instead of after the
    // full wait. It is reaped here, and clearing pid_ keeps stop() from signalling a number the
    // system may reuse.
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << explain("ended before accepting connections");
      return false;
    }
    if (accepts(port)) return true;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << explain("did not accept connections on port " + std::to_string(port) +
                               " within 5 s");
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServerProcess::stop() {
  // A PID of -1 or 0 must not reach kill(), which would take it as many processes rather than one.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  int wstatus = 0;
  // Zero means the child is still running; its PID, or -1 on an error, ends the loop. SIGKILL
  // cannot be caught, so the blocking wait that follows it ends too.
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

Tinyproxy::Tinyproxy(const std::string& dir) : dir_(dir), port_(freeLoopbackPort()) {
  const std::string conf = dir_ + "/tinyproxy.conf";
  std::ostringstream c;
  c << "Port " << port_ << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 60\n"
    << "Allow 127.0.0.1\n"
    << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
    << "LogLevel Connect\n";
  if (!spit(conf, c.str())) {
    ADD_FAILURE() << "cannot write " << conf;
    return;
  }
  ready_ = process_.start({"tinyproxy", "-d", "-c", conf}, dir_ + "/tinyproxy.out", port_,
                          {dir_ + "/tinyproxy.log"});
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return slurp(dir_ + "/tinyproxy.log"); }

// The text in locations and httpDirectives goes into the configuration unchanged, so it must bring
// its own semicolons and braces; a mistake there makes nginx exit and start() fail with the error
// log.
Nginx::Nginx(const std::string& dir, const std::string& certFile, const std::string& keyFile,
             const std::string& locations, const NginxOptions& options)
    : dir_(dir), www_(dir + "/www"), port_(options.port != 0 ? options.port : freeLoopbackPort()) {
  // If the directory already exists, mkdir fails without effect and the files in it are served.
  mkdir(www_.c_str(), 0755);
  mkdir((dir_ + "/body").c_str(), 0700);
  const std::string conf = dir_ + "/nginx.conf";
  std::ostringstream c;
  // Workers run as root so that they can read a test's private directory.
  c << "user root;\n"
    << "worker_processes 1;\n"
    << "daemon off;\n"
    << "pid " << dir_ << "/nginx.pid;\n"
    << "error_log " << dir_ << "/error.log;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    // The types of the files tests serve, named here: the system's
    // mime.types lives in a different place on each system.
    << "  types { text/plain txt; application/json json; application/pdf pdf; }\n"
    << "  default_type application/octet-stream;\n"
    << "  log_format probe '$connection $request_method $uri $server_protocol $status "
       "$body_bytes_sent \"$sent_http_content_encoding\"';\n"
    << "  access_log " << dir_ << "/access.log probe;\n"
    << "  client_body_temp_path " << dir_ << "/body;\n"
    << "  gzip on; gzip_min_length 20;\n"
    << "  gzip_types text/plain application/json application/pdf;\n"
    << "  " << options.httpDirectives << "\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port_ << (options.http2 ? " ssl http2;\n" : " ssl;\n")
    << "    ssl_certificate " << certFile << ";\n"
    << "    ssl_certificate_key " << keyFile << ";\n"
    << "    root " << www_ << ";\n"
    << locations << "\n"
    << "  }\n"
    << "}\n";
  if (!spit(conf, c.str())) {
    ADD_FAILURE() << "cannot write " << conf;
    return;
  }
  // With "daemon off" nginx does not fork away, which start() would take for an early end. The -e
  // option sends errors to the test's log even before the configuration has been read.
  ready_ = process_.start({"nginx", "-c", conf, "-p", dir_ + "/", "-e", dir_ + "/error.log"},
                          dir_ + "/nginx.out", port_, {dir_ + "/error.log"});
}

// nginx writes a request's line when it finishes the request, so a client can have its whole
// answer shortly before the line appears here.
std::string Nginx::accessLog() const { return slurp(dir_ + "/access.log"); }

}  // namespace tavrel::testing
