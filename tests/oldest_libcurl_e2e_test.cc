// The program against the oldest libcurl it supports, macOS 13.0's 7.84.0,
// tried on Linux: TavrelHost runs with tests/curl784/curl784_shim.cc
// preloaded, a libcurl that reports 7.84.0 and refuses, as 7.84.0 would,
// every option, info and multi option that came later. A job is still claimed,
// downloaded, printed and reported "done", with no notice on the console, and
// the program never asks for anything 7.84.0 lacks: it chose its options by
// the library that runs (docs/libcurl.md), not by the header it was built with.
// Preloading is Linux's; on a Mac the library that runs is the system's own.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host_process.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(OldestLibcurl, PrintsAJobAndReportsDoneWithTheLibcurlOfMacOS13) {
  StandIn service(48443);
  ASSERT_TRUE(service.ok()) << service.error();
  TempDir root;
  fs::create_directories(root / "home/Library/Application Support/Tavrel");
  fs::create_directories(root / "tmp");
  writeRecordingLp(root / "bin", root / "printed");
  const std::string code = service.newPairingCode();
  writeFile(root / "home/Library/Application Support/Tavrel/config.json",
            "{\"token\":\"" + code + "\"}");
  const std::string document = "%PDF-1.4\n% printed through a libcurl of 7.84.0\n";
  service.queueJob("oldest libcurl.pdf", document, 1);

  auto env = hostEnvironment(root / "home", testCertificates().caFile);
  env["PATH"] = root / "bin";
  env["TMPDIR"] = root / "tmp";
  env["FAKE_LP_LOG"] = root / "lp.log";
  env["LD_PRELOAD"] = TAVREL_CURL784_SHIM;
  env["TAVREL_CURL784_LOG"] = root / "curl784.log";
  HostProcess host(hostExecutable(), {}, env);
  host.closeInput();

  ASSERT_TRUE(service.waitForReports(1, 30s)) << host.out();
  EXPECT_EQ(service.reports()[0].body, R"({"error":"","status":"done"})");
  EXPECT_EQ(readFile(root / "printed"), document);
  service.revokeAll();
  EXPECT_EQ(host.wait(15s).status, 0);
  EXPECT_EQ(host.out().find("连接提醒"), std::string::npos) << host.out();

  const std::string log = fs::exists(root / "curl784.log") ? readFile(root / "curl784.log") : "";
  EXPECT_NE(log.find("curl_version_info\n"), std::string::npos)
      << "the program never asked the running libcurl for its version (or the interposer "
         "was not loaded)";
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// Below the floor the program does not try its luck option by option: every
// request fails at once, and the notice names both versions.
TEST(OldestLibcurl, AnOlderLibcurlIsNamedInEveryNotice) {
  StandIn service(48443);
  ASSERT_TRUE(service.ok()) << service.error();
  TempDir root;
  fs::create_directories(root / "home/Library/Application Support/Tavrel");
  writeFile(root / "home/Library/Application Support/Tavrel/config.json",
            "{\"token\":\"" + service.newPairingCode() + "\"}");
  auto env = hostEnvironment(root / "home", testCertificates().caFile);
  env["LD_PRELOAD"] = TAVREL_CURL784_SHIM;
  env["TAVREL_CURL784_REPORT"] = "7.79.1";
  HostProcess host(hostExecutable(), {}, env);
  host.closeInput();

  EXPECT_TRUE(host.waitForOutput("连接提醒", 15s)) << host.out();
  EXPECT_NE(host.out().find("连接提醒：Post \"https://localhost:48443/api/host/jobs/next\": "
                            "libcurl 7.79.1 is older than 7.84.0, the oldest this program works "
                            "with\n"),
            std::string::npos)
      << host.out();
  EXPECT_TRUE(service.requests().empty()) << "a request went out";
}

}  // namespace
}  // namespace tavrel::testing

#endif  // __linux__
