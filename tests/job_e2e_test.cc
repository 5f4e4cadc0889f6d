// The road of a print job through the real TavrelHost: pairing at the
// console, claims against the stand-in print service, download, printing
// (through a recording lp, and through a real CUPS queue), the status report,
// and the end when the service rejects the token. Then the faults a laptop
// meets on that road (connections reset, certificates refused, a full disk,
// the host killed), each costing at most its own job or cycle, and leaving no
// file behind once the host has started again.
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host_process.h"
#include "job_road.h"
#include "standin.h"
#include "temp_dir.h"
#include "tempfile.h"
#include "test_platform.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A document of exactly size bytes whose every line differs.
std::string documentOf(std::size_t size) {
  std::string doc = "%PDF-1.4\n";
  for (int i = 0; doc.size() < size; ++i) doc += "% line " + std::to_string(i) + "\n";
  doc.resize(size);
  return doc;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls until done() holds, at most limit; whether it came to hold.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The lines of text that contain needle, each with its line end.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line + "\n");
  }
  return out;
}

// The "error" member of a status report; "<unreadable>" when it is no JSON.
std::string reportedError(const Report& r) {
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error", "<none>") : "<unreadable>";
}

class JobRoadTest : public JobRoadFixture {
 protected:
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
  void endByRejection(HostProcess& host) { endByRejection(host, service_); }
  void endByRejection(HostProcess& host, StandIn& service) {
    service.revokeAll();
    const HostExit e = host.wait(15s);
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a temporary file was left behind";
  }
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
      "/tmp/" + std::string(kJobFilePrefix) + "[0-9]+\\.pdf\nfds:\n0\n1\n2\nstdin-is:\n/dev/null\n");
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

TEST_F(JobRoadTest, ConnectionResetMidClaimOrMidDownloadCostsOnlyThatCycle) {
  const std::string code = service_.newPairingCode();
  storeToken(code);
  // Cycle 1: the claim answer is reset after its first bytes. The job in it
  // never arrived whole, so it is neither fetched nor reported.
  QueuedJob lost;
  lost.id = "lost";
  lost.fileName = "lost.pdf";
  lost.downloadURL = "/files/lost";
  lost.completeURL = "/reports/lost";
  Answer cutClaim = Answer::json(200, "{\"job\":" + StandIn::jobJSON(lost) + "}");
  cutClaim.resetAfter = 24;
  service_.script("POST", "/api/host/jobs/next", cutClaim);
  // Cycle 2: the file is reset after 16 KiB of 64 KiB.
  QueuedJob cut;
  cut.fileName = "cut.pdf";
  cut.downloadURL = "/files/cut";
  const std::string cutId = service_.queueJob(cut);
  Answer cutFile;
  cutFile.body = documentOf(64 * 1024);
  cutFile.resetAfter = 16 * 1024;
  service_.script("GET", "/files/cut", cutFile);
  // Cycle 3: an ordinary job.
  const std::string wholeId = service_.queueJob("whole.pdf", sampleDocument());

  HostProcess host(hostExecutable(), {}, environment());
  host.closeInput();
  ASSERT_TRUE(service_.waitForReports(2, 30s)) << host.out();
  endByRejection(host);

  const auto reports = service_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].jobId, cutId);
  const std::string cutError = reportedError(reports[0]);
  EXPECT_EQ(cutError.rfind("Get \"https://localhost:48443/files/cut\": ", 0), 0u) << cutError;
  EXPECT_TRUE(cutError.ends_with(" (while reading body)")) << cutError;
  EXPECT_TRUE(reports[0].body.ends_with(",\"status\":\"failed\"}")) << reports[0].body;
  EXPECT_EQ(reports[1].jobId, wholeId);
  EXPECT_EQ(reports[1].body, R"({"error":"","status":"done"})");
  // Only the whole job reached lp.
  EXPECT_EQ(occurrences(readFile(root_ / "lp.log"), "args:\n"), 1u);
  EXPECT_EQ(readFile(root_ / "printed"), sampleDocument());
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.target.find("lost"), std::string::npos) << r.method << " " << r.target;
  }

  const std::string out = maskLogTimes(host.out());
  const auto notices = linesWith(out, "连接提醒：");
  ASSERT_EQ(notices.size(), 1u) << out;
  EXPECT_EQ(notices[0].rfind("<T> 连接提醒：Post \"https://localhost:48443/api/host/jobs/next\": ", 0),
            0u)
      << notices[0];
  EXPECT_TRUE(notices[0].ends_with(" (while reading body)\n")) << notices[0];
  EXPECT_EQ(linesWith(out, "打印失败："), std::vector<std::string>{"<T> 打印失败：" + cutError + "\n"});
}

TEST_F(JobRoadTest, CertificateExpiredOrForAnotherNameIsRefusedBeforeAnyRequest) {
  const std::string code = service_.newPairingCode();
  storeToken(code);
  service_.stop();
  const TestCertificates& certs = testCertificates();
  const struct {
    std::string certFile;
    std::string notice;
  } cycles[] = {
      {certs.expiredCertFile, "SSL certificate problem: certificate has expired"},
      {certs.otherNameCertFile,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
  };
  const std::string claimURL = "\"https://localhost:48443/api/host/jobs/next\"";

  // One cycle against each refused certificate, then the service's own.
  auto server = std::make_unique<StandIn>(cycles[0].certFile, certs.keyFile, 48443);
  ASSERT_TRUE(server->ok()) << server->error();
  HostProcess host(hostExecutable(), {}, environment());
  host.closeInput();
  for (std::size_t i = 0; i < std::size(cycles); ++i) {
    SCOPED_TRACE(cycles[i].notice);
    ASSERT_TRUE(eventually([&] { return occurrences(host.out(), "连接提醒：") > i; }, 20s))
        << host.out();
    EXPECT_EQ(server->requestCount(), 0u) << "a request, and with it the token, got through";
    // The host pauses four seconds before its next claim: time enough to
    // put the next server in place.
    server.reset();
    if (i + 1 < std::size(cycles)) {
      server = std::make_unique<StandIn>(cycles[i + 1].certFile, certs.keyFile, 48443);
    } else {
      server = std::make_unique<StandIn>(48443);
      server->acceptToken(code);
      server->queueJob("after.pdf", sampleDocument());
    }
    ASSERT_TRUE(server->ok()) << server->error();
  }
  ASSERT_TRUE(server->waitForReports(1, 20s)) << host.out();
  EXPECT_EQ(server->reports()[0].body, R"({"error":"","status":"done"})");
  endByRejection(host, *server);

  const std::string out = maskLogTimes(host.out());
  std::vector<std::string> want;
  for (const auto& c : cycles) want.push_back("<T> 连接提醒：Post " + claimURL + ": " + c.notice + "\n");
  EXPECT_EQ(linesWith(out, "连接提醒："), want) << out;
  EXPECT_NE(out.find("<T> 正在接收并打印：after.pdf（1 份）\n<T> 打印任务已完成。\n"),
            std::string::npos)
      << out;
}

#ifdef __linux__
// A tmpfs of the given size mounted over dir for as long as the object lives.
class TinyTmpfs {
 public:
  TinyTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;
  ~TinyTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};
#endif

TEST_F(JobRoadTest, DiskFullDuringADownloadFailsTheJobAndTheNextPrintsOnceSpaceIsBack) {
#ifndef __linux__
  GTEST_SKIP() << "fills a small tmpfs mounted as TMPDIR, a Linux mount; the disk-full path is "
                  "checked on Linux";
#else
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as TMPDIR needs root";
  const std::string tmp = root_ / "tiny";
  TinyTmpfs tiny(tmp, "256k");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << tmp << ": " << tiny.error();
  // Fill it to the last byte.
  {
    std::ofstream filler(tmp + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  ASSERT_GT(fs::file_size(tmp + "/filler"), 0u);

  const std::string code = service_.newPairingCode();
  storeToken(code);
  const std::string document = documentOf(128 * 1024);
  const std::string fullId = service_.queueJob("full.pdf", document);
  auto env = environment();
  env["TMPDIR"] = tmp;
  HostProcess host(hostExecutable(), {}, env);
  host.closeInput();
  ASSERT_TRUE(service_.waitForReports(1, 20s)) << host.out();
  // Space comes back before the next claim, four seconds later.
  fs::remove(tmp + "/filler");
  const std::string nextId = service_.queueJob("next.pdf", document);
  ASSERT_TRUE(service_.waitForReports(2, 20s)) << host.out();
  service_.revokeAll();
  EXPECT_EQ(host.wait(15s).status, 0);

  const auto reports = service_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].jobId, fullId);
  const std::string error = reportedError(reports[0]);
  EXPECT_TRUE(std::regex_match(error, std::regex("write " + tmp + "/" + std::string(kJobFilePrefix) +
                                                 "[0-9]+\\.pdf: No space left on device")))
      << error;
  EXPECT_TRUE(reports[0].body.ends_with(",\"status\":\"failed\"}")) << reports[0].body;
  EXPECT_EQ(reports[1].jobId, nextId);
  EXPECT_EQ(reports[1].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(occurrences(readFile(root_ / "lp.log"), "args:\n"), 1u);
  EXPECT_TRUE(readFile(root_ / "printed") == document) << "the printed copy differs";
  EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary file was left behind";
  EXPECT_NE(maskLogTimes(host.out()).find("<T> 打印失败：" + error + "\n"), std::string::npos)
      << host.out();
#endif
}

// A print command that hangs while <dir>/hang exists: it removes the marker,
// leaves its process id in <dir>/lp.pid and sleeps. Otherwise it is the
// recording one.
void writeHangingLp(const std::string& binDir, const std::string& dir,
                    const std::string& recordingLp) {
  fs::create_directories(binDir);
  const std::string lp = binDir + "/lp";
  writeFile(lp,
            "#!/bin/sh\n"
            "if [ -e \"" + dir + "/hang\" ]; then\n"
            "  /bin/rm -f \"" + dir + "/hang\"\n"
            "  echo $$ > \"" + dir + "/lp.pid.new\" && /bin/mv \"" + dir + "/lp.pid.new\" \"" +
            dir + "/lp.pid\"\n"
            "  exec /bin/sleep 60\n"
            "fi\n"
            "exec \"" + recordingLp + "\" \"$@\"\n");
  fs::permissions(lp, fs::perms::owner_all);
}

// Ends the hanging print command when the test is over, whatever happened; it
// outlives the host that started it.
class HungLp {
 public:
  explicit HungLp(std::string pidFile) : pidFile_(std::move(pidFile)) {}
  HungLp(const HungLp&) = delete;
  HungLp& operator=(const HungLp&) = delete;
  ~HungLp() {
    std::ifstream in(pidFile_);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    // Only our own sleep, should the number have been reused meanwhile.
    if (fs::path(executableOf(pid)).filename() == "sleep") kill(pid, SIGKILL);
  }

 private:
  std::string pidFile_;
};

TEST_F(JobRoadTest, KilledMidDownloadOrMidPrintingTheHostRestartsCleanlyAndPolls) {
  writeRecordingLp(root_ / "recording", root_ / "printed");
  writeHangingLp(root_ / "bin", root_.path(), root_ / "recording/lp");
  HungLp hung(root_ / "lp.pid");
  const std::string code = service_.newPairingCode();
  storeToken(code);
  const auto env = environment();
  const fs::path tmp = root_ / "tmp";

  // The first host is killed while the file trickles in: 64 KiB in 4 KiB
  // pieces, one every 300 ms.
  QueuedJob slow;
  slow.fileName = "slow.pdf";
  slow.downloadURL = "/files/slow";
  service_.queueJob(slow);
  Answer trickle;
  trickle.body = documentOf(64 * 1024);
  trickle.trickleBytes = 4096;
  trickle.trickleGap = 300ms;
  service_.script("GET", "/files/slow", trickle);
  std::vector<std::string> outputs;
  {
    HostProcess host(hostExecutable(), {}, env);
    host.closeInput();
    const bool midDownload = eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(tmp)) {
            if (e.file_size() > 0 && e.file_size() < 64 * 1024) return true;
          }
          return false;
        },
        20s);
    ASSERT_TRUE(midDownload) << host.out();
    kill(host.pid(), SIGKILL);
    EXPECT_EQ(host.wait(5s).signal, SIGKILL);
    outputs.push_back(host.out());
  }
  // The record names the file the download was going into.
  const std::string record = root_ / "home/Library/Application Support/Tavrel/job-file";
  const std::string slowFile = readFile(record);
  EXPECT_EQ(fs::path(slowFile).parent_path(), tmp) << slowFile;
  EXPECT_GT(fs::file_size(slowFile), 0u);

  // The second is killed while lp runs; its start removed the first one's
  // file.
  writeFile(root_ / "hang", "");
  service_.queueJob("stuck.pdf", sampleDocument());
  {
    HostProcess host(hostExecutable(), {}, env);
    host.closeInput();
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "lp.pid"); }, 20s)) << host.out();
    EXPECT_FALSE(fs::exists(slowFile));
    kill(host.pid(), SIGKILL);
    EXPECT_EQ(host.wait(5s).signal, SIGKILL);
    outputs.push_back(host.out());
  }
  const std::string stuckFile = readFile(record);
  EXPECT_NE(stuckFile, slowFile);
  EXPECT_TRUE(fs::exists(stuckFile)) << stuckFile;

  // The third starts while the second's lp still runs, and prints.
  const std::string afterId = service_.queueJob("after.pdf", sampleDocument());
  HostProcess host(hostExecutable(), {}, env);
  host.closeInput();
  ASSERT_TRUE(service_.waitForReports(1, 20s)) << host.out();
  service_.revokeAll();
  EXPECT_EQ(host.wait(15s).status, 0);
  outputs.push_back(host.out());

  // Neither killed job was reported; the one after them once.
  const auto reports = service_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].jobId, afterId);
  EXPECT_EQ(reports[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(root_ / "printed"), sampleDocument());
  for (const std::string& out : outputs) {
    const std::string masked = maskLogTimes(out);
    EXPECT_EQ(masked.rfind("<T> Tavrel打印主机 1.1.1 已启动\n", 0), 0u) << masked;
    EXPECT_NE(masked.find("<T> 连接成功。现在可以用手机发送打印任务。\n"), std::string::npos)
        << masked;
    EXPECT_EQ(masked.find("已经在运行"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("连接提醒："), std::string::npos) << masked;
  }
  // Nothing is left: each start removed what the host before it left.
  EXPECT_TRUE(namesIn(tmp).empty());
  EXPECT_FALSE(fs::exists(record));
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
                         "ColorModel=Gray " + std::string(kJobFilePrefix) + "[0-9]+\\.pdf\n$")))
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
