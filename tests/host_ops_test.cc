// The operations of the host in-process against the stand-in print service:
// claim outcomes, the polling loop's rhythm and ending, and the failure paths
// of one job, each reported exactly once with no temporary file left. Faults
// that take many cycles (a service away for a while, a thousand errors in a
// row, connections recycled by the server) run here with the pause replaced.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "host.h"
#include "host_process.h"
#include "json_write.h"
#include "logger.h"
#include "process_usage.h"
#include "scoped_env.h"
#include "servers.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "tempfile.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kClaimPath[] = "/api/host/jobs/next";

class HostOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.error();
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "no-certs");
    writeRecordingLp(dir_ / "bin", dir_ / "printed");
    env_.set("SSL_CERT_FILE", testCertificates().caFile);
    env_.set("SSL_CERT_DIR", dir_ / "no-certs");
    env_.set("PATH", dir_ / "bin");
    env_.set("TMPDIR", dir_ / "tmp");
    env_.set("FAKE_LP_LOG", dir_ / "lp.log");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_.unset(v);
    logFd_ = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_unique<Logger>(logFd_, -1);
    code_ = service_.newPairingCode();
    // Every report arrives while the job's temporary file still exists, and
    // after the log lines that precede it.
    service_.setHook([this](const RecordedRequest& r) -> std::optional<Answer> {
      if (r.path.find("/complete") != std::string::npos) {
        tempFileDuringReport_ = !fs::is_empty(dir_ / "tmp");
        const std::lock_guard<std::mutex> lock(mu_);
        logAtReport_ = log();
      }
      return std::nullopt;
    });
  }
  void TearDown() override { close(logFd_); }

  // A host paired with code_, its log in log(), its pauses recorded.
  std::unique_ptr<host> makeHost(HttpClientOptions options = {}) {
    auto h = std::unique_ptr<host>(
        new host{HttpClient(options), code_, dir_ / "config.json", *logger_});
    h->pause = [this](std::chrono::nanoseconds d) {
      pauses_.push_back(d);
      requestsAtPause_.push_back(service_.requestCount());
    };
    return h;
  }

  std::string log() { return maskLogTimes(readFile(dir_ / "log")); }

  // Claims the job queued last and hands it to handleJob.
  void claimAndHandle(host& h) {
    claimOutcome c = h.claim();
    ASSERT_FALSE(c.error.failed()) << c.error.text();
    ASSERT_TRUE(c.job.has_value());
    h.handleJob(*c.job);
  }

  std::vector<RecordedRequest> requestsTo(const std::string& method) {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  StandIn service_{48443};
  TempDir dir_;
  ScopedEnv env_;
  int logFd_ = -1;
  std::unique_ptr<Logger> logger_;
  std::string code_;
  std::vector<std::chrono::nanoseconds> pauses_;
  // How many requests the service had received when each pause began.
  std::vector<std::size_t> requestsAtPause_;
  std::atomic<bool> tempFileDuringReport_{false};
  std::mutex mu_;
  std::string logAtReport_;  // the log as it was when the last report arrived
};

TEST_F(HostOpsTest, ClaimOutcomes) {
  const std::string padding(600, 'a');
  const struct {
    int status;
    std::string body;
    bool gzip;
    bool wantJob;
    std::string wantError;  // exact; "*" for any reader error
  } cases[] = {
      {204, "", false, false, ""},
      {401, "", false, false, ""},
      {200, R"({"job":{"id":"7","file_name":"a.pdf","copies":2}})", false, true, ""},
      {200, R"({"job":{"id":"7","file_name":"a.pdf","copies":2}})", true, true, ""},
      {200, "{}", false, true, ""},
      {200, "null", false, true, ""},
      {200, R"({"job":null})", false, true, ""},
      {200, "", false, false, "*"},
      {200, "[]", false, false, "*"},
      {200, "\"job\"", false, false, "*"},
      {200, R"({"job":{"copies":2.0}})", false, false, "*"},
      {200, R"({"job":{"copies":"2"}})", false, false, "*"},
      {403, "Request BLOCKED by policy", false, false,
       "当前网络被安全服务拦截，请让电脑连接手机热点后再试"},
      {403, padding + "blocked", false, false, "服务器返回 403"},
      // The word must lie wholly within the first 512 bytes.
      {403, std::string(505, 'a') + "blocked", false, false,
       "当前网络被安全服务拦截，请让电脑连接手机热点后再试"},
      {403, std::string(506, 'a') + "blocked", false, false, "服务器返回 403"},
      {403, "", false, false, "服务器返回 403"},
      {500, "blocked", false, false, "服务器返回 500"},
      {201, "{}", false, false, "服务器返回 201"},
      {202, "", false, false, "服务器返回 202"},
  };
  auto h = makeHost();
  for (const auto& c : cases) {
    Answer a = Answer::json(c.status, c.body);
    a.gzip = c.gzip;
    service_.script("POST", kClaimPath, a);
    const claimOutcome got = h->claim();
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.job.has_value(), c.wantJob);
    if (c.wantError.empty()) {
      EXPECT_FALSE(got.error.failed()) << got.error.text();
    } else if (c.wantError == "*") {
      EXPECT_TRUE(got.error.failed());
      EXPECT_EQ(got.error.text().find('\n'), std::string::npos) << got.error.text();
    } else {
      EXPECT_EQ(got.error.text(), c.wantError);
    }
    if (c.wantJob && c.body.find("a.pdf") != std::string::npos) {
      EXPECT_EQ(got.job->ID, "7");
      EXPECT_EQ(got.job->FileName, "a.pdf");
      EXPECT_EQ(got.job->Copies, 2);
    }
  }
}

TEST_F(HostOpsTest, ClaimReadsNoFurtherThanItNeeds) {
  // After what the claim needs, each body trickles on for about six seconds.
  const std::string job = R"({"job":{"file_name":"a.pdf"}})";
  Answer withJob = Answer::json(200, job + std::string(20 * job.size(), ' '));
  withJob.trickleBytes = job.size();
  withJob.trickleGap = 300ms;
  Answer blocked = Answer::json(403, "blocked" + std::string(20 * 512 + 505, 'x'));
  blocked.trickleBytes = 512;
  blocked.trickleGap = 300ms;
  service_.script("POST", kClaimPath, withJob);
  service_.script("POST", kClaimPath, blocked);
  auto h = makeHost();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const claimOutcome got = h->claim();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "claim " << i;
    if (i == 0) {
      ASSERT_TRUE(got.job.has_value()) << got.error.text();
      EXPECT_EQ(got.job->FileName, "a.pdf");
    } else {
      EXPECT_EQ(got.error.text(), "当前网络被安全服务拦截，请让电脑连接手机热点后再试");
    }
  }
}

TEST_F(HostOpsTest, ClaimWithoutAnswerHasStatusZeroAndTheRequestError) {
  auto h = makeHost();
  service_.stop();
  const claimOutcome got = h->claim();
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(got.job.has_value());
  EXPECT_EQ(got.error.text().rfind("Post \"https://localhost:48443/api/host/jobs/next\": ", 0), 0u)
      << got.error.text();
}

TEST_F(HostOpsTest, RunPausesAfterEveryCycleAndEndsOnRejection) {
  writeFile(dir_ / "config.json", "{\"token\":\"" + code_ + "\"}");
  service_.script("POST", kClaimPath, Answer::json(500, ""));
  service_.queueJob("a.pdf", "%PDF");
  service_.script("POST", kClaimPath, Answer::json(204, ""));
  auto h = makeHost();
  int in[2], out[2];
  // Plain pipe(): macOS has no pipe2. Any lp started meanwhile is spawned
  // without our descriptors anyway.
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(in[1]);  // Enter is never pressed: input ends at once
  h->input = in[0];
  h->output = out[1];
  // Scripted answers come first (500, 204), then the queued job; once it is
  // reported, the token is rejected.
  std::thread revoker([this] {
    service_.waitForReports(1, 20s);
    service_.revokeAll();
  });
  h->run();
  revoker.join();
  close(in[0]);
  close(out[1]);
  char buf[256];
  const ssize_t n = read(out[0], buf, sizeof buf);
  close(out[0]);

  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "按回车键关闭窗口。\n");
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  const std::string lines = log();
  EXPECT_NE(lines.find("<T> 连接提醒：服务器返回 500\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("<T> 正在接收并打印：a.pdf（1 份）\n<T> 打印任务已完成。\n"),
            std::string::npos) << lines;
  // The "done" report went out before the job's last log line, while its
  // temporary file was still there.
  EXPECT_TRUE(tempFileDuringReport_);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(logAtReport_.ends_with("<T> 正在接收并打印：a.pdf（1 份）\n")) << logAtReport_;
  }
  EXPECT_EQ(lines.substr(lines.size() - std::strlen("<T> 配对码已失效，请关闭程序后删除配置并重新配对。\n")),
            "<T> 配对码已失效，请关闭程序后删除配置并重新配对。\n");
  // One pause after every cycle but the last, which ended without one.
  const std::size_t claims = requestsTo("POST").size() - service_.reports().size();
  ASSERT_GE(claims, 3u);
  EXPECT_EQ(pauses_.size(), claims - 1);
  for (auto d : pauses_) EXPECT_EQ(d, std::chrono::seconds(4));
  // Each pause follows its cycle's work: the claims answered 500 and 204,
  // then the job's claim, download and report, then each further 204 claim;
  // the rejected claim comes after the last pause.
  ASSERT_GE(requestsAtPause_.size(), 3u);
  for (std::size_t i = 0; i < requestsAtPause_.size(); ++i) {
    EXPECT_EQ(requestsAtPause_[i], i < 2 ? i + 1 : i + 3) << "pause " << i;
  }
  EXPECT_EQ(service_.requestCount(), requestsAtPause_.back() + 1);
}

TEST_F(HostOpsTest, JobFailuresAreReportedOnceAndLeaveNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void(QueuedJob&)> setUp;
    std::string wantReport;  // the report's "error" prefix
    bool downloads;          // the download reached the service
    bool started;            // the temporary file was made and the job logged
  };
  const std::string port = std::to_string(service_.port());
  const std::string nobody = "https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/f";
  const Case cases[] = {
      {"404", [this](QueuedJob& j) {
         j.downloadURL = "/files/gone";
         service_.script("GET", "/files/gone", Answer::json(404, "{}"));
       }, "下载文件失败：404", true, true},
      {"206 is no success", [this](QueuedJob& j) {
         j.downloadURL = "/files/partial";
         service_.script("GET", "/files/partial", Answer::json(206, "x"));
       }, "下载文件失败：206", true, true},
      {"foreign scheme", [](QueuedJob& j) { j.downloadURL = "job:7"; },
       "Get \"job:7\": ", false, true},
      {"plain http", [&](QueuedJob& j) { j.downloadURL = "http://localhost:" + port + "/f"; },
       "Get \"http://localhost:" + port + "/f\": ", false, true},
      {"nobody listening", [&](QueuedJob& j) { j.downloadURL = nobody; },
       "Get \"" + nobody + "\": ", false, true},
      {"lp missing", [this](QueuedJob&) { env_.set("PATH", dir_ / "tmp-no-lp"); },
       "系统打印失败：exec: \"lp\": executable file not found in $PATH ", true, true},
      {"lp crashes", [this](QueuedJob&) { env_.set("FAKE_LP_SIGNAL", "KILL"); },
       "系统打印失败：signal: Killed ", true, true},
      {"temporary directory missing", [this](QueuedJob&) {
         env_.set("TMPDIR", dir_ / "missing");
       }, "open " + dir_ / "missing" + "/" + std::string(kJobFilePrefix), false, false},
      {"NUL in the extension", [](QueuedJob& j) { j.fileName = std::string("a.p\0f", 5); },
       "open " + dir_ / "tmp" + "/" + std::string(kJobFilePrefix), false, false},
  };
  auto h = makeHost();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv restore;
    for (const char* v : {"PATH", "TMPDIR"}) restore.set(v, std::getenv(v));
    QueuedJob job;
    job.fileName = "doc.pdf";
    job.bytes = "%PDF-1.4";
    c.setUp(job);
    service_.queueJob(job);
    service_.clearRequests();
    const std::size_t before = service_.reports().size();
    const std::size_t logBefore = readFile(dir_ / "log").size();
    tempFileDuringReport_ = false;
    claimAndHandle(*h);
    env_.unset("FAKE_LP_SIGNAL");

    const auto reports = service_.reports();
    ASSERT_EQ(reports.size(), before + 1);
    // The report's error text begins with the expected text, escaped.
    std::string wantPrefix = "{\"error\":";
    appendJSONString(wantPrefix, c.wantReport);
    wantPrefix.pop_back();
    const std::string body = reports.back().body;
    EXPECT_EQ(body.rfind(wantPrefix, 0), 0u) << body;
    EXPECT_NE(body.find("\"status\":\"failed\"}"), std::string::npos) << body;
    EXPECT_EQ(requestsTo("GET").size(), c.downloads ? 1u : 0u);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "temporary file left behind";
    if (c.started) {
      EXPECT_TRUE(tempFileDuringReport_) << "file removed before the report";
    }

    // The job's log lines: the start when the file was made, then the
    // failure with the text reported, written before the report was sent.
    const auto reported = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(reported.is_object()) << body;
    const std::string failLine = "<T> 打印失败：" + reported.value("error", "") + "\n";
    EXPECT_EQ(maskLogTimes(readFile(dir_ / "log").substr(logBefore)),
              (c.started ? "<T> 正在接收并打印：doc.pdf（1 份）\n" : "") + failLine);
    const std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(logAtReport_.ends_with(failLine)) << "logged after the report:\n" << logAtReport_;
  }
}

TEST_F(HostOpsTest, CompleteSendsOneReportAndAcceptsOnly2xx) {
  const struct {
    int status;
    std::string want;  // empty: accepted
  } cases[] = {
      {200, ""}, {201, ""}, {202, ""}, {204, ""}, {299, ""},
      {300, "更新任务状态失败：300"},  // a redirect without Location is the answer
      {404, "更新任务状态失败：404"},
      {500, "更新任务状态失败：500"},
  };
  auto h = makeHost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/reports/" + std::to_string(c.status);
    service_.script("POST", path, Answer::plain(c.status, c.status == 204 ? "" : "ignored"));
    service_.clearRequests();
    printJob job;
    job.CompleteURL = path;
    const Error err = h->complete(job, "failed", "a<b & \"c\"\n");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.failed(), !c.want.empty());
    const auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"error":"a\u003cb \u0026 \"c\"\n","status":"failed"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }

  // Without an answer, the request's error comes back as it is.
  printJob job;
  job.CompleteURL = "job:7";
  EXPECT_EQ(h->complete(job, "done", "").text(),
            "Post \"job:7\": unsupported protocol scheme \"job\"");
}

TEST_F(HostOpsTest, EmptyDownloadAddressFetchesTheBaseURLAndAnEmptyBodyIsPrinted) {
  service_.script("GET", "/", Answer::json(200, ""));
  service_.script("POST", kClaimPath, Answer::json(200, R"({"job":{"complete_url":"/refused"}})"));
  // An unaccepted report changes nothing: the job is finished all the same.
  service_.script("POST", "/refused", Answer::json(500, ""));
  auto h = makeHost();
  claimAndHandle(*h);
  EXPECT_EQ(requestsTo("GET").at(0).target, "/");
  EXPECT_EQ(readFile(dir_ / "printed"), "");
  EXPECT_EQ(log(), "<T> 正在接收并打印：（1 份）\n<T> 打印任务已完成。\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(HostOpsTest, JobWithEveryMemberMissingIsFetchedAndReportedAtTheBaseURL) {
  service_.script("POST", kClaimPath, Answer::json(200, "{}"));
  service_.script("GET", "/", Answer::json(404, ""));
  auto h = makeHost();
  claimAndHandle(*h);
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "GET /");
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "POST /");
  EXPECT_EQ(sent[2].body, R"({"error":"下载文件失败：404","status":"failed"})");
  EXPECT_EQ(log(), "<T> 正在接收并打印：（1 份）\n<T> 打印失败：下载文件失败：404\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(HostOpsTest, DownloadCutShortByTheTimeLimitIsReported) {
  Answer slowBody = Answer::json(200, std::string(64, 'x'));
  slowBody.trickleBytes = 4;
  slowBody.trickleGap = 200ms;
  Answer slowHeaders = Answer::json(200, "x");
  slowHeaders.delay = 3s;
  const struct {
    std::string path;
    Answer answer;
    std::string cause;
  } cases[] = {
      {"/files/slow-body", slowBody,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"/files/slow-headers", slowHeaders,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  HttpClientOptions options;
  options.timeout = 1500ms;
  auto h = makeHost(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service_.script("GET", c.path, c.answer);
    QueuedJob job;
    job.fileName = "slow.pdf";
    job.downloadURL = c.path;
    service_.queueJob(job);
    const std::size_t before = service_.reports().size();
    claimAndHandle(*h);
    ASSERT_EQ(service_.reports().size(), before + 1);
    std::string want = "{\"error\":";
    appendJSONString(want, "Get \"" + service_.baseURL() + c.path.substr(1) + "\": " + c.cause);
    EXPECT_EQ(service_.reports().back().body, want + ",\"status\":\"failed\"}");
    EXPECT_FALSE(fs::exists(dir_ / "printed")) << "a cut download was printed";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

// Runs the polling loop until the service rejects the token; the console is
// the null device, so the wait for Enter ends at once.
void runToTheEnd(host& h) {
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in >= 0 && out >= 0) {
    h.input = in;
    h.output = out;
    h.run();
  } else {
    ADD_FAILURE() << "cannot open /dev/null";
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(HostOpsTest, ServiceDownForSeveralCyclesThenBackCostsOneNoticePerCycleDown) {
  // Cycle 1 leaves a kept connection; the service then goes away for cycles
  // 2 to 4 and comes back, a new server on the same address, for cycle 5.
  std::optional<StandIn> back;
  std::string keptConnection;
  int cycles = 0;
  auto h = makeHost();
  h->pause = [&](std::chrono::nanoseconds) {
    ++cycles;
    if (cycles == 1) {
      keptConnection = service_.requests().back().connection;
      service_.stop();
    } else if (cycles == 4) {
      back.emplace(48443);
      ASSERT_TRUE(back->ok()) << back->error();
      back->acceptToken(code_);
      back->queueJob("back.pdf", "%PDF-back");
    } else if (cycles == 5) {
      back->revokeAll();
    }
  };
  runToTheEnd(*h);

  EXPECT_EQ(cycles, 5);
  const std::string lines = log();
  const std::string claim = "<T> 连接提醒：Post \"https://localhost:48443/api/host/jobs/next\": ";
  EXPECT_EQ(occurrences(lines, "连接提醒："), 3u) << lines;
  EXPECT_EQ(occurrences(lines, claim), 3u) << lines;
  // The first claim while down meets the kept connection that the service
  // closed, and its words depend on how far it got on it; the later ones find
  // nobody listening.
  EXPECT_GE(occurrences(lines, claim + "Failed to connect to localhost port 48443"), 2u) << lines;
  // The first claim after the return is answered, on a new connection.
  EXPECT_NE(lines.find("<T> 正在接收并打印：back.pdf（1 份）\n<T> 打印任务已完成。\n"),
            std::string::npos)
      << lines;
  ASSERT_TRUE(back.has_value());
  const auto got = back->requests();
  ASSERT_EQ(got.size(), 4u);  // claim, file, report, the rejected claim
  EXPECT_EQ(got[0].path, kClaimPath);
  EXPECT_NE(got[0].connection, keptConnection);
  ASSERT_EQ(back->reports().size(), 1u);
  EXPECT_EQ(back->reports()[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(dir_ / "printed"), "%PDF-back");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(HostOpsTest, AThousandServerErrorsInARowCostOneNoticeEachAndNoMemory) {
  constexpr int kCycles = 1000;
  // Figures are taken once the connection and the allocator's caches have
  // settled. A leak of twenty bytes a cycle would add 18,000 over the
  // remaining 900 cycles; the heap's own wobble here (the stand-in's threads
  // share it) stayed below 3,000 bytes in twenty runs.
  constexpr int kSettled = 100;
  constexpr std::size_t kHeapNoise = 16 * 1024;
  service_.answerAlways("POST", kClaimPath, Answer::json(500, R"({"error":"overloaded"})"));
  int cycles = 0;
  ProcessUsage settled, last;
  auto h = makeHost();
  h->pause = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(4));
    ++cycles;
    // The stand-in's own record of requests would grow otherwise.
    service_.clearRequests();
    if (cycles == kSettled) settled = currentUsage();
    if (cycles == kCycles) {
      last = currentUsage();
      service_.clearScripts();
      service_.revokeAll();
    }
  };
  runToTheEnd(*h);

  EXPECT_EQ(cycles, kCycles);
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "\n"), kCycles + 1u);
  EXPECT_EQ(occurrences(lines, "<T> 连接提醒：服务器返回 500\n"), static_cast<std::size_t>(kCycles));
  EXPECT_TRUE(lines.ends_with("<T> 配对码已失效，请关闭程序后删除配置并重新配对。\n"));
  EXPECT_EQ(last.descriptors, settled.descriptors);
  EXPECT_LE(last.heapBytes, settled.heapBytes + kHeapNoise)
      << "heap in use grew from " << settled.heapBytes << " to " << last.heapBytes << " bytes";
  std::cout << "heap in use after " << kSettled << " cycles: " << settled.heapBytes
            << " bytes; after " << kCycles << ": " << last.heapBytes << " bytes\n";
}

// nginx on the service's own address ends every connection after three
// requests, and a job's cycle makes four (claim, download redirected once,
// report), so every kind of request meets a connection at its end. The host
// runs in-process with the pause replaced, so each request follows the last
// at once.
TEST(RecycledConnectionsTest, EveryDownloadSucceedsAndNoClaimIsSentTwice) {
  constexpr int kCycles = 12;
  const TestCertificates& certs = testCertificates();
  const std::string document = "%PDF-1.4\n" + std::string(40000, 'x') + "\n%%EOF\n";
  for (const bool http2 : {true, false}) {
    const std::string protocol = http2 ? "HTTP/2.0" : "HTTP/1.1";
    SCOPED_TRACE(protocol);
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "no-certs");
    fs::create_directories(dir / "www/files");
    writeFile(dir / "www/files/doc.pdf", document);
    writeRecordingLp(dir / "bin", dir / "printed");
    const std::string revoked = dir / "revoked";
    NginxOptions options;
    options.port = 48443;
    options.http2 = http2;
    options.httpDirectives = "keepalive_requests 3;";
    Nginx nginx(dir.path(), certs.certFile, certs.keyFile,
                "location = /api/host/jobs/next {\n"
                "  if (-f " + revoked + ") { return 401; }\n"
                "  default_type application/json;\n"
                "  return 200 '{\"job\":{\"id\":\"n\",\"file_name\":\"doc.pdf\",\"copies\":1,"
                "\"download_url\":\"/files/doc\","
                "\"complete_url\":\"/api/host/jobs/n/complete\"}}';\n"
                "}\n"
                "location = /files/doc { return 302 /files/doc.pdf; }\n"
                "location = /api/host/jobs/n/complete { return 200; }\n",
                options);
    ASSERT_TRUE(nginx.ready());
    // Only now: nginx is found on the PATH of the test.
    ScopedEnv env;
    env.set("SSL_CERT_FILE", certs.caFile);
    env.set("SSL_CERT_DIR", dir / "no-certs");
    env.set("PATH", dir / "bin");
    env.set("TMPDIR", dir / "tmp");
    env.set("FAKE_LP_LOG", dir / "lp.log");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.unset(v);

    const int logFd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    Logger logger(logFd, -1);
    host h{HttpClient(), std::string(64, 'c'), dir / "config.json", logger};
    int cycles = 0;
    h.pause = [&](std::chrono::nanoseconds) {
      if (++cycles == kCycles) writeFile(revoked, "");
    };
    runToTheEnd(h);
    close(logFd);

    // What the host did: every cycle either printed the job or cost a notice.
    const std::string lines = maskLogTimes(readFile(dir / "log"));
    const std::size_t jobs = occurrences(lines, "<T> 正在接收并打印：doc.pdf（1 份）\n");
    const std::size_t notices = occurrences(lines, "<T> 连接提醒：");
    EXPECT_EQ(occurrences(lines, "打印失败："), 0u) << lines;
    EXPECT_EQ(occurrences(lines, "<T> 打印任务已完成。\n"), jobs);
    EXPECT_EQ(jobs + notices, static_cast<std::size_t>(cycles)) << lines;
    EXPECT_EQ(readFile(dir / "printed"), document);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // What nginx saw, a line per answered request.
    std::string log;
    std::size_t claims = 0, downloads = 0, reports = 0, requests = 0;
    std::map<std::string, int> perConnection;
    // nginx writes a request's line once it is done with it; the rejected
    // claim is the last.
    const std::string rejected = "POST /api/host/jobs/next " + protocol + " 401 ";
    for (int i = 0; i < 100 && log.find(rejected) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      log = nginx.accessLog();
    }
    std::istringstream in(log);
    std::string connection, method, uri, proto, encoding;
    int status = 0;
    long long sent = 0;
    while (in >> connection >> method >> uri >> proto >> status >> sent >> encoding) {
      ++requests;
      ++perConnection[connection];
      EXPECT_EQ(proto, protocol) << uri;
      if (method == "POST" && uri == "/api/host/jobs/next" && status == 200) ++claims;
      if (method == "GET" && uri == "/files/doc.pdf") {
        EXPECT_EQ(status, 200);
        ++downloads;
      }
      if (method == "POST" && uri == "/api/host/jobs/n/complete" && status == 200) ++reports;
    }
    EXPECT_GT(perConnection.size(), 1u) << "connections were recycled";
    for (const auto& [conn, n] : perConnection) EXPECT_LE(n, 3) << "connection " << conn;
    // Each job was fetched and reported exactly once, and no claim was sent
    // twice: a claim that failed was at most seen once and never repeated.
    EXPECT_EQ(downloads, jobs) << log;
    EXPECT_EQ(reports, jobs) << log;
    EXPECT_GE(claims, jobs) << log;
    EXPECT_LE(claims, jobs + notices) << log;
    std::cout << protocol << ": " << cycles << " cycles, " << requests << " requests on "
              << perConnection.size() << " connections, " << notices << " notices\n";
  }
}

}  // namespace
}  // namespace tavrel::testing
