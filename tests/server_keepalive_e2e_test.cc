// The real TavrelHost against real server software in front of its service
// (nginx, Apache httpd, a service on Go's net/http), as a print service is
// deployed, over HTTP/1.1 and HTTP/2. Every other job's file comes from
// another host name, on a connection of its own, and takes 6 s; meanwhile
// the service connection idles past the server's keep-alive limit (3 or 5 s)
// and the server closes it, just before the job's report is due. An nginx
// reloaded gracefully closes idle connections the same way. Nothing may be
// lost or repeated: every job handed out once, printed once, reported once,
// and no poll fails. Each test runs in a network namespace of its own.
//
// TAVREL_KEEPALIVE_JOBS=<n> runs n jobs per case instead of two (a longer
// run for figures; each case prints what was handed out, printed and
// reported).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "real_servers.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_platform.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kClaimPath[] = "/api/host/jobs/next";
constexpr int kServicePort = 48443;  // where the host is built to find its service
constexpr char kNotice[] = "连接提醒：";
constexpr char kDone[] = R"({"error":"","status":"done"})";
// A slow file: six pieces, one a second.
constexpr int kSlowPieces = 6;
constexpr auto kSlowGap = 1000ms;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

int jobsPerCase() {
  const char* n = std::getenv("TAVREL_KEEPALIVE_JOBS");
  const int jobs = n != nullptr ? std::atoi(n) : 0;
  return jobs > 0 ? jobs : 2;
}

// One request as the server in front logged it.
struct Logged {
  std::string connection;  // the same for two requests on one connection
  std::string method;
  std::string path;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
};

// The request lines of the server's access log (nginx, Apache and the Go
// service all begin a line with connection, method, path and protocol), in
// the order the requests ended.
std::vector<Logged> loggedRequests(const std::string& log) {
  std::vector<Logged> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Logged r;
    if (words >> r.connection >> r.method >> r.path >> r.protocol &&
        r.path.rfind("/api/", 0) == 0 && r.protocol.rfind("HTTP/", 0) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

struct ServerCase {
  FrontKind kind;
  bool http2;
  int keepAliveSeconds;
};

std::string caseName(const ServerCase& c) {
  const std::string kind = c.kind == FrontKind::nginx    ? "nginx"
                           : c.kind == FrontKind::apache ? "apache"
                                                         : "go";
  return kind + (c.http2 ? "_http2_" : "_http1_") + "keepalive" +
         std::to_string(c.keepAliveSeconds) + "s";
}

void PrintTo(const ServerCase& c, std::ostream* os) { *os << caseName(c); }

// What became of the jobs of one run.
struct Tally {
  int jobs = 0;
  int handedOut = 0;  // claims the service answered with a job
  std::map<std::string, int> printed;   // by job id
  std::map<std::string, int> reported;  // by job id
  std::vector<std::string> badReports;  // bodies other than "done"

  int printedJobs() const { return static_cast<int>(printed.size()); }
  int reportedJobs() const { return static_cast<int>(reported.size()); }
};

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
    // The stand-in writes to connections the server in front has closed.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "server");
    fs::create_directories(root_ / "bin");
    // An lp that notes the first line of each file it is given: the job's id.
    writeFile(root_ / "bin/lp", "#!/bin/sh\nfor f; do :; done\nhead -n 1 \"$f\" >> '" +
                                    root_ / "printed.log" + "'\n");
    fs::permissions(root_ / "bin/lp", fs::perms::owner_all);
    writeFile(root_ / "printed.log", "");
  }

  void startService(FrontKind kind, bool http2, int keepAliveSeconds) {
    label_ = frontName(kind) + (http2 ? ", HTTP/2" : ", HTTP/1.1") + ", keep-alive " +
             std::to_string(keepAliveSeconds) + " s";
    http2_ = http2;
    service_ = std::make_unique<StandIn>(0);
    ASSERT_TRUE(service_->ok()) << service_->error();
    const std::string dataDir = dataDirectory(root_ / "home");
    fs::create_directories(dataDir);
    writeFile(dataDir + "/config.json", "{\"token\":\"" + service_->newPairingCode() + "\"}");
    FrontOptions options;
    options.port = kServicePort;
    options.http2 = http2;
    options.keepAliveSeconds = keepAliveSeconds;
    options.backendPort = service_->port();
    front_ = std::make_unique<FrontServer>(kind, root_ / "server", options);
    ASSERT_TRUE(front_->ready());
  }

  // Queues n jobs; the odd ones (the first, the third, ...) have their file
  // served slowly from another host name, the even ones at once from the
  // service's own.
  void queueJobs(int n) {
    jobs_ = n;
    for (int i = 1; i <= n; ++i) {
      QueuedJob job;
      job.id = "job-" + std::to_string(i);
      job.fileName = job.id + ".pdf";
      job.bytes = "%PDF-1.4 " + job.id + "\n" + std::string(6000, '%') + "\n";
      const bool slow = i % 2 == 1;
      const std::string file = "/api/host/jobs/" + job.id + "/file";
      job.downloadURL = "https://" + std::string(slow ? "other.localhost" : "localhost") + ":" +
                        std::to_string(kServicePort) + file;
      job.completeURL = "https://localhost:" + std::to_string(kServicePort) + "/api/host/jobs/" +
                        job.id + "/complete";
      if (slow) {
        Answer trickled = Answer::plain(200, job.bytes);
        trickled.headers.emplace_back("Content-Type", "application/octet-stream");
        trickled.trickleBytes = job.bytes.size() / kSlowPieces + 1;
        trickled.trickleGap = kSlowGap;
        service_->answerAlways("GET", file, trickled);
        slowReports_.push_back("/api/host/jobs/" + job.id + "/complete");
      }
      service_->queueJob(job);
    }
  }

  void startHost() {
    auto env = hostEnvironment(root_ / "home", testCertificates().caFile);
    env["PATH"] = root_ / "bin" + ":/usr/bin:/bin";
    env["TMPDIR"] = root_ / "tmp";
    host_ = std::make_unique<HostProcess>(hostExecutable(), std::vector<std::string>{}, env);
    host_->closeInput();
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : service_->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  Tally tally() const {
    Tally t;
    t.jobs = jobs_;
    // The stand-in hands each queued job to one claim, in order.
    t.handedOut = std::min<int>(jobs_, static_cast<int>(requestsTo(kClaimPath).size()));
    std::istringstream printed(readFile(root_ / "printed.log"));
    for (std::string line; std::getline(printed, line);) {
      if (line.rfind("%PDF-1.4 ", 0) == 0) ++t.printed[line.substr(9)];
    }
    for (const Report& r : service_->reports()) {
      ++t.reported[r.jobId];
      if (r.body != kDone) t.badReports.push_back(r.body);
    }
    return t;
  }

  // Waits until every job has printed (a job takes at most a slow download
  // and a poll interval, with room to spare), then a little longer for the
  // last report and anything that arrives twice.
  Tally awaitJobs() {
    const Clock::time_point end = Clock::now() + jobs_ * 15s + 20s;
    while (tally().printedJobs() < jobs_ && Clock::now() < end) std::this_thread::sleep_for(100ms);
    service_->waitForReports(jobs_, 5s);
    std::this_thread::sleep_for(2s);
    const Tally t = tally();
    int printed = 0, reported = 0;
    for (const auto& [id, n] : t.printed) printed += n;
    for (const auto& [id, n] : t.reported) reported += n;
    std::printf("%s, %d jobs: handed out %d, printed %d (%d prints), reported %d (%d reports), "
                "%zu connection notices\n",
                label_.c_str(), t.jobs, t.handedOut, t.printedJobs(), printed, t.reportedJobs(),
                reported, count(host_->out(), kNotice));
    return t;
  }

  void expectEveryJobPrintedAndReportedOnce(const Tally& t) {
    EXPECT_EQ(t.handedOut, t.jobs);
    for (int i = 1; i <= t.jobs; ++i) {
      const std::string id = "job-" + std::to_string(i);
      EXPECT_EQ(t.printed.count(id) ? t.printed.at(id) : 0, 1) << id << " printed";
      EXPECT_EQ(t.reported.count(id) ? t.reported.at(id) : 0, 1) << id << " reported";
    }
    EXPECT_EQ(count(readFile(root_ / "printed.log"), "\n"), static_cast<std::size_t>(t.jobs))
        << "nothing else printed";
    EXPECT_TRUE(t.badReports.empty()) << t.badReports.front();
    EXPECT_EQ(count(host_->out(), kNotice), 0u) << "no poll failed\n" << host_->out();
  }

  // The server spoke the protocol of the case to the host, and each of
  // reports (paths) went out on another connection than the claim that
  // handed its job out: the server had closed that one.
  void expectProtocolAndNewConnections(const std::vector<std::string>& reports) {
    const std::vector<Logged> logged = loggedRequests(front_->logs());
    const std::string protocol = http2_ ? "HTTP/2.0" : "HTTP/1.1";
    std::size_t claims = 0;
    for (const Logged& r : logged) {
      if (r.path != kClaimPath) continue;
      ++claims;
      EXPECT_EQ(r.protocol, protocol) << front_->logs();
    }
    EXPECT_GT(claims, 0u) << front_->logs();
    for (const std::string& report : reports) {
      const Logged* claim = nullptr;
      bool found = false;
      for (const Logged& r : logged) {
        if (r.path == kClaimPath) claim = &r;
        if (r.path != report) continue;
        found = true;
        ASSERT_NE(claim, nullptr) << front_->logs();
        EXPECT_NE(r.connection, claim->connection)
            << report << " on the connection its claim had, which the server had closed\n"
            << front_->logs();
        break;
      }
      EXPECT_TRUE(found) << report << " not in the server's log\n" << front_->logs();
    }
  }

  TempDir root_;
  std::string label_;
  bool http2_ = false;
  int jobs_ = 0;
  std::vector<std::string> slowReports_;  // the report paths of the slow jobs
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<FrontServer> front_;
  std::unique_ptr<HostProcess> host_;  // stops before the servers do
};

class KeepAliveTest : public RealServerTest,
                      public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    if (IsSkipped()) return;
    const std::string missing = frontMissing(GetParam().kind);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

// The server closes the idle service connection while the file downloads
// on the other; the report goes out on a new connection and arrives. The
// polls between jobs find their connection idle for 4 s, past a 3 s limit,
// and go out on a new one without a failed cycle.
TEST_P(KeepAliveTest, EveryJobIsPrintedAndReportedOnceWhenTheServerClosesTheIdleServiceConnection) {
  const ServerCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startService(c.kind, c.http2, c.keepAliveSeconds));
  queueJobs(jobsPerCase());
  startHost();
  const Tally t = awaitJobs();
  expectEveryJobPrintedAndReportedOnce(t);
  expectProtocolAndNewConnections(slowReports_);
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, KeepAliveTest,
    ::testing::Values(ServerCase{FrontKind::nginx, false, 3}, ServerCase{FrontKind::nginx, true, 3},
                      ServerCase{FrontKind::nginx, false, 5}, ServerCase{FrontKind::nginx, true, 5},
                      ServerCase{FrontKind::apache, false, 3},
                      ServerCase{FrontKind::apache, true, 3},
                      ServerCase{FrontKind::apache, false, 5},
                      ServerCase{FrontKind::apache, true, 5}, ServerCase{FrontKind::go, false, 3},
                      ServerCase{FrontKind::go, true, 3}, ServerCase{FrontKind::go, false, 5},
                      ServerCase{FrontKind::go, true, 5}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return caseName(info.param); });

class ReloadTest : public RealServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    if (IsSkipped()) return;
    const std::string missing = frontMissing(FrontKind::nginx);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

// A graceful reload closes idle connections (HTTP/1.1) or sends GOAWAY
// (HTTP/2): once while a slow file downloads, with the service connection
// idle and its report due, and once between polls. nginx's own keep-alive
// limit (75 s) closes nothing here.
TEST_P(ReloadTest, NoClaimOrReportIsLostWhenNginxReloadsGracefullyDuringPolling) {
  ASSERT_NO_FATAL_FAILURE(startService(FrontKind::nginx, GetParam(), 75));
  queueJobs(jobsPerCase());
  startHost();
  const std::string firstFile = "/api/host/jobs/job-1/file";
  for (const Clock::time_point end = Clock::now() + 30s;
       requestsTo(firstFile).empty() && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(requestsTo(firstFile).empty()) << host_->out();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(front_->reload());
  ASSERT_TRUE(service_->waitForReports(1, 20s)) << host_->out();
  std::this_thread::sleep_for(1s);  // within the pause before the next poll
  ASSERT_TRUE(front_->reload());
  const Tally t = awaitJobs();
  expectEveryJobPrintedAndReportedOnce(t);
  // The reload during the first download closed the connection of its claim.
  expectProtocolAndNewConnections({"/api/host/jobs/job-1/complete"});
}

INSTANTIATE_TEST_SUITE_P(RealServers, ReloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "http2" : "http1");
                         });

}  // namespace
}  // namespace tavrel::testing
