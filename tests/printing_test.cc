/*
 * Tests how a print job becomes a run of lp, from the argument list and the PATH search to the
 * error text. The helpers lpArguments, waitStatusText and lookPath are called directly with
 * tables. printFile is run for real against a fake lp that the fixture puts on PATH and that logs
 * what it saw; parseLog turns the log into an LpRecord to compare. Environment, working directory,
 * signal state and standard input belong to the running process, so tests that change them put
 * them back.
 */
#include "printing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "temp_dir.h"
#include "scoped_env.h"
#include "tempfile.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using Args = std::vector<std::string>;

// A count below 1 becomes 1 and there is no upper limit; a duplex value other than 0, even -1,
// asks for both sides; the colour must be exactly "mono", so "Mono" and "mono " add no option. The
// path comes last.
TEST(LpArguments, Table) {
  const std::string p = "/tmp/" + std::string(kJobFilePrefix) + "1.pdf";
  const struct {
    int64_t copies;
    int64_t duplex;
    std::string color;
    Args want;
  } cases[] = {
      {0, 0, "", {"-n", "1", p}},
      {-5, 0, "", {"-n", "1", p}},
      {2, 0, "color", {"-n", "2", p}},
      {250, 0, "", {"-n", "250", p}},
      {1, 1, "mono", {"-n", "1", "-o", "sides=two-sided-long-edge", "-o", "ColorModel=Gray", p}},
      {1, 2, "", {"-n", "1", "-o", "sides=two-sided-long-edge", p}},
      {1, -1, "", {"-n", "1", "-o", "sides=two-sided-long-edge", p}},
      {3, 0, "mono", {"-n", "3", "-o", "ColorModel=Gray", p}},
      {1, 0, "Mono", {"-n", "1", p}},
      {1, 0, "MONO", {"-n", "1", p}},
      {1, 0, "mono ", {"-n", "1", p}},
      {1, 0, "gray", {"-n", "1", p}},
      {INT64_MAX, 0, "", {"-n", "9223372036854775807", p}},
      {INT64_MIN, 0, "", {"-n", "1", p}},
  };
  for (const auto& c : cases) {
    printJob job;
    job.Copies = c.copies;
    job.Duplex = c.duplex;
    job.Color = c.color;
    EXPECT_EQ(lpArguments(p, job), c.want)
        << "copies " << c.copies << " duplex " << c.duplex << " color '" << c.color << "'";
  }
}

TEST(LpArguments, PathIsOneArgumentUnchanged) {
  const std::string path = "/tmp/my dir/it's \"quoted\" 报告 -o x.pdf";
  EXPECT_EQ(lpArguments(path, printJob{}), (Args{"-n", "1", path}));
}

TEST(WaitStatusText, ExitAndSignal) {
  // The traditional wait status layout shared by Linux and macOS.
  auto exited = [](int code) { return code << 8; };
  // The exit code sits in the second byte and the signal in the low seven bits, with 0x80 marking
  // a core dump: exited(2) is 0x200, and SIGSEGV (11) with a core is 0x8b.
  auto signaled = [](int sig, bool core) { return sig | (core ? 0x80 : 0); };
  const struct {
    int status;
    std::string want;
  } cases[] = {
      {exited(1), "exit status 1"},
      {exited(2), "exit status 2"},
      {exited(255), "exit status 255"},
      {signaled(SIGKILL, false), "signal: Killed"},
      {signaled(SIGTERM, false), "signal: Terminated"},
      {signaled(SIGABRT, true), "signal: Aborted (core dumped)"},
      {signaled(SIGSEGV, true), "signal: Segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitStatusText(c.status), c.want) << c.status;
}

// Changes the working directory and changes it back when destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// ASSERT_EQ needs a void function and returns from this one alone: when chmod fails the test is
// marked failed, but the caller carries on.
void makeExecutable(const std::string& path, const std::string& content) {
  testing::writeFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Two directories hold a runnable lp; the other three lack one in different ways: nothing there, a
// directory called lp, and a plain file without execute permission.
class LookPathTest : public ::testing::Test {
 protected:
  LookPathTest() {
    for (const char* d : {"a", "b", "empty", "withdir/lp", "noexec"}) {
      fs::create_directories(tmp / d);
    }
    makeExecutable(tmp / "a/lp", "#!/bin/sh\n");
    makeExecutable(tmp / "b/lp", "#!/bin/sh\n");
    testing::writeFile(tmp / "noexec/lp", "#!/bin/sh\n");
    chmod((tmp / "noexec/lp").c_str(), 0644);
  }

  TempDir tmp;
};

TEST_F(LookPathTest, FirstExecutableNonDirectoryWins) {
  const std::string t = tmp.path();
  const struct {
    std::string pathList, want;
  } cases[] = {
      {t + "/a:" + t + "/b", t + "/a/lp"},
      {t + "/b:" + t + "/a", t + "/b/lp"},
      {t + "/empty:" + t + "/b", t + "/b/lp"},
      {t + "/withdir:" + t + "/b", t + "/b/lp"},  // a directory named lp is passed over
      {t + "/noexec:" + t + "/a", t + "/a/lp"},   // so is a file nobody may execute
      {"/nonexistent:" + t + "/a", t + "/a/lp"},
      {t + "//empty/../a/./", t + "/a/lp"},       // joined lexically
  };
  for (const auto& c : cases) {
    std::string found;
    const Error err = lookPath("lp", c.pathList, &found);
    ASSERT_TRUE(err.ok()) << c.pathList << ": " << err.text();
    EXPECT_EQ(found, c.want) << c.pathList;
  }
}

// An empty list has no entries to search, whereas an empty entry beside a colon counts as the
// current directory. The result string must stay untouched, which is why it starts with a marker
// value.
TEST_F(LookPathTest, NotFound) {
  const std::string t = tmp.path();
  for (const std::string& pathList :
       {std::string(), t + "/empty", t + "/empty:" + t + "/withdir:" + t + "/noexec",
        std::string("/nonexistent")}) {
    std::string found = "unchanged";
    const Error err = lookPath("lp", pathList, &found);
    EXPECT_EQ(err.text(), "exec: \"lp\": executable file not found in $PATH") << pathList;
    EXPECT_EQ(found, "unchanged");
  }
}

// The current directory holds an lp, so "." and empty entries hit it and the search ends there
// with an error, even where an absolute entry further on has one that could be run. The relative
// path found is still handed back: "lp" for ".", "../b/lp" for "../b".
TEST_F(LookPathTest, RelativeEntryIsRefusedWithoutSearchingFurther) {
  ScopedCwd cwd(tmp / "a");
  const std::string t = tmp.path();
  const struct {
    std::string pathList, found;
  } cases[] = {
      {".:" + t + "/b", "lp"},
      {":" + t + "/b", "lp"},                   // empty entry first
      {t + "/empty::" + t + "/b", "lp"},        // empty entry in the middle
      {t + "/empty:", "lp"},                    // empty entry last
      {"./:" + t + "/b", "lp"},
      {"../b:" + t + "/a", "../b/lp"},
  };
  for (const auto& c : cases) {
    std::string found;
    const Error err = lookPath("lp", c.pathList, &found);
    EXPECT_EQ(err.text(),
              "exec: \"lp\": cannot run executable found relative to current directory")
        << c.pathList;
    EXPECT_EQ(found, c.found) << c.pathList;
  }

  // A relative entry without lp is simply passed over.
  std::string found;
  ASSERT_TRUE(lookPath("lp", "../empty:" + t + "/b", &found).ok());
  EXPECT_EQ(found, t + "/b/lp");
}

// What the fake print command recorded about one run.
struct LpRecord {
  std::string path, cwd;
  Args args, fds;
  std::string stdinIs, stdinData;
};

// A header line chooses where the lines after it go. Lines before the first known header are
// ignored, and a header not listed here does not end the section before it. An argument equal to a
// header such as "cwd:" would be taken for one, so tests must not pass it. Without the stdin part
// and its end mark there is no result, so a log cut short is not mistaken for a full one.
std::optional<LpRecord> parseLog(const std::string& text) {
  LpRecord rec;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line == "path:" || line == "cwd:" || line == "args:" || line == "fds:" ||
        line == "stdin-is:") {
      section = line;
    } else if (line == "stdin:") {
      // Everything up to the "\nend\n" that closes the record.
      const std::size_t start = static_cast<std::size_t>(in.tellg());
      // tellg stands just behind the "stdin:" line. The end mark is sought from the back, so input
      // that contains the mark itself is kept whole. With empty input a blank line precedes "end":
      // end equals start and the data is "". An end before start means the mark was not written
      // after this line.
      const std::size_t end = text.rfind("\nend\n");
      if (end == std::string::npos || end < start) return std::nullopt;
      rec.stdinData = text.substr(start, end - start);
      return rec;
    } else if (section == "path:") {
      rec.path = line;
    } else if (section == "cwd:") {
      rec.cwd = line;
    } else if (section == "args:") {
      rec.args.push_back(line);
    } else if (section == "fds:") {
      rec.fds.push_back(line);
    } else if (section == "stdin-is:") {
      rec.stdinIs = line;
    }
  }
  return std::nullopt;
}

// Puts the fake print command on PATH as "lp", with its log in the fixture's
// directory and none of its behaviour variables set.
class PrintFileTest : public ::testing::Test {
 protected:
  PrintFileTest() : bin(tmp / "bin"), log(tmp / "lp.log") {
    fs::create_directories(bin);
    fs::create_symlink(std::string(TAVREL_TEST_DIR) + "/fake_lp", bin + "/lp");
    setEnv("PATH", bin.c_str());
    setEnv("FAKE_LP_LOG", log.c_str());
    setEnv("FAKE_LP_SIGNALS", TAVREL_SIGNALS_EXE);  // where there is no /proc
    for (const char* name : {"FAKE_LP_STDOUT", "FAKE_LP_STDERR", "FAKE_LP_STDOUT_AFTER",
                             "FAKE_LP_EXIT", "FAKE_LP_SIGNAL"}) {
      setEnv(name, nullptr);
    }
  }
  // A name may be set several times, and undoing the oldest first would finish with a value set in
  // between. The vector's own destructor promises no such order, hence the loop.
  ~PrintFileTest() override {
    while (!env_.empty()) env_.pop_back();  // newest first
  }

  void setEnv(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // On an incomplete log the failure is noted and an empty record returned, so the caller's
  // comparisons can run on without reading a missing value.
  LpRecord record() {
    const std::optional<LpRecord> rec = parseLog(testing::readFile(log));
    if (!rec) ADD_FAILURE() << "no complete record in " << log;
    return rec.value_or(LpRecord{});
  }

  bool lpRan() const { return fs::exists(log); }

  TempDir tmp;
  const std::string bin, log;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// FileName differs from the path and must not show up among the arguments. The path's directory is
// not created, so success also shows that printFile does not look for the file itself.
TEST_F(PrintFileTest, RunsLpWithTheArgumentsEnvironmentAndDirectory) {
  setEnv("FAKE_LP_STDOUT", "request id is PDF-14 (1 file(s))\n");
  printJob job;
  job.Copies = 2;
  job.Duplex = 1;
  job.Color = "mono";
  job.FileName = "ignored.pdf";
  const std::string path = tmp.path() + "/my dir/it's \"quoted\" 报告.pdf";

  const Error err = printFile(path, job);
  EXPECT_TRUE(err.ok()) << err.text();  // the output of a successful run goes nowhere

  const LpRecord rec = record();
  EXPECT_EQ(rec.args,
            (Args{"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "ColorModel=Gray", path}));
  EXPECT_EQ(rec.path, bin);                          // environment passed on
  EXPECT_EQ(rec.cwd, fs::current_path().string());  // working directory inherited
}

TEST_F(PrintFileTest, ChildGetsNullInputAndNoOtherDescriptor) {
  // Descriptors of ours that are not close-on-exec, as curl's sockets may be.
  const int file = open("/dev/null", O_RDONLY);
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  // Our own standard input holds data: a child reading it would see it.
  const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The 13 bytes fit into the pipe without a reader, and the write end is closed next so that a
  // child that did read would reach end of file instead of hanging.
  ASSERT_EQ(write(p[1], "parent input\n", 13), 13);
  close(p[1]);
  dup2(p[0], 0);
  close(p[0]);

  const Error err = printFile(tmp / "x.pdf", printJob{});

  // Put back before anything is checked, so a failed check cannot leave the process with the pipe
  // as its input.
  dup2(savedStdin, 0);
  close(savedStdin);
  close(file);
  close(sock);

  EXPECT_TRUE(err.ok()) << err.text();
  const LpRecord rec = record();
  EXPECT_EQ(rec.fds, (Args{"0", "1", "2"}));
  EXPECT_EQ(rec.stdinData, "");
  EXPECT_EQ(rec.stdinIs, "/dev/null");
}

// Ignored signals and the blocked mask both outlive exec, unlike handlers, so without a reset lp
// would start deaf to them.
TEST_F(PrintFileTest, LpStartsWithDefaultDispositionsAndNothingBlocked) {
  // What a launcher may hand down (nohup, a blocked mask) and what the host
  // ignores for itself: none of it may reach lp.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  const int ignored[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
  struct sigaction saved[std::size(ignored)];
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t block, savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &block, &savedMask);

  const Error err = printFile(tmp / "x.pdf", printJob{});

  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &saved[i], nullptr);
  EXPECT_TRUE(err.ok()) << err.text();
  const std::string text = testing::readFile(log);
  for (const std::string section : {"sigign", "sigblk"}) {
    std::smatch m;
    // The mask is 16 hexadecimal digits with bit n-1 for signal n: an ignored SIGPIPE (13) would
    // show as 0x1000. m points into text, so text must outlive it.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\n" + section + ":\n([0-9a-f]{16})\n")))
        << text;
    // The standard signals 1 to 31; glibc's posix_spawn leaves its own two
    // internal signals (32, 33) ignored, and glibc in lp takes them back.
    EXPECT_EQ(std::stoull(m[1], nullptr, 16) & 0x7fffffffull, 0u) << section << "\n" << text;
  }
}

// The text is the prefix, the runner's error, a blank and the trimmed output. The blank stays when
// there is no output, hence the trailing blank in "exit status 3 ".
TEST_F(PrintFileTest, FailureCarriesRunnerErrorAndTrimmedOutput) {
  const struct {
    const char* out;
    const char* err;
    const char* outAfter;
    const char* exit;
    const char* signal;
    std::string want;
  } cases[] = {
      {nullptr, "msg\n", nullptr, "1", nullptr, "系统打印失败：exit status 1 msg"},
      {nullptr, nullptr, nullptr, "3", nullptr, "系统打印失败：exit status 3 "},
      {nullptr, "lp: Error - No default destination.\n", nullptr, "255", nullptr,
       "系统打印失败：exit status 255 lp: Error - No default destination."},
      // Both streams share one pipe, so the order is the order written.
      {"out1\n", "err\n", "out2\n", "2", nullptr, "系统打印失败：exit status 2 out1\nerr\nout2"},
      // Unicode white space is trimmed; other bytes pass as they are.
      {"\u3000\t", " \xb4\xf2\xd3\xa1 \xff \r\n\u2028", nullptr, "1", nullptr,
       "系统打印失败：exit status 1 \xb4\xf2\xd3\xa1 \xff"},
      {"partial\n", nullptr, nullptr, nullptr, "KILL", "系统打印失败：signal: Killed partial"},
      {nullptr, nullptr, nullptr, nullptr, "TERM", "系统打印失败：signal: Terminated "},
  };
  for (const auto& c : cases) {
    setEnv("FAKE_LP_STDOUT", c.out);
    setEnv("FAKE_LP_STDERR", c.err);
    setEnv("FAKE_LP_STDOUT_AFTER", c.outAfter);
    setEnv("FAKE_LP_EXIT", c.exit);
    setEnv("FAKE_LP_SIGNAL", c.signal);
    EXPECT_EQ(printFile(tmp / "x.pdf", printJob{}).text(), c.want);
  }
}

TEST_F(PrintFileTest, NotFoundStartsNothing) {
  const std::string empty = tmp / "empty";
  fs::create_directories(empty);
  const std::string want = "系统打印失败：exec: \"lp\": executable file not found in $PATH ";
  // The cast is needed: a bare nullptr has a type of its own, and the list would then have no
  // common element type.
  for (const char* pathEnv : {empty.c_str(), "", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("PATH", pathEnv);
    EXPECT_EQ(printFile(tmp / "x.pdf", printJob{}).text(), want)
        << (pathEnv != nullptr ? pathEnv : "unset");
  }
  EXPECT_FALSE(lpRan());
}

// bin is the current directory here and does hold an lp. Two rows also name bin by its absolute
// path further on, but the relative hit must still end the search.
TEST_F(PrintFileTest, LpInARelativeDirectoryIsNotRun) {
  ScopedCwd cwd(bin);
  const std::string want =
      "系统打印失败：exec: \"lp\": cannot run executable found relative to current directory ";
  for (const std::string& pathEnv : {std::string(".:/usr/bin"), ":" + bin, "/nonexistent::" + bin}) {
    ScopedEnv env("PATH", pathEnv.c_str());
    EXPECT_EQ(printFile(tmp / "x.pdf", printJob{}).text(), want) << pathEnv;
  }
  EXPECT_FALSE(lpRan());
}

// The garbage file may be executed but has no #! line, so exec refuses it with ENOEXEC; there must
// be no second try through a shell. The message names the cleaned path, without the doubled slash
// and the ".".
TEST_F(PrintFileTest, RefusedStartNamesTheFullPath) {
  fs::create_directories(tmp / "garbage");
  makeExecutable(tmp / "garbage/lp", "this is not a program\n");
  {
    // The inner block ends this PATH early, so the check after it finds bin's lp again. There the
    // length 12 is spelled out because the string would otherwise stop at its NUL: 6 bytes, the
    // NUL and 5 more.
    ScopedEnv env("PATH", (tmp.path() + "//garbage/./").c_str());
    EXPECT_EQ(printFile(tmp / "x.pdf", printJob{}).text(),
              "系统打印失败：fork/exec " + tmp.path() + "/garbage/lp: Exec format error ");
  }
  // A path the child would see cut short at its NUL byte is refused too.
  EXPECT_EQ(printFile(std::string("/tmp/a\0b.pdf", 12), printJob{}).text(),
            "系统打印失败：fork/exec " + bin + "/lp: Invalid argument ");
  EXPECT_FALSE(lpRan());
}

}  // namespace
}  // namespace tavrel
