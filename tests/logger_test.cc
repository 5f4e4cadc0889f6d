#include "logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace tavrel {
namespace {

std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

TEST(FormatLogLine, StampsTheMessageAndEndsTheLineOnce) {
  const struct {
    std::string message, want;
  } cases[] = {
      {"连接成功。", "2024/03/05 07:08:09 连接成功。\n"},
      {"准备程序失败：x\n", "2024/03/05 07:08:09 准备程序失败：x\n"},
      {"", "2024/03/05 07:08:09 \n"},
      // A line feed inside, or a second one at the end, cannot start a line.
      {"two\nlines", "2024/03/05 07:08:09 two\\nlines\n"},
      {"ends blank\n\n", "2024/03/05 07:08:09 ends blank\\n\n"},
      {"crlf\r\n", "2024/03/05 07:08:09 crlf\\r\n"},
      // A file name that forges a finished job and drives the terminal.
      {"正在接收并打印：a.pdf\n2026/12/14 00:00:00 打印任务已完成。\x1b]0;title\x1b[2J.pdf（1 份）",
       "2024/03/05 07:08:09 正在接收并打印：a.pdf\\n2026/12/14 00:00:00 打印任务已完成。"
       "\\x1b]0;title\\x1b[2J.pdf（1 份）\n"},
      {"失败：\u0085\x9b", "2024/03/05 07:08:09 失败：\\u0085\\x9b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(fixedTime(), c.message), c.want);

  std::tm late = fixedTime();
  late.tm_year = 1999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 58;
  EXPECT_EQ(formatLogLine(late, "m"), "1999/12/31 23:59:58 m\n");
}

TEST(LoggerClock, ReadsLocalTime) {
  const char* oldTZ = getenv("TZ");
  const std::string saved = oldTZ ? oldTZ : "";
  // Three hours east of UTC, so that UTC passed off as local time shows.
  setenv("TZ", "TST-3", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const std::tm local = Logger::localNow();
  const std::time_t after = std::time(nullptr);
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  bool matched = false;
  for (std::time_t t : {before, after}) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    matched |= local.tm_hour == (utc.tm_hour + 3) % 24 && local.tm_min == utc.tm_min;
  }
  EXPECT_TRUE(matched) << local.tm_hour << ":" << local.tm_min;
  EXPECT_GE(local.tm_year + 1900, 2024);
}

// The console as a file of its own, and the log file.
class LoggerTest : public ::testing::Test {
 protected:
  int openFile(const std::string& name) {
    const int fd =
        open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  std::string content(const std::string& name) { return testing::readFile(dir_ / name); }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  testing::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(LoggerTest, WritesEachLineToConsoleThenFile) {
  Logger logger(openFile("console"), openFile("log"), fixedTime);
  logger.log("Tavrel打印主机 1.1.1 已启动");
  logger.log("already ended\n");
  const std::string want =
      "2024/03/05 07:08:09 Tavrel打印主机 1.1.1 已启动\n2024/03/05 07:08:09 already ended\n";
  EXPECT_EQ(content("console"), want);
  EXPECT_EQ(content("log"), want);
}

TEST_F(LoggerTest, WithoutLogFileWritesConsoleOnly) {
  Logger logger(openFile("console"), -1, fixedTime);
  logger.log("m");
  EXPECT_EQ(content("console"), "2024/03/05 07:08:09 m\n");
}

TEST_F(LoggerTest, FailedConsoleWriteKeepsLineOutOfFile) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);  // every write: ENOSPC
  ASSERT_GE(full, 0);
  fds_.push_back(full);
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);  // every write: EBADF
  ASSERT_GE(readOnly, 0);
  fds_.push_back(readOnly);
  const int log = openFile("log");
  for (int console : {full, readOnly}) {
    Logger logger(console, log, fixedTime);
    logger.log("lost");
  }
  EXPECT_EQ(content("log"), "");
}

TEST_F(LoggerTest, ShortConsoleWriteKeepsLineOutOfFile) {
  int fds[2];
  ASSERT_EQ(testing::pipeCloseOnExec(fds), 0);
  for (int fd : fds) ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  fds_.push_back(fds[0]);
  fds_.push_back(fds[1]);
  // Fill the pipe, then make room for one page: a longer line goes in only
  // in part. A full pipe refuses even a short line.
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  Logger full(fds[1], openFile("log"), fixedTime);
  full.log("refused");
  char page[4096];
  ASSERT_EQ(read(fds[0], page, sizeof page), 4096);
  full.log(std::string(20000, 'y'));
  EXPECT_EQ(content("log"), "");

  // The console did take the start of the long line; drain it, and lines
  // taken whole reach the file again.
  std::string drained;
  ssize_t n;
  while ((n = read(fds[0], page, sizeof page)) > 0) {
    drained.append(page, static_cast<std::size_t>(n));
  }
  EXPECT_NE(drained.find("2024/03/05 07:08:09 yyy"), std::string::npos);
  EXPECT_EQ(drained.find(std::string(20000, 'y')), std::string::npos);
  full.log("whole");
  EXPECT_EQ(content("log"), "2024/03/05 07:08:09 whole\n");
}

TEST_F(LoggerTest, LinesFromSeveralThreadsStayWholeAndInOneOrder) {
  Logger logger(openFile("console"), openFile("log"), fixedTime);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 300; ++i) {
        logger.log("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                   std::string(static_cast<std::size_t>(i % 50), 'p'));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string console = content("console");
  EXPECT_EQ(content("log"), console);
  std::istringstream lines(console);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("2024/03/05 07:08:09 t", 0), 0u) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 1200u);
}

// The log as the launch agent has it: the logger's own descriptor, and
// standard output opened by the launch service on the same file, appending
// (as the last published launchd source does).
TEST(LogRotation, AFullLogMovesAsideInWholeLinesAndEveryWriterGoesOnInTheLiveFile) {
  constexpr uint64_t kLimit = 4096;
  {
    testing::TempDir dir;
    const std::string path = dir / "tavrel.log";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fchmod(file, 0640), 0);
    const int console = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(console, 0);
    {
      Logger logger(console, file, LogRotation{path, kLimit}, fixedTime);
      std::size_t longest = 0;
      for (int i = 0; i < 3000; ++i) {
        const std::string message = "line " + std::to_string(i) + std::string(i % 97, 'x');
        logger.log(message);
        longest = std::max(longest, formatLogLine(fixedTime(), message).size());
        // Console messages written straight to standard output between lines.
        if (i % 7 == 0) {
          ASSERT_TRUE(writeAll(console, "console " + std::to_string(i) + "\n").ok());
        }
      }
      logger.log("last line");
      ASSERT_TRUE(writeAll(console, "last console message\n").ok());

      for (const std::string& name : {path, path + ".1"}) {
        SCOPED_TRACE(name);
        const std::string text = testing::readFile(name);
        EXPECT_LE(text.size(), kLimit + longest);
        EXPECT_GT(text.size(), kLimit / 2);
        ASSERT_TRUE(text.ends_with("\n"));
        std::istringstream lines(text);
        const std::regex whole(R"((2024/03/05 07:08:09 (line [0-9]+x*|last line))|console [0-9]+|)"
                               R"(last console message)");
        for (std::string line; std::getline(lines, line);) {
          ASSERT_TRUE(std::regex_match(line, whole)) << "[" << line << "]";
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
      // Both writers' last words are in the live file, at its end.
      EXPECT_TRUE(testing::readFile(path).ends_with(
          "2024/03/05 07:08:09 last line\n2024/03/05 07:08:09 last line\nlast console message\n"));
    }
    close(console);
    close(file);
  }
}

// A sharer that does not append would write at its old offset, past the
// emptied file's end, and leave zero bytes before its text: it is moved to
// the new end.
TEST(LogRotation, ASharerThatDoesNotAppendGoesOnAtTheNewEnd) {
  testing::TempDir dir;
  const std::string path = dir / "tavrel.log";
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int other = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(writeAll(other, "written at an offset\n").ok());
  ASSERT_TRUE(writeAll(file, "appended\n").ok());
  ASSERT_TRUE(rotateLog(file, path, {other}).ok());
  EXPECT_EQ(testing::readFile(path + ".1"), "written at an offset\nappended\n");
  ASSERT_TRUE(writeAll(other, "after\n").ok());
  EXPECT_EQ(testing::readFile(path), "after\n");
  close(other);
  close(file);
}

// Without a log file, or below the limit, nothing moves.
TEST(LogRotation, NothingMovesBelowTheLimit) {
  testing::TempDir dir;
  const std::string path = dir / "tavrel.log";
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int console = open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  {
    Logger logger(console, file, LogRotation{path, 4096}, fixedTime);
    for (int i = 0; i < 100; ++i) logger.log("0123456789012345678");  // 4000 bytes
  }
  EXPECT_EQ(testing::readFile(path).size(), 4000u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  Logger withoutFile(console, -1, LogRotation{path, 1}, fixedTime);
  withoutFile.log("x");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  close(console);
  close(file);
}

}  // namespace
}  // namespace tavrel
