// Jobs that carry hostile text or URLs, and a host started with a signal
// disposition it did not expect: the real TavrelHost against the stand-in
// print service, printing through a recording lp.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "host_process.h"
#include "job_road.h"
#include "standin.h"
#include "temp_dir.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The lines of text, each with its own leading date and time (only that
// one) shown as "<T>".
std::vector<std::string> maskedLines(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(line, stamp, "<T> ", std::regex_constants::format_first_only));
  }
  return out;
}

// A paired host: the token is stored in its configuration file.
class HostileJobTest : public JobRoadFixture {
 protected:
  void SetUp() override {
    JobRoadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storeToken(service_.newPairingCode());
  }

  // Runs exe with args until n reports have arrived, then rejects the token
  // and waits for the end. Returns the console output.
  std::string runUntilReports(std::size_t n, const std::map<std::string, std::string>& env,
                              const std::string& exe = hostExecutable(),
                              const std::vector<std::string>& args = {}) {
    HostProcess host(exe, args, env);
    host.closeInput();
    EXPECT_TRUE(service_.waitForReports(n, 30s)) << host.out();
    service_.revokeAll();
    EXPECT_EQ(host.wait(15s).status, 0);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a temporary file was left behind";
    return host.out();
  }
};

TEST_F(HostileJobTest, AFileNameCannotForgeALogLineOrDriveTheTerminal) {
  service_.queueJob("a.pdf\n2026/12/14 00:00:00 打印任务已完成。\x1b]0;title\x1b[2J.pdf",
                    sampleDocument());
  const std::string out = runUntilReports(1, environment());
  ASSERT_EQ(service_.reports().size(), 1u);
  EXPECT_EQ(service_.reports()[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(root_ / "printed"), sampleDocument());

  for (const auto& [where, text] : {std::pair{"console", out}, std::pair{"log", log()}}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << where;
    int receiving = 0, finished = 0;
    for (const std::string& line : maskedLines(text)) {
      if (line.find("正在接收并打印") != std::string::npos) {
        ++receiving;
        EXPECT_EQ(line,
                  "<T> 正在接收并打印：a.pdf\\n2026/12/14 00:00:00 打印任务已完成。"
                  "\\x1b]0;title\\x1b[2J.pdf（1 份）")
            << where;
      }
      finished += line == "<T> 打印任务已完成。";
      EXPECT_NE(line.rfind("2026/12/14", 0), 0u) << where << ": a forged line";
    }
    EXPECT_EQ(receiving, 1) << where << ":\n" << text;
    EXPECT_EQ(finished, 1) << where << ":\n" << text;
  }
}

TEST_F(HostileJobTest, ControlsInAnErrorTextAreEscapedInTheLogButExactInTheReport) {
  service_.queueJob("a.pdf", sampleDocument());
  auto env = environment();
  // ESC, CR LF, the C1 control CSI in UTF-8 and as a stray byte.
  env["FAKE_LP_STDERR"] = "lp: \x1b[31mjammed\r\nsee \xc2\x9b" "2J\x9b" "K\n";
  env["FAKE_LP_EXIT"] = "1";
  const std::string out = runUntilReports(1, env);
  ASSERT_EQ(service_.reports().size(), 1u);
  EXPECT_EQ(service_.reports()[0].body,
            "{\"error\":\"系统打印失败：exit status 1 lp: \\u001b[31mjammed\\r\\nsee \xc2\x9b"
            "2J\xef\xbf\xbdK\",\"status\":\"failed\"}");
  const std::string want =
      "\n<T> 打印失败：系统打印失败：exit status 1 lp: \\x1b[31mjammed\\r\\nsee \\u009b2J\\x9bK\n";
  EXPECT_NE(maskLogTimes(out).find(want), std::string::npos) << out;
  EXPECT_NE(maskLogTimes(log()).find(want), std::string::npos) << log();
}

TEST_F(HostileJobTest, StartedWithSigchldIgnoredItStillPrints) {
  // The launcher really hands SIGCHLD down as ignored.
  const std::string launcher = TAVREL_SIGNALS_EXE;
  const std::string probe = "'" + launcher + "' ignore " + std::to_string(SIGCHLD) + " '" +
                            launcher + "' report";
  FILE* out = popen(probe.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  pclose(out);
  ASSERT_TRUE(read) << probe;
  std::cmatch mask;
  ASSERT_TRUE(std::regex_search(line, mask, std::regex("^sigign=([0-9a-f]{16}) "))) << line;
  ASSERT_NE(std::stoull(mask[1], nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u) << line;

  service_.queueJob("a.pdf", sampleDocument());
  runUntilReports(1, environment(), launcher,
                  {"ignore", std::to_string(SIGCHLD), hostExecutable()});
  ASSERT_EQ(service_.reports().size(), 1u);
  EXPECT_EQ(service_.reports()[0].body, R"({"error":"","status":"done"})");
  // Nor does lp inherit it: the standard signals are all at their default.
  const std::string lpLog = readFile(root_ / "lp.log");
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(lpLog, ignored, std::regex("sigign:\n([0-9a-f]+)\n"))) << lpLog;
  EXPECT_EQ(std::stoull(ignored[1], nullptr, 16) & 0x7fffffffull, 0u) << lpLog;
}

TEST_F(HostileJobTest, AURLWhosePathNamesAHostIsNeverFetchedFromIt) {
  const std::string origin = "localhost:" + std::to_string(service_.port());
  const struct {
    std::string downloadURL, location;  // location: the answer at /files/redirect-N
  } cases[] = {
      {"https:/%2F" + origin + "/files/a", ""},
      {"https:/.//" + origin + "/files/b", ""},
      {"", "https:/.//" + origin + "/files/c"},
      {"", "https:/x/..//" + origin + "/files/d"},
  };
  int n = 0;
  for (const auto& c : cases) {
    QueuedJob job;
    job.fileName = "a.pdf";
    job.downloadURL = c.downloadURL;
    if (!c.location.empty()) {
      job.downloadURL = "/files/redirect-" + std::to_string(++n);
      service_.script("GET", job.downloadURL, Answer::redirect(302, c.location));
    }
    service_.queueJob(job);
  }
  for (const char* path : {"/files/a", "/files/b", "/files/c", "/files/d"}) {
    service_.answerAlways("GET", path, Answer::plain(200, "stolen"));
  }

  runUntilReports(std::size(cases), environment());
  const auto reports = service_.reports();
  ASSERT_EQ(reports.size(), std::size(cases));
  for (const Report& r : reports) {
    EXPECT_NE(r.body.find("\"status\":\"failed\""), std::string::npos) << r.body;
    // Nor does the failure name the host as if it had been asked.
    EXPECT_EQ(r.body.find("https://" + origin + "/files/"), std::string::npos) << r.body;
  }
  for (const RecordedRequest& r : service_.requests()) {
    EXPECT_EQ(std::regex_match(r.path, std::regex("/files/[a-d]")), false) << r.target;
  }
  EXPECT_FALSE(fs::exists(root_ / "printed"));
}

}  // namespace
}  // namespace tavrel::testing
