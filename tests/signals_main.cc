// tavrel-signals: the signal state a program is started with, for tests, on
// every system (Linux shows it in /proc, macOS has no /proc).
//
//   tavrel-signals ignore N PROGRAM [ARG...]
//       sets signal N to "ignored", then runs PROGRAM in its place, as a
//       launcher that hands down an ignored signal would;
//   tavrel-signals report
//       prints how it was started, as shell assignments:
//         sigign=<hex> sigblk=<hex> stdinis=<text>
//       the masks of the ignored and of the blocked signals (bit N-1 for
//       signal N, 16 hexadecimal digits), and "/dev/null" when standard
//       input is /dev/null, else "other".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int ignoreAndRun(const char* number, char** argv) {
  char* end = nullptr;
  const long sig = std::strtol(number, &end, 10);
  if (*number == '\0' || *end != '\0' || sig <= 0 || sig >= NSIG) {
    std::fprintf(stderr, "tavrel-signals: not a signal number: %s\n", number);
    return 2;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(static_cast<int>(sig), &ignore, nullptr) != 0) {
    std::fprintf(stderr, "tavrel-signals: sigaction %ld: %s\n", sig, std::strerror(errno));
    return 1;
  }
  execv(argv[0], argv);
  std::fprintf(stderr, "tavrel-signals: exec %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

bool isDevNull(int fd) {
  struct stat got, null;
  return fstat(fd, &got) == 0 && stat("/dev/null", &null) == 0 && got.st_dev == null.st_dev &&
         got.st_ino == null.st_ino;
}

int report() {
  unsigned long long ignored = 0, blocked = 0;
  sigset_t mask;
  sigemptyset(&mask);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored |= 1ull << (sig - 1);
    }
    if (sigismember(&mask, sig) == 1) blocked |= 1ull << (sig - 1);
  }
  std::printf("sigign=%016llx sigblk=%016llx stdinis=%s\n", ignored, blocked,
              isDevNull(0) ? "/dev/null" : "other");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "ignore") return ignoreAndRun(argv[2], argv + 3);
  if (argc == 2 && std::string(argv[1]) == "report") return report();
  std::fprintf(stderr,
               "usage: tavrel-signals ignore SIGNAL-NUMBER PROGRAM [ARG...]\n"
               "       tavrel-signals report\n");
  return 2;
}
