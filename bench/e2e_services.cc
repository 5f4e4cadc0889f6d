#include "e2e_services.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e_relay.h"

extern char** environ;

namespace tavrel::bench {

Child::~Child() { stop(); }

// Spawns argv[0], so argv must not be empty. It overwrites pid_, so an earlier child has to be
// waited for or stopped first.
bool Child::start(const std::vector<std::string>& argv,
                  const std::optional<std::map<std::string, std::string>>& env,
                  const std::string& outputPath, std::string* error) {
  std::vector<char*> args;
  // These are pointers into argv's own strings, which outlive the spawn call; the list must end in
  // a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (env) {
    // All strings are built before any pointer is taken, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const auto& [k, v] : *env) envStrings.push_back(k + "=" + v);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order they were added: descriptor 1 must already be the output file
  // when it is duplicated onto 2. Both then share one append-mode file, so a second child given
  // the same path adds to it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A process group of its own, so that stopping it also stops whatever it
  // started (a wrapper's program, a print command still running).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid_) reach
  // the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  // Taken before the spawn, so that wallNs includes the cost of creating the process.
  startedNs_ = monotonicNs();
  // posix_spawnp returns the error number itself, hence strerror(rc) below and not errno.
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(),
                              env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

// Polls once a millisecond, so wallNs can run about that much past the real end. With no child
// held it returns the default ChildExit, whose status of -1 reads as a failure.
ChildExit Child::wait(int timeoutMs) {
  ChildExit e;
  if (pid_ <= 0) return e;
  // Widened before multiplying: 600000 ms becomes 6e11 ns, far beyond a 32-bit int.
  const int64_t until = monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  int wstatus = 0;
  for (;;) {
    const pid_t r = wait4(pid_, &wstatus, WNOHANG, &e.usage);
    if (r == pid_) break;
    if (monotonicNs() > until) {
      // On timeout the whole group is killed, then the blocking wait4 reaps the leader and still
      // fills in its usage.
      kill(-pid_, SIGKILL);
      wait4(pid_, &wstatus, 0, &e.usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  e.wallNs = monotonicNs() - startedNs_;
  e.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Once reaped, the number may be given to another process, so a later stop() must not signal it.
  pid_ = -1;
  return e;
}

// Asks the group to end, allows the leader five seconds, then kills. Without a held child it does
// nothing, so calling it twice or after wait() is harmless.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const int64_t until = monotonicNs() + 5'000'000'000;
  int wstatus = 0;
  // Zero means the leader is still running; its pid, or an error, ends the loop.
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (monotonicNs() > until) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever of the group outlived its leader.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

// Each attempt uses a new socket, since one whose connect failed cannot be relied on for another
// try. A successful probe is closed at once, but the listener does see it as a connection.
bool waitForPort(int port, int timeoutMs) {
  const int64_t until = monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (monotonicNs() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode counts only when the file is created, and the umask reduces it; an existing file is
// truncated and keeps its mode.
bool writeText(const std::string& path, const std::string& text, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take less than it was given, so the loop goes on from done; an error leaves done
    // short and the result false.
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  return ::close(fd) == 0 && done == text.size();
}

// The paths go in unquoted, so they must hold no spaces, semicolons or braces. The body and proxy
// directories under dir are for nginx's temporary files.
std::string nginxConfig(const std::string& dir, const std::string& www, const std::string& cert,
                        const std::string& key, const std::string& caFile, NginxPorts ports) {
  std::ostringstream c;
  auto server = [&](int port, const char* listenOptions) {
    c << "  server {\n"
      << "    listen 127.0.0.1:" << port << " " << listenOptions << ";\n"
      << "    ssl_certificate " << cert << ";\n"
      << "    ssl_certificate_key " << key << ";\n"
      << "    root " << www << ";\n"
      << "    location /api/ {\n"
      << "      proxy_pass https://standin;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "      proxy_set_header Host $host;\n"
      << "      proxy_ssl_verify on;\n"
      << "      proxy_ssl_trusted_certificate " << caFile << ";\n"
      << "      proxy_ssl_name localhost;\n"
      << "      proxy_ssl_session_reuse on;\n"
      << "    }\n"
      << "  }\n";
  };
  // Workers run as root when the benchmark does, so they can read its
  // private directory.
  if (geteuid() == 0) c << "user root;\n";
  // With the daemon off, nginx stays the process that was spawned, so Child can signal and reap
  // it. application/octet-stream is not among the gzip types, so files served under that type go
  // out uncompressed.
  c << "worker_processes 1;\n"
    << "daemon off;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  include /etc/nginx/mime.types;\n"
    << "  default_type application/octet-stream;\n"
    << "  access_log " << dir << "/access.log;\n"
    << "  client_body_temp_path " << dir << "/body;\n"
    << "  proxy_temp_path " << dir << "/proxy;\n"
    << "  gzip on; gzip_min_length 20;\n"
    << "  gzip_types text/plain application/json application/pdf;\n"
    << "  upstream standin { server 127.0.0.1:" << ports.standIn << "; keepalive 8; }\n";
  server(ports.http2, "ssl http2");
  server(ports.http1, "ssl");
  c << "}\n";
  return c.str();
}

namespace {

// libcurl may call this several times for one answer, so it appends; returning any other count
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

std::optional<std::string> StandInAdmin::post(const std::string& pathAndQuery,
                                              const std::string& body, std::string* error) const {
  return call(true, pathAndQuery, body, error);
}

std::optional<std::string> StandInAdmin::get(const std::string& pathAndQuery,
                                             std::string* error) const {
  return call(false, pathAndQuery, {}, error);
}

// Makes one request on a handle of its own, so no connection is carried over between calls. The
// handle's deleter cleans up on every return.
std::optional<std::string> StandInAdmin::call(bool post, const std::string& pathAndQuery,
                                              const std::string& body, std::string* error) const {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    *error = "curl_easy_init failed";
    return std::nullopt;
  }
  std::string answer;
  // Zeroed because libcurl may leave it untouched; its first character later decides whether
  // curl_easy_strerror is used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = base_ + pathAndQuery;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which do not mix well with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  if (post) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // the body would be measured up to its first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200 is a failure, 204 included; the answer's text then goes into the error
  // message. Status stays 0 when no response came.
  if (rc != CURLE_OK || status != 200) {
    *error = url + ": " + (rc != CURLE_OK ? std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc))
                                          : "status " + std::to_string(status) + " " + answer);
    return std::nullopt;
  }
  return answer;
}

}  // namespace tavrel::bench
