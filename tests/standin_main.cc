// tavrel-standin: the stand-in print service as a program, for demonstrations
// and for end-to-end runs of the real print host.
//
//   tavrel-standin --port 48443 --cert server.pem --key server.key [--state-dir D]
//   tavrel-standin --make-certs DIR
//
// The second form writes a throwaway CA (ca.pem, and ca.d/ for SSL_CERT_DIR)
// and a server certificate for localhost, sub.localhost, other.localhost,
// 127.0.0.1 and ::1 (server.pem, server.key) into DIR, which must exist.
//
// It serves the print service's protocol (see support/standin.h) and, on the
// same server, admin endpoints for scripts:
//
//   POST /admin/pairing-code[?code=C]  accepts C, or a fresh random code;
//                                      answers the code as text
//   POST /admin/revoke                 forgets every code: claims get 401
//   POST /admin/jobs?file_name=F&copies=N&color=C&duplex=D
//        [&id=I&download_url=U&complete_url=U]
//                                      queues the body as a job's file;
//                                      answers the job's id (copies defaults
//                                      to 1, color to "color", duplex to 0)
//   GET  /admin/reports                reports received, one JSON object a
//                                      line: {"job_id":..,"body":..}
//   GET  /admin/requests               requests received (admin ones aside),
//                                      one JSON object a line: method, target,
//                                      version, host, connection, headers as
//                                      [name, value] pairs, body, and at_ms,
//                                      the arrival in milliseconds since start
//   POST /admin/script?method=M&path=P&status=S[&location=L][&content_type=T]
//        [&delay_ms=N][&trickle_bytes=N&trickle_ms=N][&gzip=1][&never=1]
//        [&hang_up=1][&always=1]
//                                      scripts one answer (every answer with
//                                      always=1) with the request's body as
//                                      its body; method defaults to "*"
//   POST /admin/clear-scripts          drops every scripted answer
//   POST /admin/clear-requests         forgets the recorded requests
//
// With --state-dir the accepted codes survive a restart (file "tokens"), and
// "reports.jsonl" and "requests.jsonl" there mirror the two lists above.
// Prints "ready" on standard output once it listens (--port 0 picks a free
// port and names it on standard error); ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "standin.h"

namespace {

using tavrel::testing::Answer;
using tavrel::testing::RecordedRequest;
using tavrel::testing::Report;
using tavrel::testing::StandIn;
using json = nlohmann::ordered_json;

struct Options {
  std::string makeCerts;
  int port = 0;
  std::string cert;
  std::string key;
  std::string stateDir;
};

bool parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return false;
      o->port = static_cast<int>(p);
    } else if (arg == "--cert") {
      o->cert = value;
    } else if (arg == "--key") {
      o->key = value;
    } else if (arg == "--state-dir") {
      o->stateDir = value;
    } else if (arg == "--make-certs") {
      o->makeCerts = value;
    } else {
      return false;
    }
  }
  if (!o->makeCerts.empty()) return argc == 3;
  return !o->cert.empty() && !o->key.empty();
}

// Bodies and headers may hold any bytes; invalid UTF-8 becomes U+FFFD.
std::string line(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string reportLines(const std::vector<Report>& reports) {
  std::string out;
  for (const Report& r : reports) out += line({{"job_id", r.jobId}, {"body", r.body}});
  return out;
}

// Arrival times count from the program's start.
const auto programStart = std::chrono::steady_clock::now();

std::string requestLines(const std::vector<RecordedRequest>& requests) {
  std::string out;
  for (const RecordedRequest& r : requests) {
    auto atMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - programStart);
    json headers = json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    out += line({{"method", r.method},
                 {"target", r.target},
                 {"version", r.version},
                 {"host", r.host},
                 {"connection", r.connection},
                 {"headers", headers},
                 {"body", r.body},
                 {"at_ms", atMs.count()}});
  }
  return out;
}

long number(const RecordedRequest& req, const std::string& name, long fallback) {
  std::string v = req.param(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return *end == '\0' ? n : fallback;
}

bool flag(const RecordedRequest& req, const std::string& name) {
  std::string v = req.param(name);
  return !v.empty() && v != "0" && v != "false";
}

std::optional<Answer> admin(StandIn& standIn, const RecordedRequest& req) {
  if (req.path.rfind("/admin/", 0) != 0) return std::nullopt;
  const std::string& p = req.path;
  bool post = req.method == "POST";

  if (p == "/admin/pairing-code" && post) {
    std::string code = req.param("code");
    if (code.empty()) {
      code = standIn.newPairingCode();
    } else {
      standIn.acceptToken(code);
    }
    return Answer::plain(200, code);
  }
  if (p == "/admin/revoke" && post) {
    standIn.revokeAll();
    return Answer::plain(200);
  }
  if (p == "/admin/jobs" && post) {
    tavrel::testing::QueuedJob job;
    job.id = req.param("id");
    job.fileName = req.param("file_name");
    job.bytes = req.body;
    job.copies = number(req, "copies", 1);
    if (!req.param("color").empty()) job.color = req.param("color");
    job.duplex = number(req, "duplex", 0);
    job.downloadURL = req.param("download_url");
    job.completeURL = req.param("complete_url");
    return Answer::plain(200, standIn.queueJob(std::move(job)));
  }
  if (p == "/admin/reports" && req.method == "GET") {
    return Answer::plain(200, reportLines(standIn.reports()));
  }
  if (p == "/admin/requests" && req.method == "GET") {
    return Answer::plain(200, requestLines(standIn.requests()));
  }
  if (p == "/admin/script" && post) {
    std::string path = req.param("path");
    if (path.empty()) return Answer::plain(400, "path is missing\n");
    Answer a;
    a.status = static_cast<int>(number(req, "status", 200));
    if (!req.param("location").empty()) a.headers.emplace_back("Location", req.param("location"));
    if (!req.param("content_type").empty()) {
      a.headers.emplace_back("Content-Type", req.param("content_type"));
    }
    a.body = req.body;
    a.gzip = flag(req, "gzip");
    a.delay = std::chrono::milliseconds(number(req, "delay_ms", 0));
    a.trickleBytes = static_cast<std::size_t>(number(req, "trickle_bytes", 0));
    a.trickleGap = std::chrono::milliseconds(number(req, "trickle_ms", 0));
    a.never = flag(req, "never");
    a.hangUp = flag(req, "hang_up");
    std::string method = req.param("method").empty() ? "*" : req.param("method");
    if (flag(req, "always")) {
      standIn.answerAlways(method, path, std::move(a));
    } else {
      standIn.script(method, path, std::move(a));
    }
    return Answer::plain(200);
  }
  if (p == "/admin/clear-scripts" && post) {
    standIn.clearScripts();
    return Answer::plain(200);
  }
  if (p == "/admin/clear-requests" && post) {
    standIn.clearRequests();
    return Answer::plain(200);
  }
  return Answer::plain(404, "no such admin endpoint\n");
}

// Mirrors the stand-in's lists into the state directory; rewrites a file only
// when its content changed.
class StateDir {
 public:
  explicit StateDir(std::string dir) : dir_(std::move(dir)) {}

  void loadTokens(StandIn& standIn) const {
    if (dir_.empty()) return;
    std::ifstream in(dir_ + "/tokens");
    std::string code;
    while (std::getline(in, code)) {
      if (!code.empty()) standIn.acceptToken(code);
    }
  }

  void sync(const StandIn& standIn) {
    if (dir_.empty()) return;
    std::string tokens;
    for (const std::string& t : standIn.tokens()) tokens += t + "\n";
    write("tokens", tokens, &tokens_);
    write("reports.jsonl", reportLines(standIn.reports()), &reports_);
    write("requests.jsonl", requestLines(standIn.requests()), &requests_);
  }

 private:
  void write(const std::string& name, const std::string& content, std::string* last) {
    if (content == *last && written_.count(name)) return;
    // Written aside and renamed, so a reader never sees half a file.
    std::string path = dir_ + "/" + name;
    {
      std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
      out << content;
      if (!out) {
        std::cerr << "tavrel-standin: cannot write " << path << ".tmp\n";
        return;
      }
    }
    if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
      std::cerr << "tavrel-standin: cannot rename to " << path << "\n";
      return;
    }
    *last = content;
    written_.insert(name);
  }

  std::string dir_;
  std::string tokens_, reports_, requests_;
  std::set<std::string> written_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, &options)) {
    std::cerr << "usage: tavrel-standin --port N --cert FILE --key FILE [--state-dir DIR]\n"
                 "       tavrel-standin --make-certs DIR\n";
    return 2;
  }
  if (!options.makeCerts.empty()) {
    tavrel::testing::TestCertificates certs;
    tavrel::Error err = tavrel::testing::makeTestCertificates(options.makeCerts, &certs);
    if (err.failed()) {
      std::cerr << "tavrel-standin: " << err.text() << "\n";
      return 1;
    }
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::error_code ec;
  if (!options.stateDir.empty() && !std::filesystem::is_directory(options.stateDir, ec)) {
    std::cerr << "tavrel-standin: no such directory: " << options.stateDir << "\n";
    return 1;
  }

  StandIn standIn(options.cert, options.key, options.port);
  if (!standIn.ok()) {
    std::cerr << "tavrel-standin: " << standIn.error() << "\n";
    return 1;
  }
  StateDir state(options.stateDir);
  state.loadTokens(standIn);
  standIn.setHook([&standIn](const RecordedRequest& req) { return admin(standIn, req); });
  std::cerr << "tavrel-standin: listening on " << standIn.baseURL() << "\n";
  std::cout << "ready" << std::endl;

  // One thread takes the stop signals; until one comes the state directory
  // is brought up to date every 100 ms.
  std::mutex mu;
  std::condition_variable signalled;
  bool stopping = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::lock_guard lock(mu);
    stopping = true;
    signalled.notify_all();
  });
  for (std::unique_lock lock(mu); !stopping;) {
    lock.unlock();
    state.sync(standIn);
    lock.lock();
    signalled.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; });
  }
  waiter.join();
  standIn.stop();
  state.sync(standIn);
  return 0;
}
