// The entry point: runs the start-up steps in order and turns their results
// into console output and an exit status.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "build_config.h"
#include "console.h"
#include "file_io.h"
#include "host.h"
#include "install.h"
#include "job_record.h"
#include "logger.h"
#include "pairing.h"
#include "platform.h"
#include "terminal_text.h"
#include "unique_fd.h"
#include "url.h"

namespace {

using namespace tavrel;

int selfTest() {
  const bool passed = isPairingCode(std::string(64, 'a')) &&
                      absoluteURL("/api/test") == std::string(kBaseURL) + "api/test";
  if (!passed) {
    std::fputs("self-test failed\n", stderr);
    return 2;
  }
  (void)writeAll(STDOUT_FILENO, "self-test passed\n");
  return 0;
}

// Holds 127.0.0.1:47651 without ever accepting, so a second print host on
// this machine finds the port taken.
UniqueFd holdSingleInstancePort() {
  UniqueFd fd(closeOnExecSocket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47651);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    fd.reset();
  }
  return fd;
}

// A standard descriptor closed at start would be the next one handed out: the
// listener would become standard input or the log file standard output. Each
// closed one is filled with the null device opened the other way round, so
// reading standard input and writing standard output still fail as they would
// on a closed descriptor.
void reserveClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    // The lowest free descriptor is fd itself, as those below it are open.
    const int got = open("/dev/null", flags);
    if (got >= 0 && got != fd) close(got);
  }
}

int runHost() {
  reserveClosedStandardDescriptors();
  // A console that went away must not end the host: its writes fail instead,
  // and the log goes on in the file.
  signal(SIGPIPE, SIG_IGN);
  // Inherited as ignored, SIGCHLD would have the kernel reap lp by itself,
  // and waiting for its exit status would fail although it printed.
  signal(SIGCHLD, SIG_DFL);
  // Declared first so that it is closed last, after the log file.
  UniqueFd listener = holdSingleInstancePort();
  if (listener.get() < 0) {
    (void)writeAll(STDOUT_FILENO, "Tavrel打印主机已经在运行，无需重复打开。\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  }

  Installation inst;
  if (Error err = prepareMacInstallation(&inst); err.failed()) {
    // The logger does not exist yet, so the escaping is done here.
    (void)writeAll(STDOUT_FILENO, "准备程序失败：" + escapeControls(err.text()) + "\n");
    waitBeforeExit();
    return 0;
  }

  // With the port held no other print host of this user runs, so a job
  // file still recorded is left over from one that was killed: the user's
  // document must not stay there.
  removeRecordedJobFile(inst.jobRecordPath);

  // Silent on failure: the log then goes to standard output alone.
  // Readable too, so that its content can be copied aside when it is full.
  UniqueFd logFile(open(inst.logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  Logger logger(STDOUT_FILENO, logFile.get(), LogRotation{inst.logPath});

  host h{HttpClient(), "", inst.configPath, logger};
  h.jobRecordPath = inst.jobRecordPath;
  logger.log(std::string("Tavrel打印主机 ") + kVersion + " 已启动");
  logger.log("安装位置：" + inst.dataDir);

  if (Error err = h.loadOrAskToken(); err.failed()) {
    logger.log("配对失败：" + err.text());
    waitBeforeExit();
    return 0;
  }
  logger.log("连接成功。现在可以用手机发送打印任务。");
  logger.log("请保持此程序运行；以后开机时会自动启动。");
  h.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--self-test") == 0) return selfTest();
  return runHost();
}
