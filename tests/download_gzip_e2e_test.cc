// A job's file sent gzip-compressed, through the real TavrelHost: a stream cut
// short (with HTTP framing that is complete) fails the job instead of printing
// what arrived, and a stream of two members prints whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "gzip_bytes.h"
#include "host_process.h"
#include "standin.h"
#include "temp_dir.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DownloadGzipEndToEnd, ACutStreamFailsTheJobAndTwoMembersPrintWhole) {
  StandIn service(48443);
  ASSERT_TRUE(service.ok()) << service.error();
  TempDir root;
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  writeRecordingLp(root / "bin", root / "printed");

  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7) + "\n";
  const std::string gz = gzipBytes(text);
  Answer cut;
  cut.body = gz.substr(0, gz.size() - 20000);
  cut.headers = {{"Content-Encoding", "gzip"}};
  Answer twoMembers;
  twoMembers.body = gz + gzipBytes("the second member\n");
  twoMembers.headers = {{"Content-Encoding", "gzip"}};
  service.script("GET", "/files/cut", cut);
  service.script("GET", "/files/two", twoMembers);
  QueuedJob first;
  first.fileName = "cut.txt";
  first.downloadURL = "/files/cut";
  service.queueJob(first);
  QueuedJob second;
  second.fileName = "two.txt";
  second.downloadURL = "/files/two";
  service.queueJob(second);

  auto env = hostEnvironment(root / "home", testCertificates().caFile);
  env["PATH"] = root / "bin";
  env["TMPDIR"] = root / "tmp";
  env["FAKE_LP_LOG"] = root / "lp.log";
  HostProcess host(hostExecutable(), {}, env);
  host.writeInput(service.newPairingCode() + "\n");
  host.closeInput();

  // After the first report lp has not run; after the second it has, once.
  ASSERT_TRUE(service.waitForReports(1, 30s)) << host.out();
  EXPECT_EQ(service.reports()[0].body,
            "{\"error\":\"Get \\\"https://localhost:48443/files/cut\\\": unexpected EOF "
            "(while reading body)\",\"status\":\"failed\"}");
  EXPECT_FALSE(fs::exists(root / "printed")) << "a cut download went to lp";
  ASSERT_TRUE(service.waitForReports(2, 30s)) << host.out();
  EXPECT_EQ(service.reports()[1].body, R"({"error":"","status":"done"})");
  EXPECT_TRUE(readFile(root / "printed") == text + "the second member\n");

  service.revokeAll();
  EXPECT_EQ(host.wait(15s).status, 0);
  EXPECT_TRUE(fs::is_empty(root / "tmp")) << "a temporary file was left behind";
  const std::string out = maskLogTimes(host.out());
  EXPECT_NE(out.find("<T> 打印失败：Get \"https://localhost:48443/files/cut\": unexpected EOF "
                     "(while reading body)\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tavrel::testing
