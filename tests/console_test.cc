/*
 * Exercises writeAll, LineReader and waitBeforeExit on real descriptors, mostly pipes, so that
 * blocking, end of input and system errors come from the kernel. Pipe owns both ends; closing the
 * writing end is what gives a reader its end of input. On a single thread that close has to come
 * before drain(), which otherwise waits forever. readAll collects a LineReader's results up to the
 * end, for comparison with an expected list.
 */
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "file_io.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace tavrel {
namespace {

// Both ends of a pipe, closed when the test ends.
struct Pipe {
  // -1 marks an end as closed, so an early close followed by the destructor closes each descriptor
  // only once.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (testing::pipeCloseOnExec(fds) != 0) ADD_FAILURE() << "pipe failed";
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  // Writes text and closes the writing end: the reader then meets the end.
  void feedAndClose(const std::string& text) {
    // Nothing reads yet, so the text has to fit in the pipe's buffer or this write blocks. The
    // longest input here is 10006 bytes.
    ASSERT_TRUE(writeAll(w, text).ok());
    closeWrite();
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

struct Read {
  std::string line;
  bool atEnd;
};

std::vector<Read> readAll(LineReader& reader) {
  std::vector<Read> got;
  for (;;) {
    Read r;
    Error err = reader.readLine(&r.line, &r.atEnd);
    EXPECT_TRUE(err.ok()) << err.text();
    // Stored before the check, so the final entry, even an empty or failed one, is part of the
    // result.
    got.push_back(r);
    if (r.atEnd || err.failed()) return got;
  }
}

TEST(WriteAll, DeliversEverythingThroughAFullPipe) {
  Pipe p;
  std::string text;
  // More than a Linux pipe holds by default (64 KiB), so writeAll can't finish until the thread
  // drains. Counting numbers make a lost or repeated piece show up.
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] { got = p.drain(); });
  EXPECT_TRUE(writeAll(p.w, text).ok());
  // Ends drain() in the thread; without it join() would never return.
  p.closeWrite();
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(WriteAll, ReportsTheSystemError) {
  testing::TempDir dir;
  // The descriptor is valid but read-only, which makes write(2) fail with EBADF.
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Error err = writeAll(fd, "x");
  close(fd);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.sysErrno(), EBADF);
  EXPECT_EQ(err.text().rfind("write", 0), 0u) << err.text();
}

TEST(LineReader, SplitsLinesAcrossBufferBoundaries) {
  // Lines keep their "\r\n" or "\n". Text without a final line feed arrives together with atEnd,
  // while "last\n" gives an extra empty entry that carries it. With a buffer of 3, the six bytes
  // of "cdefg\n" must be joined from several fills.
  const struct {
    std::size_t bufferSize;
    std::string input;
    std::vector<Read> want;
  } cases[] = {
      {4096, "", {{"", true}}},
      {4096, "one\ntwo\r\n\nthree", {{"one\n", false}, {"two\r\n", false}, {"\n", false},
                                     {"three", true}}},
      {4096, "last\n", {{"last\n", false}, {"", true}}},
      {3, "ab\ncdefg\nh", {{"ab\n", false}, {"cdefg\n", false}, {"h", true}}},
      {1, "xy\nz", {{"xy\n", false}, {"z", true}}},
      {4096, std::string(10000, 'L') + "\nnext\n",
       {{std::string(10000, 'L') + "\n", false}, {"next\n", false}, {"", true}}},
      {4096, std::string(5000, 'E'), {{std::string(5000, 'E'), true}}},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.feedAndClose(c.input);
    LineReader reader(p.r, c.bufferSize);
    const std::vector<Read> got = readAll(reader);
    ASSERT_EQ(got.size(), c.want.size()) << "input of " << c.input.size() << " bytes";
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.want[i].line) << "line " << i;
      EXPECT_EQ(got[i].atEnd, c.want[i].atEnd) << "line " << i;
    }
  }
}

TEST(LineReader, WhatOneReaderTookAheadIsLostToTheNext) {
  Pipe p;
  ASSERT_TRUE(writeAll(p.w, "first\nsecond\n").ok());
  std::string line;
  bool atEnd;
  {
    // Both lines are already in the pipe, so the first read takes them together and "second" goes
    // away with this reader.
    LineReader first(p.r);
    ASSERT_TRUE(first.readLine(&line, &atEnd).ok());
    EXPECT_EQ(line, "first\n");
  }
  ASSERT_TRUE(writeAll(p.w, "third\n").ok());
  p.closeWrite();
  LineReader second(p.r);
  ASSERT_TRUE(second.readLine(&line, &atEnd).ok());
  EXPECT_EQ(line, "third\n");
  ASSERT_TRUE(second.readLine(&line, &atEnd).ok());
  EXPECT_TRUE(atEnd);
  EXPECT_EQ(line, "");
}

TEST(LineReader, ReportsReadErrors) {
  testing::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  // Both start with the opposite of what is expected, which proves that a failed readLine resets
  // them.
  std::string line = "stale";
  bool atEnd = true;
  Error err = reader.readLine(&line, &atEnd);
  close(fd);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.sysErrno(), EISDIR);
  EXPECT_EQ(err.text(), "read: Is a directory");
  EXPECT_EQ(line, "");
  EXPECT_FALSE(atEnd);
}

extern "C" void ignoreSignal(int) {}

TEST(LineReader, GoesOnAfterAnInterruptedRead) {
  struct sigaction sa {}, old{};
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: read(2) fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  // Taken here because inside the lambda it would name the other thread.
  const pthread_t self = pthread_self();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)writeAll(p.w, "after\n");
  });
  LineReader reader(p.r);
  std::string line;
  bool atEnd;
  Error err = reader.readLine(&line, &atEnd);
  // Joined before the old handler returns, since SIGUSR1's default action would end the process.
  other.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(line, "after\n");
}

TEST(WaitBeforeExit, ReturnsAtOnceWhenInputHasEnded) {
  Pipe in, out;
  in.closeWrite();
  waitBeforeExit(in.r, out.w);
  out.closeWrite();
  EXPECT_EQ(out.drain(), "按回车键关闭窗口。\n");
}

TEST(WaitBeforeExit, ReturnsAfterOneLineWithoutWaitingForTheEnd) {
  Pipe in, out;
  // The writing end stays open: only the line feed can end the wait.
  ASSERT_TRUE(writeAll(in.w, "\nlater\n").ok());
  waitBeforeExit(in.r, out.w);
  out.closeWrite();
  EXPECT_EQ(out.drain(), "按回车键关闭窗口。\n");
  // Its reader took the rest along; nothing of it stays for another reader.
  in.closeWrite();
  EXPECT_EQ(in.drain(), "");
}

TEST(WaitBeforeExit, WaitsForEnterOnANonBlockingInputAndLeavesItsFlags) {
  Pipe in, out;
  const int flags = fcntl(in.r, F_GETFL);
  // An empty pipe now yields EAGAIN instead of blocking, which must not pass for the end of input.
  ASSERT_EQ(fcntl(in.r, F_SETFL, flags | O_NONBLOCK), 0);
  std::atomic<bool> pressed{false};
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Set before the write, so a return caused by the line feed always sees true.
    pressed = true;
    EXPECT_TRUE(writeAll(in.w, "\n").ok());
  });
  waitBeforeExit(in.r, out.w);
  // Sampled before join(), after which it would be true in any case.
  const bool wasPressed = pressed;
  user.join();
  EXPECT_TRUE(wasPressed) << "returned before Enter was pressed";
  EXPECT_EQ(fcntl(in.r, F_GETFL), flags | O_NONBLOCK);
  out.closeWrite();
  EXPECT_EQ(out.drain(), "按回车键关闭窗口。\n");
}

}  // namespace
}  // namespace tavrel
