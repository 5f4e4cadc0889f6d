// Soak: the host's polling loop in-process for 10,000 cycles against the
// stand-in print service on the built-in address, with the four-second pause
// replaced by the next cycle's set-up. The cycles mix what months of running
// meet: mostly "no job" (204), a job every 10th cycle (a small document
// printed through the recording lp), server errors (500), the service away
// (connections refused) and answers that never come in time (time-outs, with
// short limits). Prints what the process holds at 0, 1,000, 5,000 and 10,000
// cycles and exits 1 if anything grew beyond noise after cycle 1,000. The
// stand-in runs in a child process, so that its threads, connections and
// caches are not counted with the host's.
//
//   ip netns exec NS build/bench/tavrel_soak [cycles]
//
// It needs 127.0.0.1:48443 to itself (run it in a network namespace of its
// own) and takes about a minute and a half.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Growth after cycle 1,000 that still counts as noise. The heap figure
// counts the chunks that glibc keeps in its per-thread cache as in use, and
// that cache fills slowly as new connections bring new sizes (some 30 KiB
// over 10,000 cycles here, while the bytes the program holds stay put);
// resident memory moves by the allocator's page-sized steps. A leak of 15
// bytes per cycle would add 135,000 bytes by cycle 10,000.
constexpr long kDescriptorNoise = 2;
constexpr long kHeapNoise = 128 * 1024;
constexpr long kResidentNoise = 1024 * 1024;

enum class Kind { kNoJob, kJob, kServerError, kRefused, kTimeOut };

// What cycle i (from 1) meets.
Kind kindOf(int i) {
  if (i % 100 == 63 || i % 100 == 64) return Kind::kRefused;
  if (i % 100 == 37) return Kind::kTimeOut;
  if (i % 10 == 0) return Kind::kJob;
  if (i % 10 == 5) return Kind::kServerError;
  return Kind::kNoJob;
}

// The letter that asks the stand-in's process to set up for a cycle.
char commandFor(Kind kind) {
  switch (kind) {
    case Kind::kNoJob: return 'n';
    case Kind::kJob: return 'j';
    case Kind::kServerError: return 'e';
    case Kind::kRefused: return 'x';
    case Kind::kTimeOut: return 't';
  }
  return 'n';
}

// The stand-in's side: reads one command letter at a time from commands,
// sets the service up for the next cycle and acknowledges with one byte on
// acks. 'x' stops the service (connections are refused until the next
// command), 'r' rejects the token from then on, and the end of commands ends
// the process.
[[noreturn]] void serveCommands(int commands, int acks, const std::string& code) {
  std::unique_ptr<StandIn> service;
  int jobs = 0;
  for (char c; read(commands, &c, 1) == 1;) {
    if (c == 'x') {
      service.reset();
    } else {
      if (!service) {
        service = std::make_unique<StandIn>(kPort);
        if (!service->ok()) {
          std::fprintf(stderr, "stand-in: %s\n", service->error().c_str());
          _exit(2);
        }
        service->acceptToken(code);
      }
      service->clearScripts();
      // The stand-in's own record of requests would grow otherwise.
      service->clearRequests();
      if (c == 'j') {
        service->queueJob("doc-" + std::to_string(++jobs) + ".pdf", "%PDF-1.4\n% soak\n%%EOF\n");
      } else if (c == 'e') {
        service->script("POST", kClaimPath, Answer::json(500, R"({"error":"overloaded"})"));
      } else if (c == 't') {
        Answer late = Answer::json(204, "");
        late.delay = kLateAnswer;
        service->script("POST", kClaimPath, late);
      } else if (c == 'r') {
        service->revokeAll();
      }
    }
    if (write(acks, "k", 1) != 1) break;
  }
  service.reset();
  _exit(0);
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
  // Forked before this process has a thread of its own.
  int toService[2], fromService[2];
  if (pipe2(toService, O_CLOEXEC) != 0 || pipe2(fromService, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 2;
  }
  const pid_t servicePid = fork();
  if (servicePid < 0) {
    std::perror("fork");
    return 2;
  }
  if (servicePid == 0) {
    close(toService[1]);
    close(fromService[0]);
    serveCommands(toService[0], fromService[1], code);
  }
  close(toService[0]);
  close(fromService[1]);
  // Sends one command and waits until the service is set up.
  auto command = [&](char c) {
    char ack;
    if (write(toService[1], &c, 1) != 1 || read(fromService[0], &ack, 1) != 1) {
      std::fprintf(stderr, "the stand-in's process ended\n");
      std::exit(2);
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
  command(commandFor(kindOf(1)));
  samples.push_back({0, tavrel::testing::currentUsage()});
  h.pause = [&](std::chrono::nanoseconds) {
    ++kinds[static_cast<int>(kindOf(++done))];
    if (done == 1000 || done == cycles / 2 || done == cycles) {
      samples.push_back({done, tavrel::testing::currentUsage()});
    }
    command(done == cycles ? 'r' : commandFor(kindOf(done + 1)));
  };
  h.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(toService[1]);
  int status = 0;
  waitpid(servicePid, &status, 0);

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
  // Notices by cause; any other is shown whole.
  std::size_t errors = 0, refused = 0, timeOuts = 0;
  std::vector<std::string> others;
  std::size_t from = 0;
  for (std::size_t at; (at = log.find("连接提醒：", from)) != std::string::npos;) {
    const std::size_t end = log.find('\n', at);
    const std::string notice = log.substr(at, end - at);
    from = end == std::string::npos ? log.size() : end;
    if (notice.find("服务器返回 500") != std::string::npos) {
      ++errors;
    } else if (notice.find("Couldn't connect to server") != std::string::npos) {
      ++refused;
    } else if (notice.find("Client.Timeout exceeded while awaiting headers") != std::string::npos) {
      ++timeOuts;
    } else {
      others.push_back(notice);
    }
  }
  std::printf("log: %zu notices (%zu server errors, %zu refused, %zu time-outs, %zu other), "
              "%zu jobs printed, %zu jobs failed\n",
              occurrences(log, "连接提醒："), errors, refused, timeOuts, others.size(),
              occurrences(log, "打印任务已完成。"), occurrences(log, "打印失败："));
  for (std::size_t i = 0; i < others.size() && i < 5; ++i) std::printf("  %s\n", others[i].c_str());
  printTable(samples);

  bool failed = false;
  for (std::size_t i = 2; i < samples.size(); ++i) failed = grew(samples[1], samples[i]) || failed;
  close(logFd);
  close(devNull);
  return failed ? 1 : 0;
}
