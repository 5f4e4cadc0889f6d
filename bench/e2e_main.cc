// tavrel_e2e_bench: the real TavrelHost against nginx and the stand-in print
// service, through a byte-counting relay, side by side with `curl -o` on the
// same downloads. See bench/README.md.
//
//   tavrel_e2e_bench [--runs R] [--polls N] [--starts K] [--big-mib M]
//                    [--protocols h2,h1] [--keep] [--timeline]
//
// --timeline writes each job's traffic to standard error, one line per burst
// of sends: milliseconds since the claim, connection, direction and bytes.
//
// The host is built with https://localhost:49443/ as its service; the relay
// listens there. It also holds 127.0.0.1:47651 while it runs, as every print
// host does, so run this where no other print host runs (a network namespace
// of its own will do).
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_proc.h"
#include "e2e_relay.h"
#include "e2e_services.h"

namespace tavrel::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kServicePort = 49443;  // the host's built-in service origin
constexpr int kHttp2Port = 49444;
constexpr int kHttp1Port = 49445;
constexpr int kStandInPort = 49446;
constexpr char kToken[] = "be7c0ffee0000000000000000000000000000000000000000000000000000001";
constexpr int64_t kMs = 1'000'000;
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  int runs = 3;
  int polls = 8;
  int starts = 5;
  int bigMiB = 1024;
  std::vector<std::string> protocols{"h2", "h1"};
  bool keep = false;
  bool timeline = false;
  std::string hostExe = TAVREL_BENCH_HOST_EXE;
  std::string standInExe = TAVREL_BENCH_STANDIN_EXE;
  std::string fakeLp = TAVREL_BENCH_FAKE_LP;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: tavrel_e2e_bench [--runs R] [--polls N] [--starts K] [--big-mib M]\n"
      "                        [--protocols h2,h1] [--keep] [--timeline] [--host EXE]\n"
      "                        [--standin EXE]\n",
      stderr);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" || a == "--timeline") {
      (a == "--keep" ? o.keep : o.timeline) = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    auto number = [&](int min) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < min || n > 100000) usage();
      return static_cast<int>(n);
    };
    if (a == "--runs") {
      o.runs = number(1);
    } else if (a == "--polls") {
      o.polls = number(1);
    } else if (a == "--starts") {
      o.starts = number(0);
    } else if (a == "--big-mib") {
      o.bigMiB = number(2);
    } else if (a == "--host") {
      o.hostExe = v;
    } else if (a == "--standin") {
      o.standInExe = v;
    } else if (a == "--protocols") {
      o.protocols.clear();
      std::size_t start = 0;
      while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        const std::string p = v.substr(start, comma - start);
        if (p != "h2" && p != "h1") usage();
        o.protocols.push_back(p);
        start = comma + 1;
      }
    } else {
      usage();
    }
  }
  return o;
}

// ---- Figures --------------------------------------------------------------

struct DownloadFigures {
  double getToReportMs = NAN;    // host: GET sent to report arrived
  double getToLastByteMs = NAN;  // GET sent to the last body byte passed the relay
  double wallMs = NAN;           // curl: exec to exit
  double cpuMs = NAN;            // host: claim to report; curl: whole process
  double peakRssMiB = NAN;
};

struct RunFigures {
  double toServicePerPoll = NAN, fromServicePerPoll = NAN;
  double cpuPerPollMs = NAN, switchesPerPoll = NAN;
  double rssAnonMiB = NAN, rssMiB = NAN;
  double connections = NAN;
  std::vector<double> startWallMs, startCpuMs;
  std::vector<MemoryShare> memory;  // while idle
  DownloadFigures small, big, curlSmall, curlBig;
};

// ---- One benchmark session ------------------------------------------------

class Session {
 public:
  explicit Session(Options o) : o_(std::move(o)) {}
  ~Session() {
    host_.reset();
    relay_.stop();
    nginx_.stop();
    standIn_.stop();
    if (!o_.keep && !dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  bool setUp(std::string* error);
  bool run(const std::string& protocol, RunFigures* f, std::string* error);
  const std::string& dir() const { return dir_; }

 private:
  struct Start {
    int64_t wallNs = -1;
    int64_t cpuNs = -1;
  };

  std::map<std::string, std::string> hostEnvironment() const;
  bool freshHome(std::string* error);
  // Starts the installed program as the login item would, and waits for its
  // first claim to reach the relay.
  bool startHost(Start* s, std::string* error);
  bool idlePolls(RunFigures* f, std::string* error);
  bool job(const std::string& file, int64_t bytes, DownloadFigures* f, std::string* error);
  bool curlDownload(const std::string& file, DownloadFigures* f, std::string* error);
  std::string installedPath() const {
    return home_ + "/Library/Application Support/Tavrel/TavrelHost";
  }

  Options o_;
  std::string dir_, home_, tmp_, ca_;
  Relay relay_;
  Child nginx_, standIn_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<StandInAdmin> admin_;
  int jobsDone_ = 0;

  // Filled by the relay's hook: first request of each connection.
  std::mutex mu_;
  std::map<uint32_t, int64_t> firstRequestNs_;
  std::atomic<pid_t> watched_{-1};
  std::optional<Start> watchedStart_;
  int64_t watchedSpawnNs_ = 0;
};

bool Session::setUp(std::string* error) {
  char tmpl[] = "/tmp/tavrel-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  for (const char* sub : {"certs", "www/files", "nginx/body", "nginx/proxy", "bin"}) {
    fs::create_directories(dir_ + "/" + sub);
  }
  ca_ = dir_ + "/certs/ca.pem";

  Child certs;
  if (!certs.start({o_.standInExe, "--make-certs", dir_ + "/certs"}, std::nullopt,
                   dir_ + "/certs.log", error)) {
    return false;
  }
  if (certs.wait(30000).status != 0) {
    *error = "making certificates failed: " + readText(dir_ + "/certs.log");
    return false;
  }

  // The job files: random bytes, on disk, read through once so that both
  // the host and curl find them in the page cache.
  for (const auto& [name, mib] : {std::pair<std::string, int>{"small.bin", 1}, {"big.bin", o_.bigMiB}}) {
    Child dd;
    const std::string path = dir_ + "/www/files/" + name;
    if (!dd.start({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=" + std::to_string(mib),
                   "status=none"},
                  std::nullopt, dir_ + "/dd.log", error) ||
        dd.wait(600000).status != 0) {
      if (error->empty()) *error = "dd failed: " + readText(dir_ + "/dd.log");
      return false;
    }
  }
  const std::string lp = dir_ + "/bin/lp";
  fs::copy_file(o_.fakeLp, lp, fs::copy_options::overwrite_existing);
  chmod(lp.c_str(), 0755);

  if (!standIn_.start({o_.standInExe, "--port", std::to_string(kStandInPort), "--cert",
                       dir_ + "/certs/server.pem", "--key", dir_ + "/certs/server.key"},
                      std::nullopt, dir_ + "/standin.log", error)) {
    return false;
  }
  if (!waitForPort(kStandInPort, 10000)) {
    *error = "the stand-in did not listen: " + readText(dir_ + "/standin.log");
    return false;
  }
  const std::string conf = dir_ + "/nginx/nginx.conf";
  writeText(conf, nginxConfig(dir_ + "/nginx", dir_ + "/www", dir_ + "/certs/server.pem",
                              dir_ + "/certs/server.key", ca_,
                              {kHttp2Port, kHttp1Port, kStandInPort}));
  if (!nginx_.start({"nginx", "-c", conf, "-p", dir_ + "/nginx/", "-e", dir_ + "/nginx/error.log"},
                    std::nullopt, dir_ + "/nginx/out.log", error)) {
    return false;
  }
  if (!waitForPort(kHttp2Port, 10000) || !waitForPort(kHttp1Port, 10000)) {
    *error = "nginx did not listen: " + readText(dir_ + "/nginx/error.log");
    return false;
  }
  if (!relay_.start(kServicePort, error)) return false;
  relay_.setFirstRequestHook([this](uint32_t connection, int64_t atNs) {
    // Read before the request is passed on: the host is now waiting for an
    // answer that cannot have come, so its CPU time stands still.
    const pid_t pid = watched_.exchange(-1);
    const int64_t cpu = pid > 0 ? processCpuNs(pid) : -1;
    std::lock_guard<std::mutex> lock(mu_);
    firstRequestNs_[connection] = atNs;
    if (pid > 0) watchedStart_ = Start{atNs - watchedSpawnNs_, cpu};
  });

  admin_ = std::make_unique<StandInAdmin>("https://localhost:" + std::to_string(kStandInPort), ca_);
  if (!admin_->post("/admin/pairing-code?code=" + std::string(kToken), "", error)) return false;
  return true;
}

std::map<std::string, std::string> Session::hostEnvironment() const {
  return {{"HOME", home_},
          {"PATH", dir_ + "/bin"},
          {"TMPDIR", tmp_},
          {"SSL_CERT_FILE", ca_},
          {"FAKE_LP_LOG", dir_ + "/lp.log"}};
}

// A home as a paired host leaves it: the installed program, and the
// configuration with the token.
bool Session::freshHome(std::string* error) {
  std::error_code ec;
  home_ = dir_ + "/home";
  tmp_ = dir_ + "/tmp";
  fs::remove_all(home_, ec);
  fs::remove_all(tmp_, ec);
  const std::string data = home_ + "/Library/Application Support/Tavrel";
  fs::create_directories(data);
  fs::create_directories(tmp_);
  fs::copy_file(o_.hostExe, installedPath(), fs::copy_options::overwrite_existing, ec);
  if (ec || chmod(installedPath().c_str(), 0700) != 0 ||
      !writeText(data + "/config.json", std::string("{\"token\":\"") + kToken + "\"}", 0600)) {
    *error = "cannot prepare " + home_ + ": " + ec.message();
    return false;
  }
  return true;
}

bool Session::startHost(Start* s, std::string* error) {
  host_ = std::make_unique<Child>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    watchedStart_.reset();
  }
  // As the launch agent starts it: the installed copy, "--autostart", and
  // the log file as standard output and error.
  const std::string log = home_ + "/Library/Application Support/Tavrel/tavrel.log";
  const std::map<std::string, std::string> env = hostEnvironment();
  if (!host_->start({installedPath(), "--autostart"}, env, log, error)) return false;
  // The claim comes milliseconds after the start, long after these are set.
  watchedSpawnNs_ = host_->startedNs();
  watched_ = host_->pid();
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (watchedStart_) {
        s->wallNs = watchedStart_->wallNs;
        s->cpuNs = watchedStart_->cpuNs;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watched_ = -1;
  *error = "no claim within 10 s of the start; the host's log:\n" + readText(log);
  return false;
}

bool Session::idlePolls(RunFigures* f, std::string* error) {
  // The first claim opened the connection; the next one is the first on a
  // kept connection. Samples are taken mid-pause, when the host is idle.
  const uint64_t first = relay_.activityPeriods();
  const int pollTimeoutMs = 15000;
  if (!relay_.waitForActivityPeriods(first + 1, pollTimeoutMs)) {
    *error = "the host stopped polling";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const pid_t pid = host_->pid();
  const ProcSample a = sampleProcess(pid);
  const Totals ta = relay_.totals();
  if (!relay_.waitForActivityPeriods(first + 1 + static_cast<uint64_t>(o_.polls),
                                     (o_.polls + 2) * 5000)) {
    *error = "the host stopped polling";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ProcSample b = sampleProcess(pid);
  const Totals tb = relay_.totals();
  f->memory = memoryShares(pid);
  if (!a.ok || !b.ok) {
    *error = "the host ended while idle";
    return false;
  }
  const double n = o_.polls;
  f->toServicePerPoll = static_cast<double>(tb.toService - ta.toService) / n;
  f->fromServicePerPoll = static_cast<double>(tb.fromService - ta.fromService) / n;
  f->cpuPerPollMs = static_cast<double>(b.cpuNs - a.cpuNs) / n / 1e6;
  f->switchesPerPoll = static_cast<double>(b.voluntarySwitches - a.voluntarySwitches) / n;
  f->rssAnonMiB = static_cast<double>(b.rssAnonKiB) / 1024.0;
  f->rssMiB = static_cast<double>(b.rssKiB) / 1024.0;
  return true;
}

// The report of the latest job, as the stand-in received it.
std::optional<std::string> lastReportStatus(const std::string& lines, const std::string& jobId) {
  std::optional<std::string> status;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const auto j = nlohmann::json::parse(lines.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (j.is_discarded() || j.value("job_id", "") != jobId) continue;
    const auto body = nlohmann::json::parse(j.value("body", ""), nullptr, false);
    if (!body.is_discarded() && body.is_object()) status = body.value("status", "?");
  }
  return status;
}

bool Session::job(const std::string& file, int64_t bytes, DownloadFigures* f,
                  std::string* error) {
  const pid_t pid = host_->pid();
  const auto id = admin_->post("/admin/jobs?file_name=job.pdf&download_url=/files/" + file, "", error);
  if (!id) return false;
  resetPeakRss(pid);
  const int64_t cpuBefore = processCpuNs(pid);
  const int64_t mark = monotonicNs();
  const uint64_t periods = relay_.activityPeriods();
  if (!relay_.waitForActivityPeriods(periods + 1, 10000)) {
    *error = "no claim for the job";
    return false;
  }
  // The job is over when the host has been quiet for a second and the
  // report is in.
  std::optional<std::string> status;
  const int64_t limit = monotonicNs() + 600'000 * kMs;
  while (monotonicNs() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (monotonicNs() - relay_.lastActivityNs() < 1000 * kMs) continue;
    std::string ignored;
    const auto reports = admin_->get("/admin/reports", &ignored);
    if (reports) status = lastReportStatus(*reports, *id);
    if (status) break;
  }
  const ProcSample after = sampleProcess(pid);
  if (!status || *status != "done" || !after.ok) {
    *error = "job " + *id + " was not reported done (" + status.value_or("no report") +
             "); the host's log:\n" + readText(home_ + "/Library/Application Support/Tavrel/tavrel.log");
    return false;
  }
  ++jobsDone_;

  // The timeline: claim, its answer, the GET, the body, the report.
  const std::vector<Burst> bursts = relay_.bursts(mark);
  if (o_.timeline) {
    std::fprintf(stderr, "job %s (%s): %zu bursts\n", id->c_str(), file.c_str(), bursts.size());
    for (const Burst& b : bursts) {
      std::fprintf(stderr, "  %10.3f..%10.3f ms  #%u %s %llu\n",
                   static_cast<double>(b.startNs - bursts.front().startNs) / 1e6,
                   static_cast<double>(b.endNs - bursts.front().startNs) / 1e6, b.connection,
                   b.direction == Direction::kToService ? "->" : "<-",
                   static_cast<unsigned long long>(b.bytes));
    }
  }
  // The body ends with the last large burst from the service (its answer to
  // the report is small); the report is what the host sends after that.
  constexpr uint64_t kSmall = 1024;
  int64_t answer = -1, get = -1, lastByte = -1, reportEnd = -1;
  uint64_t fromService = 0;
  for (const Burst& b : bursts) {
    if (b.direction == Direction::kFromService && answer < 0) answer = b.startNs;
    if (b.direction == Direction::kToService && answer >= 0 && get < 0) get = b.startNs;
    if (b.direction == Direction::kFromService && get >= 0 && b.bytes > kSmall) {
      lastByte = b.endNs;
      fromService += b.bytes;
    }
  }
  for (const Burst& b : bursts) {
    if (b.direction == Direction::kToService && b.startNs > lastByte) reportEnd = b.endNs;
  }
  if (get < 0 || reportEnd < 0 || fromService < static_cast<uint64_t>(bytes)) {
    *error = "could not find the download on the wire (" + std::to_string(fromService) + " bytes)";
    return false;
  }
  f->getToReportMs = static_cast<double>(reportEnd - get) / 1e6;
  f->getToLastByteMs = static_cast<double>(lastByte - get) / 1e6;
  f->cpuMs = static_cast<double>(after.cpuNs - cpuBefore) / 1e6;
  f->peakRssMiB = static_cast<double>(after.peakRssKiB) / 1024.0;
  return true;
}

bool Session::curlDownload(const std::string& file, DownloadFigures* f, std::string* error) {
  const std::string out = tmp_ + "/curl-download";
  const int64_t mark = monotonicNs();
  const uint32_t connectionsBefore = relay_.totals().connections;
  Child curl;
  if (!curl.start({"curl", "-q", "-sS", "--cacert", ca_, "-o", out,
                   "https://localhost:" + std::to_string(kServicePort) + "/files/" + file},
                  std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home_}},
                  dir_ + "/curl.log", error)) {
    return false;
  }
  const ChildExit e = curl.wait(600000);
  std::error_code ec;
  fs::remove(out, ec);
  if (e.status != 0) {
    *error = "curl failed: " + readText(dir_ + "/curl.log");
    return false;
  }
  const uint32_t connection = connectionsBefore + 1;
  int64_t get = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = firstRequestNs_.find(connection); it != firstRequestNs_.end()) get = it->second;
  }
  int64_t lastByte = -1;
  for (const Burst& b : relay_.bursts(mark)) {
    if (b.connection == connection && b.direction == Direction::kFromService) lastByte = b.endNs;
  }
  if (get < 0 || lastByte < get) {
    *error = "could not find curl's download on the wire";
    return false;
  }
  f->wallMs = static_cast<double>(e.wallNs) / 1e6;
  f->getToLastByteMs = static_cast<double>(lastByte - get) / 1e6;
  f->cpuMs = (static_cast<double>(e.usage.ru_utime.tv_sec + e.usage.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(e.usage.ru_utime.tv_usec + e.usage.ru_stime.tv_usec) / 1e3);
  f->peakRssMiB = static_cast<double>(e.usage.ru_maxrss) / 1024.0;
  return true;
}

bool Session::run(const std::string& protocol, RunFigures* f, std::string* error) {
  relay_.setUpstream(protocol == "h2" ? kHttp2Port : kHttp1Port);
  relay_.clearBursts();
  if (!freshHome(error)) return false;

  // Quick starts: the start-up alone, ended once the first claim is in.
  for (int i = 0; i < o_.starts; ++i) {
    Start s;
    if (!startHost(&s, error)) return false;
    host_.reset();
    relay_.dropConnections();
    f->startWallMs.push_back(static_cast<double>(s.wallNs) / 1e6);
    f->startCpuMs.push_back(static_cast<double>(s.cpuNs) / 1e6);
  }

  const uint32_t connectionsBefore = relay_.totals().connections;
  Start s;
  if (!startHost(&s, error)) return false;
  f->startWallMs.push_back(static_cast<double>(s.wallNs) / 1e6);
  f->startCpuMs.push_back(static_cast<double>(s.cpuNs) / 1e6);
  if (!idlePolls(f, error)) return false;
  if (!job("small.bin", 1 << 20, &f->small, error)) return false;
  if (!job("big.bin", int64_t{o_.bigMiB} << 20, &f->big, error)) return false;
  f->connections = relay_.totals().connections - connectionsBefore;
  host_.reset();
  relay_.dropConnections();

  if (!curlDownload("small.bin", &f->curlSmall, error)) return false;
  if (!curlDownload("big.bin", &f->curlBig, error)) return false;
  relay_.clearBursts();
  return true;
}

// ---- The table ------------------------------------------------------------

struct Spread {
  double median = NAN, min = NAN, max = NAN;
};

Spread spread(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string number(double x) {
  char buf[32];
  if (std::isnan(x)) return "-";
  const double a = std::fabs(x);
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", x);
  return buf;
}

void row(const std::string& name, const Spread& s, const std::string& baselineName,
         const Spread& baseline) {
  std::string range = number(s.min) + ".." + number(s.max);
  std::string ratio = std::isnan(baseline.median) ? "" : number(s.median / baseline.median);
  std::printf("| %-44s | %9s | %-17s | %-28s | %5s |\n", name.c_str(), number(s.median).c_str(),
              range.c_str(),
              baselineName.empty() ? "" : (baselineName + " " + number(baseline.median)).c_str(),
              ratio.c_str());
}

template <typename Get>
Spread over(const std::vector<RunFigures>& runs, Get get) {
  std::vector<double> v;
  for (const RunFigures& r : runs) v.push_back(get(r));
  return spread(v);
}

void printTable(const std::string& protocol, const std::vector<RunFigures>& runs, int bigMiB) {
  std::printf("\n%s listener (%s), %zu runs: median, min..max, baseline, ratio to the baseline\n\n",
              protocol == "h2" ? "HTTP/2" : "HTTP/1.1",
              protocol == "h2" ? "ALPN h2" : "ALPN http/1.1 only", runs.size());
  std::printf("| %-44s | %9s | %-17s | %-28s | %5s |\n", "figure", "median", "min..max", "baseline",
              "ratio");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(19, '-').c_str(), std::string(30, '-').c_str(),
              std::string(7, '-').c_str());
  const Spread none;
  // Targets where no baseline runs in the same session: the figures of a Go
  // client of the same loop, measured on this kind of machine.
  auto target = [](double x) { return Spread{x, x, x}; };
  row("bytes per idle poll, to the service", over(runs, [](auto& r) { return r.toServicePerPoll; }),
      protocol == "h2" ? "target" : "", protocol == "h2" ? target(39) : none);
  row("bytes per idle poll, from the service",
      over(runs, [](auto& r) { return r.fromServicePerPoll; }), protocol == "h2" ? "target" : "",
      protocol == "h2" ? target(62) : none);
  row("CPU per idle poll (ms)", over(runs, [](auto& r) { return r.cpuPerPollMs; }), "", none);
  row("voluntary context switches per idle poll",
      over(runs, [](auto& r) { return r.switchesPerPoll; }), "", none);
  row("private (RssAnon) memory while idle (MiB)", over(runs, [](auto& r) { return r.rssAnonMiB; }),
      "", none);
  row("resident memory while idle (MiB)", over(runs, [](auto& r) { return r.rssMiB; }), "", none);
  row("connections opened (host, whole run)", over(runs, [](auto& r) { return r.connections; }), "",
      none);
  std::vector<double> startCpu, startWall;
  for (const RunFigures& r : runs) {
    startCpu.insert(startCpu.end(), r.startCpuMs.begin(), r.startCpuMs.end());
    startWall.insert(startWall.end(), r.startWallMs.begin(), r.startWallMs.end());
  }
  row("login start: CPU exec → first claim (ms)", spread(startCpu), "target", target(6));
  row("login start: exec → first claim (ms)", spread(startWall), "", none);

  auto jobRows = [&](const std::string& size, auto pick, auto pickCurl) {
    row(size + " job: GET → report (ms)", over(runs, [&](auto& r) { return pick(r).getToReportMs; }),
        "curl -o wall", over(runs, [&](auto& r) { return pickCurl(r).wallMs; }));
    row(size + " job: GET → last byte (ms)",
        over(runs, [&](auto& r) { return pick(r).getToLastByteMs; }), "curl -o",
        over(runs, [&](auto& r) { return pickCurl(r).getToLastByteMs; }));
    row(size + " job: CPU, claim → report (ms)", over(runs, [&](auto& r) { return pick(r).cpuMs; }),
        "curl -o", over(runs, [&](auto& r) { return pickCurl(r).cpuMs; }));
    row(size + " job: peak resident memory (MiB)",
        over(runs, [&](auto& r) { return pick(r).peakRssMiB; }), "curl -o",
        over(runs, [&](auto& r) { return pickCurl(r).peakRssMiB; }));
  };
  jobRows("1 MiB", [](const RunFigures& r) -> const DownloadFigures& { return r.small; },
          [](const RunFigures& r) -> const DownloadFigures& { return r.curlSmall; });
  const std::string big = bigMiB % 1024 == 0 ? std::to_string(bigMiB / 1024) + " GiB"
                                             : std::to_string(bigMiB) + " MiB";
  jobRows(big, [](const RunFigures& r) -> const DownloadFigures& { return r.big; },
          [](const RunFigures& r) -> const DownloadFigures& { return r.curlBig; });
}

void printMemory(const std::vector<MemoryShare>& shares) {
  uint64_t rss = 0, anon = 0;
  for (const MemoryShare& m : shares) {
    rss += m.rssKiB;
    anon += m.anonKiB;
  }
  std::printf("\nWhere the idle host's memory goes (first run): resident / private anonymous, KiB\n\n");
  std::printf("| %-34s | %8s | %8s |\n", "mapping", "resident", "private");
  std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str());
  for (const MemoryShare& m : shares) {
    std::printf("| %-34s | %8llu | %8llu |\n", m.name.c_str(),
                static_cast<unsigned long long>(m.rssKiB),
                static_cast<unsigned long long>(m.anonKiB));
  }
  std::printf("| %-34s | %8llu | %8llu |\n", "total", static_cast<unsigned long long>(rss),
              static_cast<unsigned long long>(anon));
}

}  // namespace
}  // namespace tavrel::bench

int main(int argc, char** argv) {
  using namespace tavrel::bench;
  const Options o = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    Session session(o);
    std::string error;
    if (!session.setUp(&error)) {
      std::fprintf(stderr, "tavrel_e2e_bench: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "tavrel_e2e_bench: working in %s\n", session.dir().c_str());
    std::map<std::string, std::vector<RunFigures>> results;
    for (int r = 0; r < o.runs && status == 0; ++r) {
      for (const std::string& p : o.protocols) {
        std::fprintf(stderr, "run %d/%d, %s ...\n", r + 1, o.runs, p.c_str());
        RunFigures f;
        if (!session.run(p, &f, &error)) {
          std::fprintf(stderr, "tavrel_e2e_bench: %s run %d: %s\n", p.c_str(), r + 1,
                       error.c_str());
          status = 1;
          break;
        }
        results[p].push_back(f);
      }
    }
    for (const std::string& p : o.protocols) {
      if (!results[p].empty()) printTable(p, results[p], o.bigMiB);
    }
    for (const std::string& p : o.protocols) {
      if (!results[p].empty()) {
        printMemory(results[p].front().memory);
        break;
      }
    }
  }
  curl_global_cleanup();
  return status;
}
