// Soak: the host's polling loop in-process for 10,000 cycles against the
// stand-in print service on the built-in address, with the four-second pause
// replaced by the next cycle's set-up. The cycles mix what months of running
// meet: mostly "no job" (204), a job every 10th cycle (a small document
// printed through the recording lp), server errors (500), the service away
// (connections refused) and answers that never come in time (time-outs, with
// short limits). Prints what the process holds at 0, 1,000, 5,000 and 10,000
// cycles and exits 1 if anything grew beyond noise after cycle 1,000.
//
//   ip netns exec NS build/bench/tavrel_soak [cycles]
//
// It needs 127.0.0.1:48443 to itself (run it in a network namespace of its
// own) and takes about a minute and a half.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "logger.h"
#include "process_usage.h"
#include "scoped_env.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using tavrel::testing::Answer;
using tavrel::testing::ProcessUsage;
using tavrel::testing::StandIn;

constexpr char kClaimPath[] = "/api/host/jobs/next";
constexpr int kPort = 48443;
// Every call of the host may take this long; a time-out cycle's answer comes
// later still.
constexpr auto kTimeLimit = 250ms;
constexpr auto kLateAnswer = 400ms;

// Growth after cycle 1,000 that still counts as noise. Descriptors come and
// go with connections and the stand-in's workers; the heap with the
// allocator's caches; resident memory with pages the allocator keeps. A leak
// of 100 bytes per cycle would add 900,000 bytes by cycle 10,000.
constexpr long kDescriptorNoise = 4;
constexpr long kHeapNoise = 256 * 1024;
constexpr long kResidentNoise = 2 * 1024 * 1024;

enum class Kind { kNoJob, kJob, kServerError, kRefused, kTimeOut };

// What cycle i (from 1) meets.
Kind kindOf(int i) {
  if (i % 100 == 63 || i % 100 == 64) return Kind::kRefused;
  if (i % 100 == 37) return Kind::kTimeOut;
  if (i % 10 == 0) return Kind::kJob;
  if (i % 10 == 5) return Kind::kServerError;
  return Kind::kNoJob;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Sample {
  int cycle;
  ProcessUsage usage;
};

void printTable(const std::vector<Sample>& samples) {
  std::printf("%8s %12s %14s %14s %14s\n", "cycles", "descriptors", "heap in use", "resident",
              "anonymous");
  for (const Sample& s : samples) {
    std::printf("%8d %12zu %14zu %14zu %14zu\n", s.cycle, s.usage.descriptors, s.usage.heapBytes,
                s.usage.residentBytes, s.usage.anonymousBytes);
  }
}

// Whether now grew beyond noise since base; names what grew on stderr.
bool grew(const Sample& base, const Sample& now) {
  bool any = false;
  auto check = [&](const char* what, std::size_t from, std::size_t to, long noise) {
    const long growth = static_cast<long>(to) - static_cast<long>(from);
    if (growth > noise) {
      std::fprintf(stderr, "%s grew by %ld from cycle %d to %d (noise: %ld)\n", what, growth,
                   base.cycle, now.cycle, noise);
      any = true;
    }
  };
  check("descriptors", base.usage.descriptors, now.usage.descriptors, kDescriptorNoise);
  check("heap in use", base.usage.heapBytes, now.usage.heapBytes, kHeapNoise);
  check("resident memory", base.usage.residentBytes, now.usage.residentBytes, kResidentNoise);
  check("anonymous memory", base.usage.anonymousBytes, now.usage.anonymousBytes, kResidentNoise);
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (cycles < 1000) {
    std::fprintf(stderr, "usage: %s [cycles, at least 1000]\n", argv[0]);
    return 2;
  }
  tavrel::testing::TempDir dir;
  const tavrel::testing::TestCertificates& certs = tavrel::testing::testCertificates();
  tavrel::testing::writeRecordingLp(dir / "bin", dir / "printed");
  ::mkdir((dir / "tmp").c_str(), 0700);
  ::mkdir((dir / "no-certs").c_str(), 0700);
  tavrel::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", certs.caFile);
  env.set("SSL_CERT_DIR", dir / "no-certs");
  env.set("PATH", dir / "bin");
  env.set("TMPDIR", dir / "tmp");
  env.set("FAKE_LP_LOG", "/dev/null");
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.unset(v);

  const std::string code(64, 'a');
  std::unique_ptr<StandIn> service;
  auto startService = [&] {
    service = std::make_unique<StandIn>(kPort);
    if (!service->ok()) {
      std::fprintf(stderr, "stand-in: %s\n", service->error().c_str());
      std::exit(2);
    }
    service->acceptToken(code);
  };
  // Sets the service up for what cycle i meets.
  auto prepare = [&](int i) {
    const Kind kind = kindOf(i);
    if (kind == Kind::kRefused) {
      service.reset();
      return;
    }
    if (!service) startService();
    service->clearScripts();
    // The stand-in's own record of requests would grow otherwise.
    service->clearRequests();
    if (kind == Kind::kJob) {
      service->queueJob("doc-" + std::to_string(i) + ".pdf", "%PDF-1.4\n% soak\n%%EOF\n");
    } else if (kind == Kind::kServerError) {
      service->script("POST", kClaimPath, Answer::json(500, R"({"error":"overloaded"})"));
    } else if (kind == Kind::kTimeOut) {
      Answer late = Answer::json(204, "");
      late.delay = kLateAnswer;
      service->script("POST", kClaimPath, late);
    }
  };

  const int logFd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (logFd < 0 || devNull < 0) {
    std::perror("open");
    return 2;
  }
  tavrel::Logger logger(logFd, -1);
  tavrel::HttpClientOptions options;
  options.timeout = kTimeLimit;
  options.connectTimeout = kTimeLimit;
  options.tlsHandshakeTimeout = kTimeLimit;
  tavrel::host h{tavrel::HttpClient(options), code, dir / "config.json", logger};
  h.input = devNull;
  h.output = devNull;

  std::vector<Sample> samples;
  std::vector<int> kinds(5, 0);
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  prepare(1);
  samples.push_back({0, tavrel::testing::currentUsage()});
  h.pause = [&](std::chrono::nanoseconds) {
    ++kinds[static_cast<int>(kindOf(++done))];
    if (done == 1000 || done == cycles / 2 || done == cycles) {
      samples.push_back({done, tavrel::testing::currentUsage()});
    }
    if (done == cycles) {
      if (!service) startService();
      service->clearScripts();
      service->revokeAll();
      return;
    }
    prepare(done + 1);
  };
  h.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  service.reset();

  std::string log;
  {
    char buf[65536];
    const int fd = open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) log.append(buf, n);
    if (fd >= 0) close(fd);
  }
  std::printf("%d cycles in %.1f s: %d without a job, %d jobs, %d server errors, %d refused, "
              "%d time-outs\n",
              done, seconds, kinds[0], kinds[1], kinds[2], kinds[3], kinds[4]);
  std::printf("log: %zu notices, %zu jobs printed, %zu jobs failed\n",
              occurrences(log, "连接提醒："), occurrences(log, "打印任务已完成。"),
              occurrences(log, "打印失败："));
  printTable(samples);

  bool failed = false;
  for (std::size_t i = 2; i < samples.size(); ++i) failed = grew(samples[1], samples[i]) || failed;
  close(logFd);
  close(devNull);
  return failed ? 1 : 0;
}
