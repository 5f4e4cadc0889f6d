// Runs the real TavrelHost executable as a child with a chosen environment,
// standard input through a pipe, and standard output and error collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel::testing {

// The built TavrelHost.
std::string hostExecutable();

struct HostExit {
  int status = -1;  // exit status, or -1 when ended by a signal or still running
  int signal = 0;
};

// After every run (once the child has ended, or been killed) the current test
// fails when the run let a secret out or left a file readable by others:
//   - a pairing code the test wrote to standard input, or the token of the
//     configuration file before or after the run, appears (in any letter
//     case) on standard output, standard error or in the log file;
//   - a configuration file that the run created is not mode 0600;
//   - a file the recording lp was given (FAKE_LP_LOG's "mode:" entries) was
//     not mode 0600.
// The files are found through env's HOME and FAKE_LP_LOG.
class HostProcess {
 public:
  // Starts exe with args (argv[1...]) and exactly env as its environment.
  HostProcess(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  // Kills the child if it still runs, then checks the run as above.
  ~HostProcess();

  void writeInput(std::string_view text);
  void closeInput();

  // Waits until the child has ended, at most timeout; kills it on timeout and
  // fails the current test. Checks the run as above.
  HostExit wait(std::chrono::milliseconds timeout);

  // Waits until standard output contains needle, at most timeout.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout);

  std::string out();
  std::string err();
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string* sink);
  void checkRun();

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
  bool reaped_ = false;
  bool checked_ = false;
  HostExit exit_;

  std::string dataDir_;  // empty without HOME
  std::string lpLog_;    // FAKE_LP_LOG, if any
  bool configExisted_ = false;
  std::vector<std::string> secrets_;  // lower case
};

// The data directory under home, as the host makes it.
std::string dataDirectory(const std::string& home);

// An environment for the child: PATH, HOME and the test CA as trust store,
// nothing inherited from the test process.
std::map<std::string, std::string> hostEnvironment(const std::string& home,
                                                   const std::string& caFile);

// text with each log line's date and time replaced by "<T>", so output can be
// compared byte for byte otherwise.
std::string maskLogTimes(const std::string& text);

}  // namespace tavrel::testing
