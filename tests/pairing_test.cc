/*
 * Checks how a pairing code is recognised, how the configuration holding it is decoded and
 * encoded, and how loadOrAskToken ties these together. That call first tries the configuration
 * file and returns without console output if the token in it is a valid code. Otherwise it prints
 * the opening text, then prompts and reads lines until one is a valid code or the input ends, and
 * stores the accepted code. The dialogue tests share a fixture that provides a pipe as input, an
 * appended file as console and a configuration path in a temporary directory, so input has to be
 * written before the call unless another thread types it.
 */
#include "file_io.h"
#include "pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace tavrel {
namespace {

const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Mixes capital and small digits, so lowering it must give exactly kLower. A token that comes back
// as kUpper was therefore taken over as it stood.
const std::string kUpper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789AbCdEf";
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Expected once per dialogue, before the first prompt, however many codes are rejected afterwards.
const std::string kOpening =
    "\n只需完成一次配对：\n"
    "1. 在手机Tavrel网页打开\u201c设备管理\u201d\n"
    "2. 点击\u201c添加打印主机\u201d并复制配对码\n";
const std::string kPrompt = "3. 在这里粘贴配对码，然后按回车：";
const std::string kRejected = "配对码格式不正确，请重新粘贴。\n";
// This is the text of the returned error, not console output, so the console expectations below
// leave it out.
const std::string kNotPaired = "尚未完成配对，请手动打开Tavrel打印主机";

// The test is on bytes and trims nothing: 64 digits plus a line feed fail. The full-width zero row
// has 64 characters but 32 + 3 + 31 = 66 bytes, and fails too.
TEST(IsPairingCode, WholeTextOf64HexDigits) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {kCode, true},
      {kUpper, true},
      {std::string(64, 'a'), true},
      {std::string(64, 'F'), true},
      {kCode.substr(1), false},
      {kCode + "0", false},
      {kCode + "\n", false},
      {" " + kCode.substr(1), false},
      {kCode.substr(0, 63) + "g", false},
      {kCode.substr(0, 32) + " " + kCode.substr(33), false},
      {std::string(32, '0') + "\xef\xbc\x90" + std::string(31, '0'), false},  // full-width 0
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPairingCode(c.text), c.want) << c.text;
}

// Member names match whatever their case, and only at the top level. With duplicates the last
// string wins, while null leaves the earlier value: "a" then null gives "a", "a" then "b" gives
// "b". A missing token is no error here and gives an empty string, so callers still have to check
// the value with isPairingCode.
TEST(DecodeConfig, ReadsTheTokenByTheMemberRules) {
  const struct {
    std::string document;
    bool ok;
    std::string token;
  } cases[] = {
      {R"({"token":")" + kCode + R"("})", true, kCode},
      {R"({"token":")" + kUpper + R"("})", true, kUpper},
      {R"({"Token":"a"})", true, "a"},
      {R"({"TOKEN":"a"})", true, "a"},
      {"{\"to\u212Aen\":\"a\"}", true, "a"},  // Kelvin sign folds with k
      {R"({"tokens":"a","_token":"b","to_ken":"c"})", true, ""},
      {R"({"a":[1,{"token":"x"}],"token":"t","b":{"token":"y"},"c":null})", true, "t"},
      {R"({"token":"a","token":"b"})", true, "b"},
      {R"({"token":"a","TOKEN":"b"})", true, "b"},
      {R"({"token":"a","token":null})", true, "a"},
      {R"({"token":null,"token":"a"})", true, "a"},
      {R"({"token":null})", true, ""},
      {"{\"token\":\"\\u0041\\/\"}", true, "A/"},
      {R"({"token":" a"})", true, " a"},
      {R"({"token":"a\n"})", true, "a\n"},
      {"{\"token\":\"a\"}\n", true, "a"},
      {" \t\r\n{\"token\":\"a\"} \n\n\t ", true, "a"},
      {"{}", true, ""},
      {"null", true, ""},
      {"\nnull ", true, ""},
      {"", false, ""},
      {" \n", false, ""},
      {"{\"token\":\"a\"}x", false, ""},
      {"{\"token\":\"a\"}{}", false, ""},
      {"{\"token\":\"a\"}\n\x0b", false, ""},  // vertical tab is no JSON white space
      {std::string("{\"token\":\"a\"}\0", 14), false, ""},
      {std::string("{\"token\":\"a\"}\n\0\0garbage", 23), false, ""},
      {std::string("{\"token\":\"a\0\"}", 14), false, ""},
      {"{\"token\":\"a\"}\u00a0", false, ""},
      {"\xEF\xBB\xBF{\"token\":\"a\"}", false, ""},
      {"{\"token\":\"a\"", false, ""},
      {R"({"token":123})", false, ""},
      {R"({"token":true})", false, ""},
      {R"({"token":["a"]})", false, ""},
      {R"({"token":{"token":"a"}})", false, ""},
      {R"({"token":"a","token":1})", false, ""},
      {"[]", false, ""},
      {R"(["token","a"])", false, ""},
      {R"("a")", false, ""},
      {"0", false, ""},
      {"true", false, ""},
  };
  for (const auto& c : cases) {
    // The preset value makes it visible whether a failed decode has written to the output.
    config got{"unchanged"};
    Error err = decodeConfig(c.document, &got);
    EXPECT_EQ(err.ok(), c.ok) << c.document << ": " << err.text();
    if (c.ok && err.ok()) {
      EXPECT_EQ(got.Token, c.token) << c.document;
    }
    if (err.failed()) {
      // A failure must leave the output alone even when a usable token came first:
      // {"token":"a","token":1} has already passed "a" when the number makes it fail.
      EXPECT_EQ(got.Token, "unchanged") << c.document;
      // The error stays on one line even for documents that contain line feeds themselves.
      EXPECT_EQ(err.text().find('\n'), std::string::npos) << err.text();
    }
  }
}

TEST(EncodeConfig, WritesCompactJSON) {
  const std::string stored = encodeConfig(config{kCode});
  EXPECT_EQ(stored, "{\"token\":\"" + kCode + "\"}");
  // 10 bytes for {"token":" plus 64 digits plus 2 for the closing quote and brace make 76, so
  // there is no trailing line feed.
  EXPECT_EQ(stored.size(), 76u);

  const struct {
    std::string token, want;
  } cases[] = {
      {"", R"({"token":""})"},
      {"q\"b\\s/", R"({"token":"q\"b\\s/"})"},
      {"\b\t\n\f\r\x01\x1f", R"({"token":"\b\t\n\f\r\u0001\u001f"})"},
      {"<a>&", R"({"token":"\u003ca\u003e\u0026"})"},
      {"\u2028\u2029é配", "{\"token\":\"\\u2028\\u2029é配\"}"},
      {"a\xff\xe3\x80z", "{\"token\":\"a\uFFFD\uFFFD\uFFFDz\"}"},
  };
  // Tokens that are no pairing codes are encoded as well, since the encoder does not validate.
  // Invalid UTF-8 is replaced byte by byte: ff, e3 and 80 in the last row give three replacement
  // characters.
  for (const auto& c : cases) EXPECT_EQ(encodeConfig(config{c.token}), c.want) << c.token;
}

// The dialogue through real descriptors: input from a pipe, console output
// into a file, the configuration file in a directory of its own.
class LoadOrAskTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed mask makes the mode checks independent of the caller's environment. With 022, a file
    // created with 0666 would show up as 0644, so finding 0600 proves that the mode was asked for.
    oldMask_ = umask(022);
    int fds[2];
    ASSERT_EQ(testing::pipeCloseOnExec(fds), 0);
    inRead_ = fds[0];
    inWrite_ = fds[1];
    // Appending keeps the output of successive calls in one test, so console() returns everything
    // printed so far.
    out_ = open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out_, 0);
  }
  void TearDown() override {
    umask(oldMask_);
    // Runs even if SetUp stopped early, which is why descriptors start at -1 and the pipe ends are
    // tested before closing.
    closeInput();
    if (inRead_ >= 0) close(inRead_);
    close(out_);
  }

  void closeInput() {
    if (inWrite_ >= 0) close(inWrite_);
    // Resetting it lets TearDown call this again without closing a descriptor number that may have
    // been reused since.
    inWrite_ = -1;
  }
  // Types input and then ends it.
  Error run(const std::string& input, bool endInput = true) {
    // Nobody reads yet, so the whole input must fit into the pipe's buffer or this write would
    // block for good. The longest input used here is 5001 bytes.
    EXPECT_TRUE(writeAll(inWrite_, input).ok());
    if (endInput) closeInput();
    return loadOrAskToken(configPath_, inRead_, out_, &token_);
  }
  std::string console() { return testing::readFile(dir_ / "console"); }
  std::string stored() { return testing::readFile(configPath_); }
  mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }

  testing::TempDir dir_;
  const std::string configPath_ = dir_ / "config.json";
  std::string token_;
  int inRead_ = -1, inWrite_ = -1, out_ = -1;
  mode_t oldMask_ = 0;
};

TEST_F(LoadOrAskTokenTest, EndOfInputAtOnceFailsAfterTheOpening) {
  // No rejection is expected, because an end of input without any text is not treated as an
  // entered line.
  Error err = run("");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), kNotPaired);
  EXPECT_EQ(console(), kOpening + kPrompt);
  EXPECT_EQ(token_, "");
  EXPECT_FALSE(exists(configPath_));
}

TEST_F(LoadOrAskTokenTest, StoresAPaddedCapitalisedCodeInLowerCase) {
  // Padding around a pasted code is removed, including the ideographic space U+3000 and the
  // carriage return, and the digits are lowered before they are stored.
  Error err = run("\u3000 \t" + kUpper + " \r\n");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(token_, kLower);
  EXPECT_EQ(stored(), "{\"token\":\"" + kLower + "\"}");
  EXPECT_EQ(stored().size(), 76u);
  EXPECT_EQ(mode(configPath_), 0600u);
  EXPECT_EQ(console(), kOpening + kPrompt);

  // The next start takes it silently.
  std::string again;
  // The input is already at its end, so asking again would fail with kNotPaired. Success can only
  // come from the stored file.
  Error second = loadOrAskToken(configPath_, inRead_, out_, &again);
  EXPECT_TRUE(second.ok()) << second.text();
  EXPECT_EQ(again, kLower);
  EXPECT_EQ(console(), kOpening + kPrompt);
}

TEST_F(LoadOrAskTokenTest, AsksAgainUntilAValidCode) {
  // Three lines are turned down before the good one: a word, a code split by an inner space, and
  // an empty line. That gives three rejections and four prompts, with the opening printed once.
  Error err = run("hello\n" + kCode.substr(0, 32) + " " + kCode.substr(32) + "\n\n" + kCode +
                  "\nnot read by anyone\n");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(token_, kCode);
  EXPECT_EQ(console(), kOpening + kPrompt + kRejected + kPrompt + kRejected + kPrompt +
                           kRejected + kPrompt);
  // The dialogue's reader took the rest along.
  LineReader later(inRead_);
  std::string line;
  bool atEnd;
  ASSERT_TRUE(later.readLine(&line, &atEnd).ok());
  EXPECT_TRUE(atEnd);
  EXPECT_EQ(line, "");
}

TEST_F(LoadOrAskTokenTest, TestsTextAtTheEndOfInputLikeALine) {
  Error err = run(kCode);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(token_, kCode);
  EXPECT_EQ(console(), kOpening + kPrompt);
}

TEST_F(LoadOrAskTokenTest, RejectsAnInvalidCodeAtTheEndOfInput) {
  // The 63 digits are rejected like a complete line. The dialogue then prompts once more, and only
  // that next read finds the end.
  Error err = run(kCode.substr(1));
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), kNotPaired);
  EXPECT_EQ(console(), kOpening + kPrompt + kRejected + kPrompt);
  EXPECT_FALSE(exists(configPath_));
}

TEST_F(LoadOrAskTokenTest, ReadsALineLongerThanTheBufferWhole) {
  // All 5000 characters are hex digits, so only the length is wrong. A single rejection shows that
  // the line was judged as one piece, as every further piece would add a rejection and a prompt.
  Error err = run(std::string(5000, 'a') + "\n");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), kNotPaired);
  EXPECT_EQ(console(), kOpening + kPrompt + kRejected + kPrompt);
}

// A launcher may hand over a non-blocking pipe, and an earlier program may
// leave the terminal non-blocking: the dialogue still waits for the user.
TEST_F(LoadOrAskTokenTest, WaitsForACodeOnANonBlockingInputAndLeavesItsFlags) {
  const int flags = fcntl(inRead_, F_GETFL);
  ASSERT_EQ(fcntl(inRead_, F_SETFL, flags | O_NONBLOCK), 0);
  std::atomic<bool> written{false};
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    written = true;
    EXPECT_TRUE(writeAll(inWrite_, kCode + "\n").ok());
  });
  Error err = loadOrAskToken(configPath_, inRead_, out_, &token_);
  // Has to be sampled before the join, after which the flag would be true in any case.
  const bool wasWritten = written;
  // Joined ahead of the first ASSERT that follows: a failing ASSERT returns from the test, and
  // destroying a thread still joinable ends the process.
  user.join();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(wasWritten) << "returned before the code was typed";
  EXPECT_EQ(token_, kCode);
  EXPECT_EQ(stored(), "{\"token\":\"" + kCode + "\"}");
  EXPECT_EQ(console(), kOpening + kPrompt);
  EXPECT_EQ(fcntl(inRead_, F_GETFL), flags | O_NONBLOCK);
}

TEST_F(LoadOrAskTokenTest, ReturnsAReadErrorUnchanged) {
  // Reading from a directory fails with EISDIR, which gives a read error that is distinct from the
  // end of input. It must not be turned into kNotPaired.
  const int dirFd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  Error err = loadOrAskToken(configPath_, dirFd, out_, &token_);
  close(dirFd);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "read: Is a directory");
  EXPECT_EQ(console(), kOpening + kPrompt);
}

TEST_F(LoadOrAskTokenTest, AcceptsAValidFileSilentlyAndLeavesItAlone) {
  const std::string file = " {\"TOKEN\":\"" + kUpper + "\",\"note\":[1]}\n";
  testing::writeFile(configPath_, file);
  ASSERT_EQ(chmod(configPath_.c_str(), 0640), 0);
  Error err = run("unread\n", /*endInput=*/false);
  ASSERT_TRUE(err.ok()) << err.text();
  // A token from the file keeps its capitals; only a pasted code is lowered.
  EXPECT_EQ(token_, kUpper);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(stored(), file);
  EXPECT_EQ(mode(configPath_), 0640u);
  // Standard input was not touched.
  closeInput();
  char buf[16];
  // "unread\n" is 7 bytes, all still in the pipe. The write end was closed first so that a drained
  // pipe would return 0 here instead of blocking.
  EXPECT_EQ(read(inRead_, buf, sizeof buf), 7);
}

TEST_F(LoadOrAskTokenTest, UnusableFilesLeadToTheDialogue) {
  const std::string quoted = "\"" + kCode + "\"";
  const struct {
    std::string file;
    bool accepted;
  } cases[] = {
      {"{\"token\":" + quoted + "}", true},
      {"{\"Token\":" + quoted + ",\"extra\":{\"token\":1}}", true},
      {"{\"token\":" + quoted + ",\"token\":null}", true},
      {"\n{\"token\":" + quoted + "}\n \n", true},
      {"{\"token\":" + quoted + ",\"token\":\"" + kCode.substr(1) + "\"}", false},
      {"{\"token\":" + quoted + "}x", false},
      {"{\"token\":" + quoted + "}" + std::string(4, '\0'), false},  // zero-filled tail
      {"", false},
      {"{}", false},
      {"null", false},
      {"{\"token\":\"" + kCode.substr(1) + "\"}", false},
      {"{\"token\":\"" + kCode + "0\"}", false},
      {"{\"token\":\" " + kCode + "\"}", false},
      {"{\"token\":\"" + kCode + "\\n\"}", false},
      {"{\"token\":\"" + kCode.substr(0, 10) + " " + kCode.substr(11) + "\"}", false},
      {"{\"token\":1234}", false},
      {"[" + quoted + "]", false},
  };
  for (const auto& c : cases) {
    testing::writeFile(configPath_, c.file);
    std::string token;
    // Input that ends at once turns every fall into the dialogue into kNotPaired, which tells
    // rejected files from accepted ones. Padding is not trimmed in a file: a space before the code
    // is rejected, unlike in pasted text.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    Error err = loadOrAskToken(configPath_, in, out_, &token);
    close(in);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << c.file << ": " << err.text();
      EXPECT_EQ(token, kCode) << c.file;
    } else {
      EXPECT_EQ(err.text(), kNotPaired) << c.file;
      // A token that was decoded but is no valid code must not reach the caller.
      EXPECT_EQ(token, "") << c.file;
    }
    EXPECT_EQ(stored(), c.file) << "the file is never rewritten without a pasted code";
  }
}

TEST_F(LoadOrAskTokenTest, UnwritableFileFailsAfterTheCodeWasTaken) {
  // A directory at the configuration path can be neither read as a configuration nor opened for
  // writing, so the dialogue runs and the failure comes only when storing.
  ASSERT_EQ(mkdir(configPath_.c_str(), 0700), 0);
  Error err = run(kUpper + "\n");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "open " + configPath_ + ": Is a directory");
  EXPECT_EQ(err.sysErrno(), EISDIR);
  EXPECT_EQ(console(), kOpening + kPrompt);
  // The code is handed out although storing it failed, so a caller must look at the error and not
  // at the token.
  EXPECT_EQ(token_, kLower);
}

TEST_F(LoadOrAskTokenTest, RewritingAnExistingFileKeepsItsMode) {
  // The old content is 200 + 15 = 215 bytes, longer than the 76 written over it, so a file that
  // was not cut would keep a tail and fail the comparison.
  testing::writeFile(configPath_, std::string(200, ' ') + "{\"token\":\"old\"}");
  ASSERT_EQ(chmod(configPath_.c_str(), 0644), 0);
  Error err = run(kCode + "\n");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(stored(), "{\"token\":\"" + kCode + "\"}");
  EXPECT_EQ(mode(configPath_), 0644u);
}

TEST_F(LoadOrAskTokenTest, MissingDirectoryFailsWithTheFileSystemsError) {
  // The parent directory is not created on the way. The code has been accepted by then, so the
  // token is set here as well.
  const std::string path = dir_ / "absent/config.json";
  ASSERT_TRUE(writeAll(inWrite_, kCode + "\n").ok());
  closeInput();
  Error err = loadOrAskToken(path, inRead_, out_, &token_);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(token_, kCode);
}

}  // namespace
}  // namespace tavrel
