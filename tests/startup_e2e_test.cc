// The real TavrelHost from the outside: self-test, single instance,
// installation and the start of pairing, with a throwaway HOME.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "host_process.h"
#include "install.h"
#include "loopback.h"
#include "tempfile.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds the single-instance port as another program would.
class PortHolder {
 public:
  bool held() const { return listener_.ok(); }

 private:
  LoopbackListener listener_{47651, 1};
};

// Runs TavrelHost with the descriptors in closed not open at all, the other
// standard ones writing to outFile, and waits at most 20 s for its end.
// Returns its exit status, -1 when it had to be killed.
// With stdoutFd given, standard output is that descriptor instead.
int runWithClosedDescriptors(const std::vector<int>& closed, const std::string& home,
                             const std::string& outFile, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else if (fd == 1 && stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else if (fd == 0) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, outFile.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
  }
  std::string exe = hostExecutable();
  std::vector<char*> argv{exe.data(), nullptr};
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : hostEnvironment(home, "")) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(rc);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "TavrelHost did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kDialogue =
    "\n只需完成一次配对：\n"
    "1. 在手机Tavrel网页打开“设备管理”\n"
    "2. 点击“添加打印主机”并复制配对码\n"
    "3. 在这里粘贴配对码，然后按回车：";

class StartupTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return home_ / "Library/Application Support/Tavrel"; }
  std::string agentFile() const { return home_ / "Library/LaunchAgents/com.tavrel.host.plist"; }

  // Runs exe with standard input closed at once and waits for its end.
  HostExit runClosedInput(const std::string& exe, const std::vector<std::string>& args,
                          std::map<std::string, std::string> env, std::string* out) {
    HostProcess p(exe, args, env);
    p.closeInput();
    HostExit e = p.wait(20s);
    *out = p.out();
    return e;
  }

  std::string pairingFailedOutput() const {
    return "<T> Tavrel打印主机 1.1.1 已启动\n"
           "<T> 安装位置：" + dataDir() + "\n" + kDialogue +
           "<T> 配对失败：尚未完成配对，请手动打开Tavrel打印主机\n"
           "按回车键关闭窗口。\n";
  }

  TempDir home_;
};

TEST_F(StartupTest, SelfTestTouchesNothingAndIgnoresAHeldPort) {
  for (bool holdPort : {false, true}) {
    std::unique_ptr<PortHolder> holder;
    if (holdPort) holder = std::make_unique<PortHolder>();
    HostProcess p(hostExecutable(), {"--self-test"}, hostEnvironment(home_.path(), ""));
    p.closeInput();
    const HostExit e = p.wait(10s);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(p.out(), "self-test passed\n");
    EXPECT_EQ(p.err(), "");
    EXPECT_TRUE(fs::is_empty(home_.path())) << "self-test created files, port held: " << holdPort;
  }
}

TEST_F(StartupTest, OnlyAnExactFirstArgumentSelectsTheSelfTest) {
  const std::vector<std::vector<std::string>> normalStarts = {
      {}, {"--autostart"}, {"--Self-Test"}, {"--self-test "}, {"x", "--self-test"}};
  for (const auto& args : normalStarts) {
    TempDir home;
    std::string out;
    const HostExit e = runClosedInput(hostExecutable(), args,
                                      hostEnvironment(home.path(), ""), &out);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(out.find("配对失败：尚未完成配对，请手动打开Tavrel打印主机"), std::string::npos)
        << (args.empty() ? "" : args[0]) << "\n" << out;
  }
}

TEST_F(StartupTest, SecondInstanceSaysSoWaitsAndCreatesNothing) {
  PortHolder port;
  ASSERT_TRUE(port.held()) << "port 47651 is taken by something else";
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  const HostExit e = runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(out, "Tavrel打印主机已经在运行，无需重复打开。\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(StartupTest, MissingHomeFailsInstallation) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    auto env = hostEnvironment("unused", "");
    if (home == nullptr) {
      env.erase("HOME");
    } else {
      env["HOME"] = home;
    }
    std::string out;
    const HostExit e = runClosedInput(hostExecutable(), {}, env, &out);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(out, "准备程序失败：$HOME is not defined\n按回车键关闭窗口。\n");
  }
}

TEST_F(StartupTest, FileWhereDataDirectoryBelongsFailsInstallation) {
  fs::create_directories(home_ / "Library/Application Support");
  writeFile(dataDir(), "not a directory");
  std::string out;
  const HostExit e = runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(out.rfind("准备程序失败：", 0), 0u) << out;
  EXPECT_NE(out.find(dataDir()), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home_ / "Library/LaunchAgents"));
}

TEST_F(StartupTest, FreshStartInstallsWritesAgentAndLogsThenPairingFailsOnClosedInput) {
  umask(022);
  std::string out;
  const HostExit e = runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(maskLogTimes(out), pairingFailedOutput());

  const std::string installed = dataDir() + "/TavrelHost";
  EXPECT_EQ(readFile(installed), readFile(hostExecutable()));
  struct stat st;
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(agentFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(agentFile()), launchAgentText(installed, dataDir() + "/tavrel.log"));

  // The log file holds the log lines, not the console messages.
  const std::string logPath = dataDir() + "/tavrel.log";
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(maskLogTimes(readFile(logPath)),
            "<T> Tavrel打印主机 1.1.1 已启动\n"
            "<T> 安装位置：" + dataDir() + "\n"
            "<T> 配对失败：尚未完成配对，请手动打开Tavrel打印主机\n");
}

TEST_F(StartupTest, StartFromTheInstalledProgramOrALinkToItLeavesItAlone) {
  std::string out;
  runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  const std::string installed = dataDir() + "/TavrelHost";
  struct stat before;
  ASSERT_EQ(stat(installed.c_str(), &before), 0);

  const std::string link = home_ / "TavrelHost-link";
  fs::create_symlink(installed, link);
  for (const std::string& exe : {installed, link}) {
    const HostExit e = runClosedInput(exe, {"--autostart"}, hostEnvironment(home_.path(), ""), &out);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(maskLogTimes(out), pairingFailedOutput()) << exe;
    struct stat after;
    ASSERT_EQ(stat(installed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << exe;
    EXPECT_EQ(modificationTime(after).tv_sec, modificationTime(before).tv_sec) << exe;
    EXPECT_EQ(modificationTime(after).tv_nsec, modificationTime(before).tv_nsec) << exe;
    EXPECT_EQ(readFile(installed), readFile(hostExecutable())) << exe;
  }
}

TEST_F(StartupTest, DirectoryAtTheLogPathLeavesTheLogOnTheConsoleOnly) {
  fs::create_directories(dataDir() + "/tavrel.log");
  std::string out;
  const HostExit e = runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(maskLogTimes(out), pairingFailedOutput());
  EXPECT_TRUE(fs::is_empty(dataDir() + "/tavrel.log"));
}

TEST_F(StartupTest, ClosedStandardDescriptorsAreNeverTakenOverByOurOwn) {
  // Standard input closed: reading it fails as on a closed descriptor, not
  // from the single-instance listener that would otherwise sit there.
  const std::string out = home_ / "out";
  EXPECT_EQ(runWithClosedDescriptors({0}, home_.path(), out), 0);
  EXPECT_EQ(maskLogTimes(readFile(out)),
            "<T> Tavrel打印主机 1.1.1 已启动\n"
            "<T> 安装位置：" + dataDir() + "\n" + kDialogue +
            "<T> 配对失败：read /dev/stdin: Bad file descriptor\n"
            "按回车键关闭窗口。\n");

  // Standard input and output closed: the log file must not become standard
  // output. Every write to standard output fails, so no log line reaches the
  // file, and no console message does either.
  TempDir home;
  const std::string err = home / "err";
  EXPECT_EQ(runWithClosedDescriptors({0, 1}, home.path(), err), 0);
  const std::string log = home / "Library/Application Support/Tavrel/tavrel.log";
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(readFile(err), "");
}

TEST_F(StartupTest, AConsoleThatWentAwayNeitherEndsTheHostNorFillsTheLog) {
  // Standard output is a pipe nobody reads any more: every write to it fails
  // (the host must not die of the broken pipe), so no log line reaches the
  // file either.
  int fds[2];
  ASSERT_EQ(pipeCloseOnExec(fds), 0);
  close(fds[0]);
  const std::string err = home_ / "err";
  EXPECT_EQ(runWithClosedDescriptors({}, home_.path(), err, fds[1]), 0);
  close(fds[1]);
  EXPECT_EQ(readFile(dataDir() + "/tavrel.log"), "");
  EXPECT_EQ(readFile(err), "");
}

TEST_F(StartupTest, TheGuardIsHeldWithoutAcceptingUntilTheLastStep) {
  // A failed installation waits for Enter with the port still held.
  fs::create_directories(home_ / "Library/Application Support");
  writeFile(dataDir(), "not a directory");
  HostProcess first(hostExecutable(), {}, hostEnvironment(home_.path(), ""));
  ASSERT_TRUE(first.waitForOutput("按回车键关闭窗口。\n", 10s)) << first.out();

  const int conn = connectLoopback(47651);
  ASSERT_GE(conn, 0) << std::strerror(errno);
  for (int i = 0; i < 50 && unacceptedConnections(first.pid(), 47651) != 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(unacceptedConnections(first.pid(), 47651), 1) << "the connection was accepted";
  close(conn);

  TempDir otherHome;
  std::string out;
  runClosedInput(hostExecutable(), {}, hostEnvironment(otherHome.path(), ""), &out);
  EXPECT_EQ(out, "Tavrel打印主机已经在运行，无需重复打开。\n");

  first.writeInput("\n");
  EXPECT_EQ(first.wait(10s).status, 0);
  EXPECT_EQ(first.out(),
            "准备程序失败：mkdir " + dataDir() + ": Not a directory\n按回车键关闭窗口。\n");
  EXPECT_EQ(unacceptedConnections(first.pid(), 47651), -1);
  PortHolder after;
  EXPECT_TRUE(after.held());
}

TEST_F(StartupTest, TheLogFileIsAppendedTo) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    runClosedInput(hostExecutable(), {}, hostEnvironment(home_.path(), ""), &out);
  }
  const std::string lines =
      "<T> Tavrel打印主机 1.1.1 已启动\n"
      "<T> 安装位置：" + dataDir() + "\n"
      "<T> 配对失败：尚未完成配对，请手动打开Tavrel打印主机\n";
  EXPECT_EQ(maskLogTimes(readFile(dataDir() + "/tavrel.log")), lines + lines);
}

TEST_F(StartupTest, OnlyTheRecordedJobFileIsRemovedOnceThePortIsHeld) {
  TempDir tmp;
  const std::string dir = tmp / "t";
  fs::create_directories(dir);
  const std::string prefix(kJobFilePrefix);
  // The user's own files, named as a job's could be: the host never made
  // them, so no record names them.
  writeFile(dir + "/" + prefix + "2024.pdf", "the user's own document");
  writeFile(dir + "/" + prefix + "3", "");
  writeFile(dir + "/other-12.pdf", "");
  // The file of a job that was killed, and its record.
  const std::string left = dir + "/" + prefix + "12.pdf";
  writeFile(left, "a document from a job that was killed");
  fs::create_directories(dataDir());
  writeFile(dataDir() + "/job-file", left);
  auto listing = [&dir] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto env = hostEnvironment(home_.path(), "");
  env["TMPDIR"] = dir;

  // A second instance must not touch the files of the one that runs.
  const std::vector<std::string> before = listing();
  {
    PortHolder port;
    ASSERT_TRUE(port.held());
    std::string out;
    runClosedInput(hostExecutable(), {}, env, &out);
    EXPECT_EQ(out, "Tavrel打印主机已经在运行，无需重复打开。\n");
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(readFile(dataDir() + "/job-file"), left);

  // The one that holds the port removes the recorded file and its record
  // without a word, and nothing else.
  std::string out;
  const HostExit e = runClosedInput(hostExecutable(), {}, env, &out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(maskLogTimes(out), pairingFailedOutput());
  EXPECT_EQ(listing(), (std::vector<std::string>{"other-12.pdf", prefix + "2024.pdf",
                                                 prefix + "3"}));
  EXPECT_EQ(readFile(dir + "/" + prefix + "2024.pdf"), "the user's own document");
  EXPECT_FALSE(fs::exists(dataDir() + "/job-file"));
}

}  // namespace
}  // namespace tavrel::testing
