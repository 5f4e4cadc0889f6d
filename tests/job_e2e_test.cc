// The road of a print job through the real TavrelHost: pairing at the
// console, claims against the stand-in print service, download, printing
// (through a recording lp, and through a real CUPS queue), the status report,
// and the end when the service rejects the token.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host_process.h"
#include "platform_skip.h"
#include "standin.h"
#include "temp_dir.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sampleDocument() { return readFile(std::string(TAVREL_TEST_DIR) + "/data/sample.pdf"); }

// A fresh home, a temporary directory and a bin directory whose "lp" records
// how it was called (and keeps a copy of the file it was given) before it
// answers as FAKE_LP_* say.
class JobRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_SKIP_UNLESS_CLIENT_TRUSTS_TEST_CA();
    ASSERT_TRUE(service_.ok()) << service_.error();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    writeRecordingLp(root_ / "bin", root_ / "printed");
  }

  std::map<std::string, std::string> environment() {
    auto env = hostEnvironment(root_ / "home", testCertificates().caFile);
    env["PATH"] = root_ / "bin";
    env["TMPDIR"] = root_ / "tmp";
    env["FAKE_LP_LOG"] = root_ / "lp.log";
    return env;
  }

  std::string configPath() const {
    return root_ / "home/Library/Application Support/Tavrel/config.json";
  }

  // Starts TavrelHost, pastes code, and waits for n reports.
  std::unique_ptr<HostProcess> startPaired(const std::string& code, std::size_t reports,
                                           std::map<std::string, std::string> env) {
    auto host = std::make_unique<HostProcess>(hostExecutable(), std::vector<std::string>{}, env);
    host->writeInput(code + "\n");
    host->closeInput();
    EXPECT_TRUE(service_.waitForReports(reports, 30s)) << host->out();
    return host;
  }

  // Rejects the token and waits for the host's end.
  void endByRejection(HostProcess& host) {
    service_.revokeAll();
    const HostExit e = host.wait(15s);
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a temporary file was left behind";
  }

  StandIn service_{48443};
  TempDir root_;
};

TEST_F(JobRoadTest, PairsPrintsReportsAndEndsWhenTheTokenIsRejected) {
  umask(022);
  const std::string code = service_.newPairingCode();
  service_.queueJob("报告 final.pdf", sampleDocument(), 2, "mono", 1);

  // Pasted in capitals with blanks around: accepted and stored in lower case.
  std::string pasted = "  ";
  for (char c : code) pasted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto host = startPaired(pasted + "\t", 1, environment());

  ASSERT_EQ(service_.reports().size(), 1u);
  EXPECT_EQ(service_.reports()[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(root_ / "printed"), sampleDocument());
  EXPECT_EQ(readFile(configPath()), "{\"token\":\"" + code + "\"}");

  const std::string lpLog = readFile(root_ / "lp.log");
  const std::regex args(
      "args:\n-n\n2\n-o\nsides=two-sided-long-edge\n-o\nColorModel=Gray\n" + root_.path() +
      "/tmp/tavrel-[0-9]+\\.pdf\nfds:\n0\n1\n2\nstdin-is:\n/dev/null\n");
  EXPECT_TRUE(std::regex_search(lpLog, args)) << lpLog;
  // The host ignores SIGPIPE for itself; lp must start with the default.
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(lpLog, ignored, std::regex("sigign:\n([0-9a-f]+)\n"))) << lpLog;
  EXPECT_EQ(std::stoull(ignored[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << lpLog;

  // Every request carried the lower-cased code.
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + code) << r.target;
    EXPECT_EQ(r.header("User-Agent"), "TavrelHost/1.1.1 (darwin)");
  }

  endByRejection(*host);
  const std::string dataDir = root_ / "home/Library/Application Support/Tavrel";
  EXPECT_EQ(maskLogTimes(host->out()),
            "<T> Tavrel打印主机 1.1.1 已启动\n"
            "<T> 安装位置：" + dataDir + "\n"
            "\n只需完成一次配对：\n"
            "1. 在手机Tavrel网页打开“设备管理”\n"
            "2. 点击“添加打印主机”并复制配对码\n"
            "3. 在这里粘贴配对码，然后按回车："
            "<T> 连接成功。现在可以用手机发送打印任务。\n"
            "<T> 请保持此程序运行；以后开机时会自动启动。\n"
            "<T> 正在接收并打印：报告 final.pdf（2 份）\n"
            "<T> 打印任务已完成。\n"
            "<T> 配对码已失效，请关闭程序后删除配置并重新配对。\n"
            "按回车键关闭窗口。\n");
}

TEST_F(JobRoadTest, FailedDownloadAndFailedPrintingAreReportedAndTheLoopGoesOn) {
  const std::string code = service_.newPairingCode();
  QueuedJob missing;
  missing.fileName = "missing.pdf";
  missing.downloadURL = "/files/missing";
  service_.queueJob(missing);
  service_.script("GET", "/files/missing", Answer::json(404, R"({"error":"gone"})"));
  service_.queueJob("broken.pdf", sampleDocument());

  auto env = environment();
  env["FAKE_LP_STDERR"] = "lp: <queue> & \"printer\" \xff offline\n";
  env["FAKE_LP_EXIT"] = "1";
  auto host = startPaired(code, 2, env);

  const auto reports = service_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, R"({"error":"下载文件失败：404","status":"failed"})");
  EXPECT_EQ(reports[1].body,
            "{\"error\":\"系统打印失败：exit status 1 lp: \\u003cqueue\\u003e \\u0026 "
            "\\\"printer\\\" \xef\xbf\xbd offline\",\"status\":\"failed\"}");
  endByRejection(*host);
  const std::string out = maskLogTimes(host->out());
  EXPECT_NE(out.find("<T> 打印失败：下载文件失败：404\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<T> 打印失败：系统打印失败：exit status 1 lp: <queue> & \"printer\" \xff offline\n"),
            std::string::npos)
      << out;
}

TEST_F(JobRoadTest, StoredTokenIsUsedAndServiceTroubleBecomesConnectionNotices) {
  const std::string code = service_.newPairingCode();
  fs::create_directories(fs::path(configPath()).parent_path());
  writeFile(configPath(), "{\"token\":\"" + code + "\"}\n");
  service_.script("POST", "/api/host/jobs/next", Answer::json(500, "blocked"));
  service_.script("POST", "/api/host/jobs/next", Answer::json(403, "Request BLOCKED by policy"));

  HostProcess host(hostExecutable(), {}, environment());
  host.closeInput();
  ASSERT_TRUE(host.waitForOutput("当前网络被安全服务拦截", 20s)) << host.out();
  endByRejection(host);
  const std::string out = maskLogTimes(host.out());
  EXPECT_EQ(out.find("只需完成一次配对"), std::string::npos) << "stored token not used";
  EXPECT_NE(out.find("<T> 连接提醒：服务器返回 500\n"
                     "<T> 连接提醒：当前网络被安全服务拦截，请让电脑连接手机热点后再试\n"),
            std::string::npos)
      << out;
}

// Prints through a real CUPS scheduler: the private one of scripts/cups.sh,
// whose directory scripts/test.sh passes in TAVREL_TEST_CUPS_DIR. Its default
// queue writes each job as the printer would receive it (a PDF wrapped in
// printer job language) to out/printed.prn and logs the options the job
// carried in log/page_log.
TEST_F(JobRoadTest, PrintsThroughARealCupsQueue) {
  const char* dir = std::getenv("TAVREL_TEST_CUPS_DIR");
  if (dir == nullptr || *dir == '\0') {
    GTEST_SKIP() << "no private CUPS scheduler: run scripts/test.sh";
  }
  const fs::path cups = dir;
  const std::string server = cups / "cups.sock";
  const fs::path printed = cups / "out/printed.prn";
  const fs::path pageLog = cups / "log/page_log";
  fs::remove(printed);
  const std::string logBefore = fs::exists(pageLog) ? readFile(pageLog) : "";

  const std::string code = service_.newPairingCode();
  service_.queueJob("sample.pdf", sampleDocument(), 2, "mono", 1);
  auto env = environment();
  env["PATH"] = "/usr/bin:/bin";
  env["CUPS_SERVER"] = server;
  auto host = startPaired(code, 1, env);
  ASSERT_EQ(service_.reports().size(), 1u);
  EXPECT_EQ(service_.reports()[0].body, R"({"error":"","status":"done"})");
  endByRejection(*host);

  // The scheduler writes the file while the job runs and the page log line
  // when it ends: wait for both, and for its queue to be empty.
  const std::string idle = "test -z \"$(CUPS_SERVER='" + server + "' lpstat -o 2>/dev/null)\"";
  std::string logged;
  for (int i = 0; i < 200; ++i) {
    logged = fs::exists(pageLog) ? readFile(pageLog).substr(logBefore.size()) : "";
    if (!logged.empty() && fs::exists(printed) && std::system(idle.c_str()) == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  // What lp handed the printing system: copies, two-sided and grey.
  EXPECT_TRUE(std::regex_search(
      logged, std::regex("^[^ ]+ [0-9]+ [^ ]+ copies=2 sides=two-sided-long-edge "
                         "ColorModel=Gray tavrel-[0-9]+\\.pdf\n$")))
      << logged;
  ASSERT_TRUE(fs::exists(printed)) << "nothing came out of the queue in " << cups;
  // Both copies of the two pages, printed on both sides.
  const std::string info = root_ / "pdfinfo.txt";
  ASSERT_EQ(std::system(("pdfinfo '" + printed.string() + "' > '" + info + "'").c_str()), 0);
  EXPECT_NE(readFile(info).find("Pages:           4\n"), std::string::npos) << readFile(info);
  EXPECT_NE(readFile(printed).find("@PJL SET DUPLEX=ON"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
