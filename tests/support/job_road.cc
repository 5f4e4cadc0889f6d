/*
 * Lays out a directory tree and an environment that points the child into it; every path is
 * derived from root_, so files stored before a start are the ones the child finds.
 */
#include "job_road.h"

#include <filesystem>

#include "host_process.h"
#include "test_ca.h"

namespace tavrel::testing {

namespace fs = std::filesystem;

std::string sampleDocument() { return readFile(std::string(TAVREL_TEST_DIR) + "/data/sample.pdf"); }

void JobRoadFixture::SetUp() {
  // A fatal failure here also keeps the test body from running.
  ASSERT_TRUE(service_.ok()) << service_.error();
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  writeRecordingLp(root_ / "bin", root_ / "printed");
}

std::map<std::string, std::string> JobRoadFixture::environment() const {
  auto env = hostEnvironment(root_ / "home", testCertificates().caFile);
  // Replaces the usual PATH instead of extending it, so a lookup cannot reach the system's lp.
  env["PATH"] = root_ / "bin";
  env["TMPDIR"] = root_ / "tmp";
  env["FAKE_LP_LOG"] = root_ / "lp.log";
  return env;
}

std::string JobRoadFixture::configPath() const { return dataDirectory(root_ / "home") + "/config.json"; }

void JobRoadFixture::storeToken(const std::string& code) {
  fs::create_directories(dataDirectory(root_ / "home"));
  writeFile(configPath(), "{\"token\":\"" + code + "\"}");
}

std::string JobRoadFixture::log() const { return readFile(dataDirectory(root_ / "home") + "/tavrel.log"); }

}  // namespace tavrel::testing
