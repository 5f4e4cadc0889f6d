// The real TavrelHost when the network path of its kept connection dies
// silently (every packet of that one connection dropped, new connections
// fine), when its process is stopped for longer than a kept connection may
// idle, and when a server answers late or never: over HTTP/1.1 (the stand-in
// alone) and HTTP/2 (nginx in front of it). Each test runs in a network
// namespace of its own, where it may drop packets with nftables.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "servers.h"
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

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class DeadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ss >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs nft (Debian package nftables) and ss (iproute2)";
    }
    // The stand-in writes to connections the host has closed.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "nginx");
  }

  // The service on the port the host knows: the stand-in itself (HTTP/1.1),
  // or nginx speaking HTTP/2 in front of it.
  void startService(bool http2) {
    http2_ = http2;
    service_ = std::make_unique<StandIn>(http2 ? 0 : kServicePort);
    ASSERT_TRUE(service_->ok()) << service_->error();
    const std::string dataDir = root_ / "home/Library/Application Support/Tavrel";
    fs::create_directories(dataDir);
    writeRecordingLp(root_ / "bin", root_ / "printed");
    fs::remove(root_ / "lp.log");
    writeFile(dataDir + "/config.json", "{\"token\":\"" + service_->newPairingCode() + "\"}");
    if (!http2) return;
    const auto& certs = testCertificates();
    const std::string location =
        "    location /api/ {\n"
        "      proxy_pass https://standin;\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\";\n"
        "      proxy_set_header Host $host;\n"
        "      proxy_ssl_verify on;\n"
        "      proxy_ssl_trusted_certificate " + certs.caFile + ";\n"
        "      proxy_ssl_name localhost;\n"
        "      proxy_read_timeout 120s;\n"
        "    }\n";
    NginxOptions options;
    options.port = kServicePort;
    options.httpDirectives =
        "upstream standin { server 127.0.0.1:" + std::to_string(service_->port()) + "; keepalive 8; }";
    nginx_ = std::make_unique<Nginx>(root_ / "nginx", certs.certFile, certs.keyFile, location,
                                     options);
    ASSERT_TRUE(nginx_->ready());
  }

  void startHost() {
    auto env = hostEnvironment(root_ / "home", testCertificates().caFile);
    env["PATH"] = std::string(root_ / "bin") + ":/usr/bin:/bin";
    env["TMPDIR"] = root_ / "tmp";
    env["FAKE_LP_LOG"] = root_ / "lp.log";
    host_ = std::make_unique<HostProcess>(hostExecutable(), std::vector<std::string>{}, env);
    host_->closeInput();
  }

  std::size_t claims() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : service_->requests()) n += r.path == kClaimPath;
    return n;
  }

  // Waits until n more claims than now have reached the service.
  bool waitForClaims(std::size_t n, std::chrono::seconds limit) const {
    const std::size_t want = claims() + n;
    for (const Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
      if (claims() >= want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The host's local ports of its established connections to the service.
  std::vector<std::string> keptConnectionPorts() const {
    std::vector<std::string> ports;
    std::istringstream lines(commandOutput("ss -tnH state established '( dport = :" +
                                           std::to_string(kServicePort) + " )'"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string recvQ, sendQ, local;
      if (words >> recvQ >> sendQ >> local) ports.push_back(local.substr(local.rfind(':') + 1));
    }
    return ports;
  }

  // Every packet of the connection with this local port vanishes, both ways.
  void dropConnection(const std::string& port) {
    const std::string nft = "nft add table inet deadpath && "
                            "nft 'add chain inet deadpath out { type filter hook output priority 0; }' && "
                            "nft add rule inet deadpath out tcp sport " + port + " drop && "
                            "nft add rule inet deadpath out tcp dport " + port + " drop";
    ASSERT_EQ(std::system(nft.c_str()), 0) << nft;
  }

  // The nginx connection serial of each claim, in order of the access log.
  std::vector<std::string> claimConnections() const {
    std::vector<std::string> out;
    std::istringstream lines(nginx_->accessLog());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string serial, method, uri;
      if (words >> serial >> method >> uri && uri == kClaimPath) out.push_back(serial);
    }
    return out;
  }

  // Drops the host's kept connection right after a claim, queues a job at
  // that moment and returns the seconds until its report arrived.
  double reportAfterDeadPath(const std::string& fileName) {
    startHost();
    EXPECT_TRUE(waitForClaims(3, 30s)) << host_->out();
    // Shortly before the next claim: what follows is then the time to
    // notice the dead path, the pause and a new claim, with no poll
    // interval on top that depends on when the path died.
    EXPECT_TRUE(waitForClaims(1, 10s));
    std::this_thread::sleep_for(3s);
    const std::vector<std::string> ports = keptConnectionPorts();
    EXPECT_EQ(ports.size(), 1u) << "one kept connection";
    for (const std::string& port : ports) dropConnection(port);
    const Clock::time_point dropped = Clock::now();
    service_->queueJob(fileName, "%PDF-1.4 dead path\n");
    EXPECT_TRUE(service_->waitForReports(1, 120s)) << host_->out();
    const double seconds = secondsSince(dropped);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service_->reports().size(), 1u) << "reported exactly once";
    // The claim on the dead connection never reached the service; its cycle
    // fails once, and the next claim, on a new connection, gets the job.
    EXPECT_EQ(count(host_->out(), kNotice), 1u) << host_->out();
    EXPECT_EQ(count(host_->out(), "no acknowledgement from the server for 10 s"), 1u)
        << "the notice names the cause\n" << host_->out();
    EXPECT_EQ(count(readFile(root_ / "lp.log"), "mode:"), 1u) << "printed once";
    return seconds;
  }

  bool http2_ = false;
  TempDir root_;
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<HostProcess> host_;  // stops before the servers do
};

// The next poll goes out on the dead connection, about 10 s of
// unacknowledged data end it, then the pause and a claim on a new
// connection: well within 20 s of the drop, wherever in the 4 s poll
// interval it falls (946 s over HTTP/2 and 52 s over HTTP/1.1 before).
TEST_F(DeadPathTest, ReportsAJobWithinSecondsOfTheKeptConnectionsPathDying) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    startService(http2);
    const double seconds = reportAfterDeadPath(http2 ? "dead-h2.pdf" : "dead-h1.pdf");
    std::printf("time to report after a dead path, %s: %.1f s\n", http2 ? "HTTP/2" : "HTTP/1.1",
                seconds);
    EXPECT_LT(seconds, 20.0);
    host_.reset();
    nginx_.reset();
    service_.reset();
    ASSERT_EQ(std::system("nft delete table inet deadpath"), 0);
  }
}

// After a claim timed out on an HTTP/2 connection whose server acknowledges
// everything and answers nothing, the next claim goes out on a new one.
TEST_F(DeadPathTest, NeverUsesAConnectionAgainAfterARequestTimedOutOnIt) {
  startService(true);
  Answer never = Answer::plain(204);
  never.delay = 100s;
  service_->script("POST", kClaimPath, never);
  startHost();
  const Clock::time_point end = Clock::now() + 90s;
  while (claimConnections().size() < 3 && Clock::now() < end) std::this_thread::sleep_for(100ms);
  const std::vector<std::string> serials = claimConnections();
  ASSERT_GE(serials.size(), 3u) << host_->out();
  // The access log has the timed-out claim once the host has let go of it.
  EXPECT_EQ(count(host_->out(), kNotice), 1u) << host_->out();
  EXPECT_NE(serials[1], serials[0]) << "the claim after the timed-out one";
  EXPECT_EQ(serials[2], serials[1]) << "the new connection is kept";
}

// A process stopped for longer than a kept connection may idle (as a laptop
// that slept) starts again on a new connection, without waiting out a limit
// on the old one, whose path is gone.
TEST_F(DeadPathTest, ResumesOnANewConnectionAfterBeingStoppedLongerThanTheIdleLimit) {
  startService(true);
  startHost();
  ASSERT_TRUE(waitForClaims(3, 30s)) << host_->out();
  ASSERT_TRUE(waitForClaims(1, 10s));
  // Within the pause, once nginx has logged that claim.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(kill(host_->pid(), SIGSTOP), 0);
  const std::size_t before = claimConnections().size();
  for (const std::string& port : keptConnectionPorts()) dropConnection(port);
  service_->queueJob("after-sleep.pdf", "%PDF-1.4 after sleep\n");
  std::this_thread::sleep_for(35s);
  ASSERT_EQ(kill(host_->pid(), SIGCONT), 0);
  EXPECT_TRUE(service_->waitForReports(1, 60s)) << host_->out();
  EXPECT_EQ(count(host_->out(), kNotice), 0u) << "no cycle failed\n" << host_->out();
  const std::vector<std::string> serials = claimConnections();
  ASSERT_GT(serials.size(), before);
  EXPECT_NE(serials[before], serials[before - 1]);
}

// Ten seconds of unacknowledged data end a connection; an answer that comes
// late on an acknowledged request is still read.
TEST_F(DeadPathTest, ReadsAnAnswerThatComesAfterThirtySeconds) {
  startService(false);
  startHost();
  ASSERT_TRUE(waitForClaims(2, 30s)) << host_->out();
  Answer late = Answer::plain(204);
  late.delay = 30s;
  service_->script("POST", kClaimPath, late);
  ASSERT_TRUE(waitForClaims(1, 10s));
  const std::string connection = service_->requests().back().connection;
  EXPECT_TRUE(waitForClaims(1, 45s)) << "the claim after the late answer";
  EXPECT_EQ(count(host_->out(), kNotice), 0u) << host_->out();
  EXPECT_EQ(service_->requests().back().connection, connection) << "on the same connection";
}

}  // namespace
}  // namespace tavrel::testing
