#include "tempfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

#include "temp_dir.h"
#include "scoped_env.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(FileExtension, FromTheLastDotUnlessASlashComesFirst) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"report.pdf", ".pdf"},
      {"archive.tar.gz", ".gz"},
      {"Photo.JPEG", ".JPEG"},
      {"README", ""},
      {"", ""},
      {"old.files/notes", ""},
      {"dir/notes.txt", ".txt"},
      {"name.", "."},
      {".pdf", ".pdf"},
      {"a.abcdefghijk", ".abcdefghijk"},   // 12 bytes
      {"a.abcdefghijkl", ""},              // 13 bytes
      {"文件.文档", ".文档"},              // 7 bytes
      {"文件.文档资料", ""},               // 13 bytes
      {"scan.p\\df", ".p\\df"},            // backslash is an ordinary byte
      {"dir\\file.doc", ".doc"},
      {"a*b.x*y", ".x*y"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.name), c.want) << c.name;
}

// A random source that hands out the given numbers in turn and counts calls.
struct Numbers {
  std::vector<uint32_t> values;
  int calls = 0;
  RandomSource source() {
    return [this] { return values[std::min<std::size_t>(calls++, values.size() - 1)]; };
  }
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CreateTempTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(CreateTempTest, NameIsPatternWithDigitsForTheStar) {
  std::string path;
  ASSERT_TRUE(createTemp(tmp.path(), "scan-*.pdf", &path).ok());
  const std::string name = fs::path(path).filename();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(scan-(0|[1-9][0-9]{0,9})\.pdf)")))
      << name;
  EXPECT_LE(std::stoull(m[1]), 0xFFFFFFFFull);
  EXPECT_EQ(path, tmp / name);
  EXPECT_EQ(fs::file_size(path), 0u);

  // A second file gets a name of its own.
  std::string second;
  ASSERT_TRUE(createTemp(tmp.path(), "scan-*.pdf", &second).ok());
  EXPECT_NE(second, path);
}

TEST_F(CreateTempTest, NamesFromInjectedNumbers) {
  const struct {
    std::string pattern;
    uint32_t number;
    std::string want;
  } cases[] = {
      {"scan-*.pdf", 42, "scan-42.pdf"},
      {"scan-*", 0, "scan-0"},
      {"scan-*.JPEG", 4294967295u, "scan-4294967295.JPEG"},
      {"scan-*.", 7, "scan-7."},
      {"scan-*.x*y", 9, "scan-*.x9y"},  // only the last "*" takes the digits
      {"plain", 5, "plain5"},
  };
  for (const auto& c : cases) {
    Numbers n{{c.number}};
    std::string path;
    ASSERT_TRUE(createTemp(tmp.path(), c.pattern, &path, n.source()).ok()) << c.pattern;
    EXPECT_EQ(path, tmp / c.want);
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
}

TEST_F(CreateTempTest, CreatedWithMode0600) {
  const mode_t old = umask(022);
  std::string path;
  const Error err = createTemp(tmp.path(), "scan-*", &path);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CreateTempTest, DirectoryFromTMPDIR) {
  Numbers n{{77}};
  std::string path;
  {
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    ASSERT_TRUE(createTemp("", "scan-*.pdf", &path, n.source()).ok());
  }
  EXPECT_EQ(path, tmp / "scan-77.pdf");
  {
    ScopedEnv env("TMPDIR", (tmp.path() + "/").c_str());
    ASSERT_TRUE(createTemp("", "scan-*.txt", &path, n.source()).ok());
  }
  EXPECT_EQ(path, tmp / "scan-77.txt");  // no doubled "/"

  // An explicit directory ending in "/" is not doubled either.
  ASSERT_TRUE(createTemp(tmp.path() + "/", "scan-*.doc", &path, n.source()).ok());
  EXPECT_EQ(path, tmp / "scan-77.doc");
}

TEST_F(CreateTempTest, FallsBackToSlashTmpWhenTMPDIRIsUnsetOrEmpty) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("TMPDIR", value);
    std::string path;
    ASSERT_TRUE(createTemp("", "tavrel-test-*.tmp", &path).ok());
    EXPECT_EQ(fs::path(path).parent_path(), "/tmp") << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    fs::remove(path);
  }
}

TEST_F(CreateTempTest, TakenNameIsRetriedWithANewNumber) {
  testing::writeFile(tmp / "scan-7.pdf", "keep me");
  Numbers n{{7, 7, 8}};
  std::string path;
  ASSERT_TRUE(createTemp(tmp.path(), "scan-*.pdf", &path, n.source()).ok());
  EXPECT_EQ(path, tmp / "scan-8.pdf");
  EXPECT_EQ(n.calls, 3);
  EXPECT_EQ(testing::readFile(tmp / "scan-7.pdf"), "keep me");
}

TEST_F(CreateTempTest, GivesUpAfterTenThousandTakenNames) {
  testing::writeFile(tmp / "scan-5.pdf", "");
  testing::writeFile(tmp / "scan5", "");
  {
    Numbers n{{5}};
    std::string path = "unchanged";
    const Error err = createTemp(tmp.path(), "scan-*.pdf", &path, n.source());
    EXPECT_EQ(err.text(), "createtemp " + tmp.path() + "/scan-*.pdf: file already exists");
    EXPECT_EQ(n.calls, 10000);
    EXPECT_EQ(path, "unchanged");
  }
  {
    // Without a "*" the number went at the end, and so does the "*" shown.
    Numbers n{{5}};
    std::string path;
    const Error err = createTemp(tmp.path() + "/", "scan", &path, n.source());
    EXPECT_EQ(err.text(), "createtemp " + tmp.path() + "/scan*: file already exists");
  }
  {
    Numbers n{{5}};
    std::string path;
    const Error err = createTemp(tmp.path(), "scan-*.x*y", &path, n.source());
    ASSERT_TRUE(err.ok());  // scan-*.x5y is free
    EXPECT_EQ(path, tmp / "scan-*.x5y");
  }
}

TEST_F(CreateTempTest, SystemErrorsNameTheAttemptedPath) {
  testing::writeFile(tmp / "plain-file", "");
  const struct {
    std::string dir, want;
  } cases[] = {
      {tmp / "missing", "open " + tmp.path() + "/missing/scan-3.pdf: No such file or directory"},
      {tmp / "plain-file", "open " + tmp.path() + "/plain-file/scan-3.pdf: Not a directory"},
  };
  for (const auto& c : cases) {
    Numbers n{{3}};
    std::string path;
    const Error err = createTemp(c.dir, "scan-*.pdf", &path, n.source());
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(n.calls, 1);  // not retried
  }
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"plain-file"});
}

TEST_F(CreateTempTest, NulByteInTheNameIsRefusedWithoutCreatingAnything) {
  Numbers n{{12}};
  std::string path;
  const std::string pattern("scan-*.p\0df", 11);
  const Error err = createTemp(tmp.path(), pattern, &path, n.source());
  EXPECT_EQ(err.text(),
            "open " + tmp.path() + "/scan-12.p\\x00df: file name contains a NUL byte");
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(listDir(tmp.path()).empty());

  // Before the "*" as well.
  const Error before = createTemp(tmp.path(), std::string("a\0b-*", 5), &path, n.source());
  EXPECT_EQ(before.text(),
            "open " + tmp.path() + "/a\\x00b-12: file name contains a NUL byte");
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// text with each "%" replaced by the job file prefix and each "^" by the
// prefix with its first letter in capitals.
std::string withPrefix(std::string_view text) {
  std::string capital(kJobFilePrefix);
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += kJobFilePrefix;
    } else if (c == '^') {
      out += capital;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(IsJobTempName, AcceptsExactlyWhatAJobsPatternGives) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"%42.pdf", true},
      {"%0", true},
      {"%4294967295.JPEG", true},
      {"%7.", true},
      {"%1.abcdefghijk", true},  // a 12-byte extension
      {"%3.文档", true},
      {"%*.x9y", true},          // the digits took the extension's "*"
      {"%*.9", true},
      {"%", false},
      {"%.pdf", false},
      {"%*.pdf", false},
      {"%007.pdf", false},       // never written with leading zeros
      {"%4294967296.pdf", false},
      {"%12345678901", false},
      {"%1.tar.gz", false},      // an extension has one dot
      {"%1.abcdefghijkl", false},
      {"%1pdf", false},
      {"%1*.pdf", false},
      {"%1.pdf~", true},         // "~" is an ordinary byte of an extension
      {"%1.pdf.part", false},
      {"^1.pdf", false},
      {"x%1.pdf", false},
      {"%test-3.tmp", false},
      {"%test-Ab12Cd", false},
  };
  for (const auto& c : cases) {
    const std::string name = withPrefix(c.name);
    EXPECT_EQ(isJobTempName(name), c.want) << name;
  }
}

TEST(IsJobTempName, AcceptsEveryNameCreateTempGivesAJob) {
  TempDir tmp;
  for (const std::string fileName :
       {"report.pdf", "README", "name.", "a.abcdefghijk", "文件.文档", "a*b.x*y", "scan.p\\df",
        "x.1", "x.*", "x.**"}) {
    const std::string pattern = jobFilePattern(fileName);
    for (uint32_t number : {0u, 7u, 1234567890u, 4294967295u}) {
      Numbers n{{number}};
      std::string path;
      ASSERT_TRUE(createTemp(tmp.path(), pattern, &path, n.source()).ok()) << pattern;
      EXPECT_TRUE(isJobTempName(fs::path(path).filename().string())) << path;
    }
  }
}

}  // namespace
}  // namespace tavrel
