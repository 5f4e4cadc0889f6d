/*
 * Checks, with GoogleTest, the code that installs a program into its data directory and writes a
 * launch agent that starts it. The text and path functions run mostly over tables of inputs and
 * results, while copyFile, installProgram and prepareMacInstallation work on real files in a
 * TempDir and are judged by content, mode, inode and directory listing. One fixture sets up an old
 * program and its replacement; the other points HOME at a scratch directory and runs the whole
 * sequence, with expectedAgent supplying the agent text to compare. HOME and the umask belong to
 * the whole process, so these tests must not run on parallel threads.
 */
#include "install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_dir.h"

namespace tavrel {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Permission bits of path, or -1 when it cannot be stat'ed.
int modeOf(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so for a link this gives the mode of the file it points to.
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type bits and keeps setuid, setgid and sticky, so a comparison with
  // 0700 also fails if one of those is set.
  return static_cast<int>(st.st_mode & 07777);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows symbolic links, so a link and its target give the same number. It returns 0 on failure,
// which makes two missing paths compare equal. The device is not compared, so the result
// identifies a file only within one file system.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in dir, for checking that nothing was left behind.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives no particular order; sorting makes the list comparable with a literal
  // one.
  std::sort(names.begin(), names.end());
  return names;
}

// The launch agent text up to the program path, between the program path and
// the first log path, between the two log paths, and after the second.
constexpr char kAgentHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>Label</key><string>com.tavrel.host</string>\n"
    "<key>ProgramArguments</key><array><string>";
constexpr char kAgentMiddle[] =
    "</string><string>--autostart</string></array>\n"
    "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n"
    "<key>StandardOutPath</key><string>";
constexpr char kAgentBetweenLogs[] = "</string><key>StandardErrorPath</key><string>";
constexpr char kAgentTail[] =
    "</string>\n"
    "</dict></plist>\n";

// Puts the values in unescaped, so a caller whose paths contain markup characters must pass them
// already escaped. The log path is used twice, for standard output and for standard error.
std::string expectedAgent(const std::string& program, const std::string& log) {
  return kAgentHead + program + kAgentMiddle + log + kAgentBetweenLogs + log + kAgentTail;
}

TEST(LaunchAgentText, ExactBytes) {
  // Spelled out in full without the kAgent constants, so a mistake in those cannot hide here. A
  // change to the agent format has to be made in both places.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>com.tavrel.host</string>\n"
      "<key>ProgramArguments</key><array><string>"
      "/Users/me/Library/Application Support/Tavrel/TavrelHost"
      "</string><string>--autostart</string></array>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n"
      "<key>StandardOutPath</key><string>"
      "/Users/me/Library/Application Support/Tavrel/tavrel.log"
      "</string><key>StandardErrorPath</key><string>"
      "/Users/me/Library/Application Support/Tavrel/tavrel.log"
      "</string>\n"
      "</dict></plist>\n";
  EXPECT_EQ(launchAgentText("/Users/me/Library/Application Support/Tavrel/TavrelHost",
                            "/Users/me/Library/Application Support/Tavrel/tavrel.log"),
            want);
}

TEST(LaunchAgentText, TemplateIs474BytesAndValuesGoInVerbatim) {
  // With "%s" as both values the text holds three of them, one for the program and two for the
  // log. They take 6 of the 474 bytes, leaving 468 bytes of fixed text.
  const std::string withPlaceholders = launchAgentText("%s", "%s");
  EXPECT_EQ(withPlaceholders.size(), 474u);
  EXPECT_EQ(withPlaceholders, expectedAgent("%s", "%s"));
  // Only the values are escaped; "%" and non-ASCII text pass through.
  EXPECT_EQ(launchAgentText("/U/a&b'c/%d<x>\"", "/U/日志%%.log"),
            expectedAgent("/U/a&amp;b&#39;c/%d&lt;x&gt;&#34;", "/U/日志%%.log"));
}

// The replacements contain "&" themselves, so escaping one character after another over the whole
// string could escape its own output. A single pass turns "<" into "&lt;" and never into
// "&amp;lt;". The "\xff" row shows that a byte which is not valid UTF-8 passes through unchanged.
TEST(EscapeXML, OnePassOverFiveCharacters) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/Users/me/Tavrel", "/Users/me/Tavrel"},
      {"a&b", "a&amp;b"},
      {"it's", "it&#39;s"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},  // no special case for existing references
      {"&&''", "&amp;&amp;&#39;&#39;"},
      {"中文 é %s \t\n", "中文 é %s \t\n"},
      {"\xff&", "\xff&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeXML(c.in), c.want) << c.in;
}

TEST(SamePath, LexicalComparisonUnderCaseFolding) {
  // With a null buffer, getcwd allocates the result here, which is why it is copied and then
  // freed.
  char* cwdRaw = ::getcwd(nullptr, 0);
  ASSERT_NE(cwdRaw, nullptr);
  const std::string cwd = cwdRaw;
  ::free(cwdRaw);

  // Relative paths are taken from the working directory before "." , ".." and repeated slashes are
  // resolved, so "./x/../y" equals cwd + "/y" and an empty path equals cwd itself. The row for "x"
  // and "/x" computes its expectation because the two are the same path only when the tests run
  // from the root.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"/Users/me/TavrelHost", "/Users/me/TavrelHost", true},
      {"/Users/me/TavrelHost", "/users/ME/tavrelhost", true},
      {"/Users/Me/x", "/Users/\u212ae/x", false},  // Kelvin sign folds with k, not M
      {"/Users/kim/x", "/Users/\u212aim/x", true},
      // Simple folding only: one character never matches two.
      {"/Users/Stra\u00dfe", "/USERS/STRA\u1e9eE", true},
      {"/Users/Stra\u00dfe", "/Users/Strasse", false},
      {"/\u00c9mile/\u03a3", "/\u00e9MILE/\u03c2", true},
      {"/a/./b/../b/", "/a/b", true},
      {"//a//b", "/a/b", true},
      {"/a/b", "/a/c", false},
      {"/a/b", "/a/b/c", false},
      {"x/y", cwd + "/x/y", true},
      {"./x/../y", cwd + "/y", true},
      {"x", "/x", cwd == "/"},
      {"", cwd, true},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SamePath, DoesNotResolveSymbolicLinks) {
  TempDir dir;
  writeFile(dir / "target", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // Both names lead to the same file, yet the result is false because only the text of the paths
  // is compared. Recognising a link to the running program, as the InstallProgram tests require,
  // therefore needs more than samePath.
  EXPECT_FALSE(samePath(dir / "link", dir / "target"));
}

TEST(ResolveStartPath, Rules) {
  const Error noError;
  // The empty path argument leaves no path in the text, which reads "getwd: No such file or
  // directory".
  const Error getwdError = Error::fromErrno("getwd", "", ENOENT);
  const struct {
    std::string raw;
    // Points to one of the two errors above, which must outlive the table.
    const Error* startDirError;
    std::string wantPath;  // when no error is expected
    std::string wantError;
  } cases[] = {
      {"/opt/Tavrel/TavrelHost", &noError, "/opt/Tavrel/TavrelHost", ""},
      {"/opt/./Tavrel//../TavrelHost", &noError, "/opt/./Tavrel//../TavrelHost", ""},  // uncleaned
      {"/opt/TavrelHost", &getwdError, "/opt/TavrelHost", ""},  // start dir unused
      {"./TavrelHost", &noError, "/W/TavrelHost", ""},
      {"TavrelHost", &noError, "/W/TavrelHost", ""},
      {"bin/TavrelHost", &noError, "/W/bin/TavrelHost", ""},
      {"../TavrelHost", &noError, "/W/../TavrelHost", ""},
      {"./x", &noError, "/W/x", ""},
      {"./", &noError, "/W/./", ""},  // only longer paths lose their "./"
      {".//x", &noError, "/W//x", ""},
      {"./TavrelHost", &getwdError, "", "getwd: No such file or directory"},
      {"", &noError, "", "cannot find executable path"},
      {"", &getwdError, "", "cannot find executable path"},
  };
  for (const auto& c : cases) {
    // The marker shows that a failing call leaves the output alone.
    std::string path = "unchanged";
    const Error e = resolveStartPath(c.raw, "/W", *c.startDirError, &path);
    if (c.wantError.empty()) {
      EXPECT_TRUE(e.ok()) << c.raw << ": " << e.text();
      EXPECT_EQ(path, c.wantPath) << c.raw;
    } else {
      EXPECT_EQ(e.text(), c.wantError) << c.raw;
      EXPECT_EQ(path, "unchanged") << c.raw;
    }
  }
}

// Bytes that cross the copy buffer's size and include NULs.
std::string largeContent() {
  std::string s;
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once. The largest
  // product, 199999 * 7 = 1399993, fits in an int.
  for (int i = 0; i < 200000; ++i) s += static_cast<char>(i * 7 % 256);
  return s;
}

TEST(CopyFile, CopiesAllBytesAndTruncatesTarget) {
  TempDir dir;
  const std::string content = largeContent();
  writeFile(dir / "src", content);
  ASSERT_TRUE(copyFile(dir / "src", dir / "new").ok());
  EXPECT_EQ(readFile(dir / "new"), content);

  // The target still holds 200000 bytes from the first copy, so without truncation the old tail
  // would follow "short".
  writeFile(dir / "short", "short");
  ASSERT_TRUE(copyFile(dir / "short", dir / "new").ok());
  EXPECT_EQ(readFile(dir / "new"), "short");

  writeFile(dir / "empty", "");
  ASSERT_TRUE(copyFile(dir / "empty", dir / "new").ok());
  EXPECT_EQ(readFile(dir / "new"), "");
}

TEST(CopyFile, ReportsTheFailingCallAndPath) {
  TempDir dir;
  writeFile(dir / "src", "data");

  Error e = copyFile(dir / "missing", dir / "target");
  EXPECT_EQ(e.text(), "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_FALSE(exists(dir / "target"));  // the target is not touched before the source opens

  e = copyFile(dir / "src", dir / "no-dir/target");
  EXPECT_EQ(e.text(), "open " + (dir / "no-dir/target") + ": No such file or directory");

  // A directory can be opened for reading, so the failure comes from the read and the message
  // names the source rather than the target.
  e = copyFile(dir.path(), dir / "target");
  EXPECT_EQ(e.text(), "read " + dir.path() + ": Is a directory");
}

// Starts each test with a source holding "new program" and an installed file holding "old program"
// with mode 0644. That mode differs from the 0700 an installation sets, so a test can tell whether
// the mode was touched.
class InstallProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dataDir.c_str(), 0700), 0);
    writeFile(source, "new program");
    writeFile(installed, "old program");
    ASSERT_EQ(::chmod(installed.c_str(), 0644), 0);
  }

  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // installed in turn from dataDir.
  TempDir dir;
  const std::string source = dir / "source";
  const std::string dataDir = dir / "data";
  const std::string installed = dataDir + "/TavrelHost";
};

TEST_F(InstallProgram, ReplacesWithExactMode0700) {
  // The umask is put back before the first assertion, since a failing ASSERT returns from the test
  // and would leave the changed value to later tests.
  const mode_t old = ::umask(077);
  const Error e = installProgram(source, installed);
  ::umask(old);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(readFile(installed), "new program");
  EXPECT_EQ(modeOf(installed), 0700);
  // The program being the only entry shows that no temporary file stayed beside it.
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});
}

TEST_F(InstallProgram, CreatesWhenMissing) {
  ASSERT_EQ(::unlink(installed.c_str()), 0);
  ASSERT_TRUE(installProgram(source, installed).ok());
  EXPECT_EQ(readFile(installed), "new program");
  EXPECT_EQ(modeOf(installed), 0700);
}

TEST_F(InstallProgram, LeavesAHardLinkedProgramAlone) {
  ASSERT_EQ(::unlink(installed.c_str()), 0);
  ASSERT_EQ(::link(source.c_str(), installed.c_str()), 0);
  // Both names share one inode, so this sets the mode seen through installed too. If
  // installProgram still applied its usual 0700, the check below would see it.
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);

  const Error e = installProgram(source, installed);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(readFile(source), "new program");
  EXPECT_EQ(inodeOf(installed), inodeOf(source));  // not replaced
  EXPECT_EQ(modeOf(installed), 0644);               // not touched
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});
}

TEST_F(InstallProgram, LeavesASymlinkToTheRunningProgramAlone) {
  ASSERT_EQ(::unlink(installed.c_str()), 0);
  ASSERT_EQ(::symlink(source.c_str(), installed.c_str()), 0);
  // chmod follows links, so a mode set through installed would show up on source; the last check
  // relies on that.
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);

  // Either way round: the installed path a link to the running program, or
  // the running program started through a link to the installed one.
  ASSERT_TRUE(installProgram(source, installed).ok());
  ASSERT_TRUE(installProgram(installed, source).ok());
  EXPECT_TRUE(isSymlink(installed));
  EXPECT_EQ(readFile(source), "new program");
  EXPECT_EQ(modeOf(source), 0644);
}

TEST_F(InstallProgram, KeepsAnIdenticalCopyAndSetsItsMode) {
  writeFile(installed, "new program");
  ASSERT_EQ(::chmod(installed.c_str(), 0644), 0);
  // A replacement arrives by rename and brings a new inode, so an unchanged number shows that the
  // file was kept and only its mode was set.
  const ino_t before = inodeOf(installed);

  const Error e = installProgram(source, installed);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(inodeOf(installed), before);
  EXPECT_EQ(readFile(installed), "new program");
  EXPECT_EQ(modeOf(installed), 0700);
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});
}

// The same bytes reached through a link belong to another file: the installed
// path gets a plain copy of its own, and the other file is left as it was.
TEST_F(InstallProgram, ReplacesALinkToAnotherCopyOfTheSameBytes) {
  const std::string other = dir / "other";
  writeFile(other, "new program");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  // Each round begins by unlinking installed: first the file from SetUp, then the plain copy left
  // by the symbolic link round.
  for (const bool symbolic : {true, false}) {
    ASSERT_EQ(::unlink(installed.c_str()), 0);
    ASSERT_EQ(symbolic ? ::symlink(other.c_str(), installed.c_str())
                       : ::link(other.c_str(), installed.c_str()),
              0);
    ASSERT_TRUE(installProgram(source, installed).ok()) << "symbolic " << symbolic;
    EXPECT_FALSE(isSymlink(installed)) << "symbolic " << symbolic;
    // inodeOf follows links, so this would fail if installed were still either kind of link to
    // other.
    EXPECT_NE(inodeOf(installed), inodeOf(other)) << "symbolic " << symbolic;
    EXPECT_EQ(readFile(installed), "new program");
    EXPECT_EQ(modeOf(installed), 0700);
    // Setting the mode before breaking the link would have changed this file to 0700.
    EXPECT_EQ(modeOf(other), 0644) << "symbolic " << symbolic;
  }
}

TEST_F(InstallProgram, FailedCopyKeepsTheOldProgramAndNoTemporaryFile) {
  Error e = installProgram(dir / "missing", installed);
  EXPECT_EQ(e.text(), "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(readFile(installed), "old program");
  EXPECT_EQ(modeOf(installed), 0644);
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});

  // A source that fails halfway: it opens, but reading it fails.
  e = installProgram(dir.path(), installed);
  EXPECT_EQ(e.text(), "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(readFile(installed), "old program");
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});
}

TEST_F(InstallProgram, FailedRenameRemovesTheTemporaryFile) {
  // A regular file cannot be renamed over a directory, so the copy succeeds and only the last step
  // fails. The file inside shows that the directory was not cleared to make room.
  ASSERT_EQ(::unlink(installed.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(installed));
  writeFile(installed + "/keep", "x");

  const Error e = installProgram(source, installed);
  ASSERT_TRUE(e.failed());
  // rfind with position 0 tests for a prefix. The rest of the temporary name is generated and
  // cannot be predicted, so only the part up to the dash is compared.
  EXPECT_EQ(e.text().rfind("rename " + dataDir + "/.TavrelHost-", 0), 0u) << e.text();
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"TavrelHost"});
  EXPECT_EQ(readFile(installed + "/keep"), "x");
}

TEST_F(InstallProgram, MissingDataDirectoryNamesTheTemporaryPattern) {
  const Error e = installProgram(source, dir / "gone/TavrelHost");
  EXPECT_EQ(e.text(),
            "mkostemp " + (dir / "gone/.TavrelHost-XXXXXX") + ": No such file or directory");
}

// Runs prepareMacInstallation with HOME in a directory of its own and a umask
// of 022, both restored afterwards.
class PrepareMacInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer from getenv. HOME and the
    // umask are saved before the first ASSERT, since TearDown runs even when SetUp fails and
    // restores whatever is stored here.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    savedUmask_ = ::umask(022);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    running = startedExecutablePath();
    ASSERT_FALSE(running.empty());
  }
  void TearDown() override {
    ::umask(savedUmask_);
    // An empty optional means HOME was not set at all, which differs from set but empty, so it is
    // unset again.
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  TempDir dir;
  // Not const, because one test moves it. The paths below are functions of it and not stored
  // strings, so they follow the new value.
  std::string home = dir / "home";
  // The path from startedExecutablePath; its file is what the installed copy is compared with.
  std::string running;
  std::string dataDir() const { return home + "/Library/Application Support/Tavrel"; }
  std::string installed() const { return dataDir() + "/TavrelHost"; }
  std::string logFile() const { return dataDir() + "/tavrel.log"; }
  std::string agentsDir() const { return home + "/Library/LaunchAgents"; }
  std::string agentFile() const { return agentsDir() + "/com.tavrel.host.plist"; }

 private:
  std::optional<std::string> savedHome_;
  mode_t savedUmask_ = 0;
};

TEST_F(PrepareMacInstallation, FreshHomeGetsDirectoriesProgramAndAgent) {
  Installation out;
  const Error e = prepareMacInstallation(&out);
  ASSERT_TRUE(e.ok()) << e.text();

  EXPECT_EQ(out.dataDir, dataDir());
  EXPECT_EQ(out.configPath, dataDir() + "/config.json");
  EXPECT_EQ(out.logPath, logFile());
  EXPECT_EQ(out.jobRecordPath, dataDir() + "/job-file");

  // The three missing levels and the agents directory are each created with 0700. The umask of 022
  // takes nothing from that, as it clears only group and other write bits.
  for (const std::string& d : {home + "/Library", home + "/Library/Application Support",
                               dataDir(), agentsDir()}) {
    EXPECT_EQ(modeOf(d), 0700) << d;
  }
  EXPECT_EQ(modeOf(home), 0755);  // an existing directory keeps its permission

  EXPECT_EQ(modeOf(installed()), 0700);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables.
  EXPECT_TRUE(readFile(installed()) == readFile(running)) << "installed copy differs";
  EXPECT_EQ(listDir(dataDir()), std::vector<std::string>{"TavrelHost"});

  EXPECT_EQ(readFile(agentFile()), expectedAgent(installed(), logFile()));
  EXPECT_EQ(modeOf(agentFile()), 0600);
  // The log and configuration paths are only reported; preparing the installation creates neither
  // file.
  EXPECT_FALSE(exists(logFile()));
  EXPECT_FALSE(exists(out.configPath));
}

TEST_F(PrepareMacInstallation, ReplacesAnOldProgramAndAgentKeepingTheAgentMode) {
  ASSERT_TRUE(std::filesystem::create_directories(dataDir()));
  ASSERT_TRUE(std::filesystem::create_directories(agentsDir()));
  // 0750 differs from the 0700 given to new directories, so the check below shows that an existing
  // one keeps its mode.
  ASSERT_EQ(::chmod(dataDir().c_str(), 0750), 0);
  writeFile(installed(), "an older program");
  // The old program is not writable. Replacing it by rename needs write permission on the
  // directory only, not on the file.
  ASSERT_EQ(::chmod(installed().c_str(), 0555), 0);
  const std::string agent = expectedAgent(installed(), logFile());
  // Twice the expected text, so a write that did not truncate would leave the second copy behind.
  writeFile(agentFile(), agent + agent);  // longer than what replaces it
  ASSERT_EQ(::chmod(agentFile().c_str(), 0644), 0);

  Installation out;
  const Error e = prepareMacInstallation(&out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(modeOf(dataDir()), 0750);
  EXPECT_TRUE(readFile(installed()) == readFile(running)) << "installed copy differs";
  EXPECT_EQ(modeOf(installed()), 0700);
  EXPECT_EQ(readFile(agentFile()), agent);
  // An existing agent file keeps 0644, where a newly created one gets 0600.
  EXPECT_EQ(modeOf(agentFile()), 0644);
}

TEST_F(PrepareMacInstallation, HomeWithTrailingSlashGivesTheSamePaths) {
  // Only the variable gets the slashes. The home member stays as it was, so the helpers still give
  // the paths without them.
  ASSERT_EQ(::setenv("HOME", (home + "//").c_str(), 1), 0);
  Installation out;
  const Error e = prepareMacInstallation(&out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(out.dataDir, dataDir());
  EXPECT_EQ(out.configPath, dataDir() + "/config.json");
  EXPECT_EQ(out.logPath, logFile());
  EXPECT_EQ(readFile(agentFile()), expectedAgent(installed(), logFile()));
}

TEST_F(PrepareMacInstallation, HomeWithMarkupCharactersIsEscapedInTheAgentOnly) {
  // The expected text below escapes only the last part of the path by hand, so the temporary
  // directory must contain none of the five characters itself.
  ASSERT_EQ(home.find_first_of("&'<>\""), std::string::npos);
  const std::string plainHome = home;
  home = dir / "a&b'c";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);

  Installation out;
  const Error e = prepareMacInstallation(&out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(out.logPath, logFile());  // the paths themselves are not escaped
  const std::string escapedData = dir.path() + "/a&amp;b&#39;c/Library/Application Support/Tavrel";
  EXPECT_EQ(readFile(agentFile()),
            expectedAgent(escapedData + "/TavrelHost", escapedData + "/tavrel.log"));
  // The first home stays empty, which shows that HOME is read when the call is made.
  EXPECT_FALSE(exists(plainHome + "/Library"));
}

TEST_F(PrepareMacInstallation, InstalledPathLinkedToTheRunningProgramIsLeftAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(dataDir()));
  ASSERT_EQ(::symlink(running.c_str(), installed().c_str()), 0);

  Installation out;
  const Error e = prepareMacInstallation(&out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(isSymlink(installed()));
  EXPECT_EQ(listDir(dataDir()), std::vector<std::string>{"TavrelHost"});
  // The agent names the installed path itself, not the file that the link points to.
  EXPECT_EQ(readFile(agentFile()), expectedAgent(installed(), logFile()));
}

TEST_F(PrepareMacInstallation, UnsetOrEmptyHome) {
  // The cast gives both entries the type const char*, which the braced list needs for its element
  // type to be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ASSERT_EQ(::unsetenv("HOME"), 0);
    } else {
      ASSERT_EQ(::setenv("HOME", value, 1), 0);
    }
    // Filled with markers so that the checks can tell fields cleared on failure from fields never
    // written.
    Installation out{"x", "y", "z", "w"};
    const Error e = prepareMacInstallation(&out);
    EXPECT_EQ(e.text(), "$HOME is not defined");
    EXPECT_EQ(out.dataDir, "");
    EXPECT_EQ(out.configPath, "");
    EXPECT_EQ(out.logPath, "");
    EXPECT_EQ(out.jobRecordPath, "");
  }
  // HOME no longer names this directory, but the home member does, so this confirms that nothing
  // was created there.
  EXPECT_FALSE(exists(home + "/Library"));
}

TEST_F(PrepareMacInstallation, FileWhereTheDataDirectoryBelongs) {
  ASSERT_TRUE(std::filesystem::create_directories(home + "/Library/Application Support"));
  writeFile(dataDir(), "not a directory");

  Installation out{"x", "y", "z", "w"};
  const Error e = prepareMacInstallation(&out);
  // mkdir on an existing file would itself fail with EEXIST, "File exists". The expected text is
  // that of ENOTDIR, so the kind of the existing entry has to be looked at.
  EXPECT_EQ(e.text(), "mkdir " + dataDir() + ": Not a directory");
  EXPECT_EQ(out.dataDir, "");
  EXPECT_EQ(out.configPath, "");
  EXPECT_EQ(out.logPath, "");
  EXPECT_EQ(out.jobRecordPath, "");
  // A failure at the data directory ends the sequence before the agents directory is made.
  EXPECT_FALSE(exists(agentsDir()));
}

TEST_F(PrepareMacInstallation, FileWhereAParentOfTheDataDirectoryBelongs) {
  writeFile(home + "/Library", "not a directory");
  Installation out;
  const Error e = prepareMacInstallation(&out);
  // The message names the level that is in the way, not the full data directory that was wanted.
  EXPECT_EQ(e.text(), "mkdir " + home + "/Library: Not a directory");
}

TEST_F(PrepareMacInstallation, FileWhereTheLaunchAgentsDirectoryBelongs) {
  ASSERT_TRUE(std::filesystem::create_directories(home + "/Library"));
  writeFile(agentsDir(), "not a directory");

  Installation out{"x", "y", "z", "w"};
  // The program is installed before the agents directory is made, so this failure leaves an
  // installed program behind while the output is still cleared.
  const Error e = prepareMacInstallation(&out);
  EXPECT_EQ(e.text(), "mkdir " + agentsDir() + ": Not a directory");
  EXPECT_EQ(out.dataDir, "");
  EXPECT_EQ(out.configPath, "");
  EXPECT_EQ(out.logPath, "");
  EXPECT_EQ(out.jobRecordPath, "");
  // The steps before it happened; the agent file was not written.
  EXPECT_EQ(modeOf(installed()), 0700);
  EXPECT_EQ(readFile(agentsDir()), "not a directory");
}

TEST_F(PrepareMacInstallation, DirectoryWhereTheAgentFileBelongs) {
  // Creates a directory at the path of the agent file itself, so its parent is in order and only
  // opening the file for writing fails.
  ASSERT_TRUE(std::filesystem::create_directories(agentFile()));
  Installation out;
  const Error e = prepareMacInstallation(&out);
  EXPECT_EQ(e.text(), "open " + agentFile() + ": Is a directory");
  EXPECT_EQ(out.dataDir, "");
}

}  // namespace
}  // namespace tavrel
