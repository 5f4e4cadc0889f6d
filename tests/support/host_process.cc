/*
 * Spawns a child on three pipes, collects its two output streams on a thread each, and inspects
 * what the run left behind. The constructor notes secrets and file state before the spawn,
 * writeInput adds the secrets it sends, and checkRun looks for them all in the outputs. The pump
 * threads share out_ and err_ with the caller under mu_. wait() and the destructor keep one order:
 * reap the child, join the pumps, then check, since the outputs are complete only after the joins.
 */
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "platform.h"
#include "test_platform.h"

namespace tavrel::testing {

std::string hostExecutable() { return TAVREL_HOST_EXE; }

std::string dataDirectory(const std::string& home) {
  return home + "/Library/Application Support/Tavrel";
}

namespace {

std::string lowerASCII(std::string text) {
  // The cast matters: tolower is undefined for negative values other than EOF, and output may hold
  // bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing file reads as empty, which suits files that the child may never create.
std::string contentOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every run of 64 hexadecimal digits in text, in lower case.
void addPairingCodes(const std::string& text, std::vector<std::string>* codes) {
  // Matches do not overlap: a run of 130 digits yields two codes and leaves the last two digits
  // out.
  static const std::regex code("[0-9a-fA-F]{64}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code);
       it != std::sregex_iterator(); ++it) {
    codes->push_back(lowerASCII(it->str()));
  }
}

}  // namespace

HostProcess::HostProcess(const std::string& exe, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  if (auto home = env.find("HOME"); home != env.end() && !home->second.empty()) {
    dataDir_ = dataDirectory(home->second);
    // Read before the spawn, so a token that the child replaces is still searched for afterwards.
    const std::string config = contentOrEmpty(dataDir_ + "/config.json");
    configExisted_ = access((dataDir_ + "/config.json").c_str(), F_OK) == 0;
    addPairingCodes(config, &secrets_);
  }
  if (auto log = env.find("FAKE_LP_LOG"); log != env.end()) lpLog_ = log->second;
  int in[2], out[2], err[2];
  // After a failure here pid_ stays -1, so wait() returns the default HostExit and the destructor
  // neither kills nor checks.
  if (pipeCloseOnExec(in) != 0 || pipeCloseOnExec(out) != 0 || pipeCloseOnExec(err) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Where close-on-exec is set after the call (macOS), a descriptor another
  // thread is making right now could otherwise slip into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const Error closing = closeOtherDescriptorsOnSpawn(&attr, &actions);
  if (closing.failed()) ADD_FAILURE() << closing.text();

  // argv and envp point into these strings, so each string vector is filled before pointers are
  // taken and lives until the spawn is done.
  std::vector<std::string> argStrings{exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: with out[1] or err[1] still open here, the pumps would
  // never read end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    // posix_spawn returns the error number itself, hence rc and not errno.
    ADD_FAILURE() << "posix_spawn " << exe << ": " << strerror(rc);
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  in_ = in[1];
  // Each thread owns its descriptor from here on; pump closes it at the end.
  outThread_ = std::thread([this, fd = out[0]] { pump(fd, &out_); });
  errThread_ = std::thread([this, fd = err[0]] { pump(fd, &err_); });
}

HostProcess::~HostProcess() {
  // The kill comes before the joins, because a running child would keep its pipes open and the
  // pumps reading.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  closeInput();
  // Destroying a joinable std::thread ends the program, so both are joined even if wait() was
  // never called.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (pid_ > 0) checkRun();
}

void HostProcess::checkRun() {
  if (checked_) return;
  checked_ = true;
  std::vector<std::string> secrets = secrets_;
  const std::string configPath = dataDir_ + "/config.json";
  // The run may have stored a new token, so the file is read again. Sorting and unique then keep a
  // secret known from two sources from being reported twice.
  if (!dataDir_.empty()) addPairingCodes(contentOrEmpty(configPath), &secrets);
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());

  std::vector<std::pair<std::string, std::string>> outputs = {
      {"standard output", out()}, {"standard error", err()}};
  if (!dataDir_.empty()) outputs.emplace_back("the log file", contentOrEmpty(dataDir_ + "/tavrel.log"));
  for (const auto& [where, text] : outputs) {
    const std::string lower = lowerASCII(text);
    for (const std::string& secret : secrets) {
      if (lower.find(secret) != std::string::npos) {
        ADD_FAILURE() << "the token " << secret << " leaked to " << where << ":\n" << text;
      }
    }
  }

  struct stat st;
  if (!dataDir_.empty() && !configExisted_ && stat(configPath.c_str(), &st) == 0) {
    // The mask 07777 includes the setuid, setgid and sticky bits, so only exactly 0600 passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << configPath << " was created with mode " << std::oct
                                          << (st.st_mode & 07777);
  }
  if (!lpLog_.empty()) {
    const std::string log = contentOrEmpty(lpLog_);
    // In "\nmode:\n600\n" the group captures "600".
    static const std::regex mode("\nmode:\n([^\n]*)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), mode);
         it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1].str(), "600") << "lp was given a file of mode " << (*it)[1].str();
    }
  }
}

void HostProcess::pump(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken only after read returns, so a silent child does not hold up out() or
    // err().
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
}

void HostProcess::writeInput(std::string_view text) {
  // Noted before the write, so a code counts as secret even if the pipe breaks. Each text is
  // scanned alone: pass a code whole in one call.
  addPairingCodes(std::string(text), &secrets_);
  // The child may have stopped reading; a broken pipe must not end the test.
  signal(SIGPIPE, SIG_IGN);
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Gives the child end of file on its input. Further calls do nothing, and later writeInput calls
// send nothing.
void HostProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

HostExit HostProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so repeated calls return the stored result.
  if (pid_ <= 0 || reaped_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "TavrelHost did not end in time; output so far:\n" << out();
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // Only one of the two fields changes: exit code 3 gives status 3 and signal 0, while SIGKILL
  // gives status -1 and signal 9.
  if (WIFEXITED(status)) exit_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
  // The output is complete once the pumps have seen the pipes close.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  checkRun();
  return exit_;
}

bool HostProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the deadline, so even a zero timeout checks once.
    if (out().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HostProcess::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string HostProcess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::map<std::string, std::string> hostEnvironment(const std::string& home,
                                                   const std::string& caFile) {
  std::map<std::string, std::string> env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", home},
      {"TZ", "UTC"},
  };
  if (!caFile.empty()) {
    env["SSL_CERT_FILE"] = caFile;
    // A directory without certificates, so only the test CA is trusted.
    env["SSL_CERT_DIR"] = home + "/.no-certs";
  }
  return env;
}

std::string maskLogTimes(const std::string& text) {
  // The pattern includes the space after the seconds and the replacement puts it back.
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "<T> ");
}

}  // namespace tavrel::testing
