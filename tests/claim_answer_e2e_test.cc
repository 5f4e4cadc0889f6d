// The real TavrelHost against claim answers that are valid JSON of unusual
// shape, or huge, deep or endless, served lazily by the stand-in (never held
// in memory): every valid answer is read, the host's memory stays near its
// idle figure, its lines stay short, and the next claim works.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "host_process.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kClaimPath[] = "/api/host/jobs/next";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The longest console or log line allowed, whatever the service sent.
constexpr std::size_t kMaxLine = 64 * 1024;

std::size_t longestLine(const std::string& text) {
  std::size_t longest = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

// A home with a stored pairing code, and an lp that records each job.
class ClaimAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in writes to connections the host has closed.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(service_.ok()) << service_.error();
    fs::create_directories(root_ / "tmp");
    fs::create_directories(dataDir());
    writeRecordingLp(root_ / "bin", root_ / "printed");
    writeFile(dataDir() + "/config.json", "{\"token\":\"" + service_.newPairingCode() + "\"}");
  }

  std::string dataDir() const { return root_ / "home/Library/Application Support/Tavrel"; }

  std::unique_ptr<HostProcess> startHost() {
    auto env = hostEnvironment(root_ / "home", testCertificates().caFile);
    env["PATH"] = root_ / "bin";
    env["TMPDIR"] = root_ / "tmp";
    env["FAKE_LP_LOG"] = root_ / "lp.log";
    // Under AddressSanitizer freed blocks wait in a quarantine of up to
    // 256 MiB before reuse, so the blocks a long body is received through
    // (allocated and freed piece by piece) would show as growth that a plain
    // build never has: 190 MiB for 100 MB. The other options stay as built
    // in; a build without the sanitizer ignores the variable.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=1";
    auto host = std::make_unique<HostProcess>(hostExecutable(), std::vector<std::string>{}, env);
    host->closeInput();
    return host;
  }

  // Runs the host until it has printed and reported one queued job after
  // whatever answers were scripted for the claims before it, and returns its
  // peak memory by then (test_platform.h).
  uint64_t runUntilOneJobIsDone(std::unique_ptr<HostProcess>* out) {
    const std::size_t before = service_.reports().size();
    service_.queueJob("next.pdf", "%PDF-1.4 next\n");
    auto host = startHost();
    EXPECT_TRUE(service_.waitForReports(before + 1, 60s)) << host->out();
    EXPECT_TRUE(host->waitForOutput("打印任务已完成。", 10s)) << host->out();
    const uint64_t peak = memoryOf(host->pid()).peak;
    *out = std::move(host);
    return peak;
  }

  StandIn service_{48443};
  TempDir root_;
};

struct Hostile {
  std::string name;
  std::function<Answer()> answer;
  // The connection notice it must cause; when empty, the answer carries the
  // job "own.pdf" whose file is at /files/own and whose report goes to
  // /reports/own, and that job must be printed and reported.
  std::string notice;
};

// The answers that once cost gigabytes, or a job: each is produced as it is
// sent, so only the host can hold it. An answer of any length is read for
// its job; texts kept beyond their cap and nesting beyond its limit stop the
// reading long before the end.
TEST_F(ClaimAnswerTest, HugeDeepOrEndlessAnswersCostNoMemoryAndTheNextClaimWorks) {
  const std::string overCap =
      "连接提醒：json: member \"%s\" makes the texts kept longer than 1048576 bytes\n";
  auto tooLong = [&overCap](const std::string& key) {
    std::string text = overCap;
    return text.replace(text.find("%s"), 2, key);
  };
  const std::string tooDeep =
      "连接提醒：json: exceeded max depth of 10000 nested values at byte 10010\n";
  const std::string ownJob =
      R"("job":{"id":"own","file_name":"own.pdf","download_url":"/files/own",)"
      R"("complete_url":"/reports/own"})";
  auto gzipped = [](Answer a) {
    a.gzip = true;
    return a;
  };
  const Hostile rows[] = {
      {"1.2 MB, 1.1 MB ignored",
       [&] {
         return Answer::generated(200, R"({"preview":")", 'p', 1'100'000,
                                  R"(",)" + ownJob + R"(,"pad":")" + std::string(100'000, 'q') +
                                      R"("})");
       },
       ""},
      {"100 MB ignored",
       [&] {
         return Answer::generated(200, "{" + ownJob + R"(,"preview":")", 'p', 100'000'000,
                                  R"("})");
       },
       ""},
      {"100 MB ignored, gzip",
       [&] {
         return gzipped(Answer::generated(200, R"({"preview":[)", ' ', 100'000'000,
                                          "]," + ownJob + "}"));
       },
       ""},
      {"64 MiB of blanks, then x",
       [] { return Answer::generated(200, "", ' ', 64 << 20, "x"); },
       "连接提醒：json: unexpected 'x' at byte 67108864, expecting a value\n"},
      {"1 GiB deep",
       [] { return Answer::generated(200, R"({"job":{"x":)", '[', kGiB); }, tooDeep},
      {"2.5 GiB deep, gzip",
       [&] {
         return gzipped(Answer::generated(200, R"({"job":{"x":)", '[', 5 * kGiB / 2));
       },
       tooDeep},
      {"a 500 MB file_name",
       [] {
         return Answer::generated(200, R"({"job":{"id":"1","file_name":")", 'a', 500'000'000,
                                  R"(.pdf"}})");
       },
       tooLong("file_name")},
      {"a 500 MB complete_url",
       [] {
         return Answer::generated(200, R"({"job":{"id":"1","complete_url":"/c/)", 'c',
                                  500'000'000, R"("}})");
       },
       tooLong("complete_url")},
  };

  // The idle figure: a run whose only answer is an ordinary job.
  std::unique_ptr<HostProcess> host;
  const uint64_t idle = runUntilOneJobIsDone(&host);
  host.reset();
  ASSERT_GT(idle, 0u) << "no peak memory figure for the host";
  std::printf("idle peak memory: %.1f MiB\n", static_cast<double>(idle) / kMiB);

  for (const Hostile& row : rows) {
    SCOPED_TRACE(row.name);
    service_.clearScripts();
    service_.clearRequests();
    service_.script("POST", kClaimPath, row.answer());
    service_.script("GET", "/files/own", Answer::plain(200, "%PDF-1.4 own\n"));
    service_.script("POST", "/reports/own", Answer::plain(200));
    const uint64_t peak = runUntilOneJobIsDone(&host);
    std::printf("%-24s peak memory: %.1f MiB\n", row.name.c_str(), static_cast<double>(peak) / kMiB);
    EXPECT_LE(peak, idle + 16 * kMiB);

    const std::string out = host->out();
    if (row.notice.empty()) {
      EXPECT_NE(out.find("正在接收并打印：own.pdf（1 份）"), std::string::npos) << out;
      std::string report = "none";
      for (const RecordedRequest& r : service_.requests()) {
        if (r.method == "POST" && r.path == "/reports/own") report = r.body;
      }
      EXPECT_EQ(report, R"({"error":"","status":"done"})");
      EXPECT_EQ(out.find("连接提醒"), std::string::npos) << out.substr(0, 2000);
    } else {
      EXPECT_NE(maskLogTimes(out).find("<T> " + row.notice), std::string::npos)
          << out.substr(0, 2000);
    }
    EXPECT_NE(out.find("正在接收并打印：next.pdf（1 份）"), std::string::npos);
    EXPECT_LE(longestLine(out), kMaxLine);
    host.reset();
    EXPECT_LE(longestLine(readFile(dataDir() + "/tavrel.log")), kMaxLine);
    const auto reports = service_.reports();
    ASSERT_FALSE(reports.empty()) << "no job was reported";
    EXPECT_EQ(reports.back().body, R"({"error":"","status":"done"})");
  }
}

// Valid answers that a reader limited to double-range numbers and strict
// Unicode would refuse: the job they carry is printed and reported.
TEST_F(ClaimAnswerTest, AnswersWithHugeNumbersAndBrokenTextStillCarryTheirJob) {
  QueuedJob job;
  job.id = "odd";
  job.fileName = "ignored.pdf";
  job.bytes = "%PDF-1.4 odd\n";
  service_.queueJob(job);
  const std::string answer =
      R"({"server":{"load":1E400,"min":-1e400,"serial":)" + std::string(400, '9') +
      R"(},"job":{"id":"odd","file_name":"photo\ud83d)" + "\xff" +
      R"(.pdf","copies":1,"size":1e400,"download_url":"/api/host/jobs/odd/file",)"
      R"("complete_url":"/api/host/jobs/odd/complete"}})";
  service_.script("POST", kClaimPath, Answer::json(200, answer));

  auto host = startHost();
  ASSERT_TRUE(service_.waitForReports(1, 30s)) << host->out();
  EXPECT_EQ(service_.reports()[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(root_ / "printed"), job.bytes);
  ASSERT_TRUE(host->waitForOutput("打印任务已完成。", 10s)) << host->out();
  EXPECT_NE(host->out().find("正在接收并打印：photo\uFFFD\uFFFD.pdf（1 份）"), std::string::npos)
      << host->out();
  EXPECT_EQ(host->out().find("连接提醒"), std::string::npos) << host->out();
}

}  // namespace
}  // namespace tavrel::testing
