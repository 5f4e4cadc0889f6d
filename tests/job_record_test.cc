#include "job_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tempfile.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A data directory with its record, and a temporary directory for job files.
class JobRecordTest : public ::testing::Test {
 protected:
  JobRecordTest() {
    fs::create_directories(data_);
    fs::create_directories(tmp_);
  }
  std::string jobFile(const std::string& number, const std::string& ext = ".pdf") const {
    return tmp_ + "/" + std::string(kJobFilePrefix) + number + ext;
  }

  TempDir root_;
  const std::string data_ = root_ / "data";
  const std::string tmp_ = root_ / "tmp";
  const std::string record_ = data_ + "/job-file";
};

TEST_F(JobRecordTest, TheRecordNamesTheFileWholeAndIsGoneWhenCleared) {
  const std::string path = jobFile("42");
  ASSERT_TRUE(recordJobFile(record_, path).ok());
  EXPECT_EQ(readFile(record_), path);
  struct stat st;
  ASSERT_EQ(stat(record_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A later record replaces the earlier one; no temporary name stays.
  ASSERT_TRUE(recordJobFile(record_, jobFile("43")).ok());
  EXPECT_EQ(readFile(record_), jobFile("43"));
  EXPECT_EQ(listDir(data_), std::vector<std::string>{"job-file"});
  clearJobRecord(record_);
  EXPECT_TRUE(listDir(data_).empty());

  // A record that cannot be written leaves nothing behind.
  const Error err = recordJobFile(root_ / "missing/job-file", path);
  EXPECT_EQ(err.text(), "open " + root_ / "missing/job-file.tmp" + ": No such file or directory");
}

TEST_F(JobRecordTest, AStartRemovesTheRecordedFileAndNothingElse) {
  const std::string recorded = jobFile("7");
  writeFile(recorded, "the document of a job that was killed");
  // The user's own files, named as a job's could be, that no record names.
  writeFile(jobFile("2024"), "a user's document");
  writeFile(jobFile("8"), "");
  const std::vector<std::string> userFiles = {fs::path(jobFile("2024")).filename(),
                                              fs::path(jobFile("8")).filename()};
  ASSERT_TRUE(recordJobFile(record_, recorded).ok());
  removeRecordedJobFile(record_);
  EXPECT_EQ(listDir(tmp_), userFiles);
  EXPECT_FALSE(fs::exists(record_));

  // Without a record nothing at all goes.
  removeRecordedJobFile(record_);
  EXPECT_EQ(listDir(tmp_), userFiles);
}

TEST_F(JobRecordTest, ARecordNamingWhatIsNoFileOfOursRemovesNothing) {
  TempDir elsewhere;
  writeFile(elsewhere / "target", "not ours to remove");
  fs::create_symlink(elsewhere / "target", jobFile("5"));
  fs::create_symlink(elsewhere / "missing", jobFile("6"));
  fs::create_directories(jobFile("3"));
  writeFile(jobFile("3") + "/x", "inside");
  ASSERT_EQ(mkfifo(jobFile("9").c_str(), 0600), 0);
  writeFile(tmp_ + "/report.pdf", "not a job's name");
  writeFile(jobFile("1", ".tar.gz"), "not a job's name either");
  // A directory named like a job's file, holding a file of ours: the record
  // names the directory, and a path through a link leads elsewhere.
  std::vector<std::string> paths = {jobFile("5"), jobFile("6"), jobFile("3"), jobFile("9"),
                                    tmp_ + "/report.pdf", jobFile("1", ".tar.gz"),
                                    jobFile("3") + "/"};
  if (geteuid() == 0) {
    // Another user's file, which only root could remove.
    writeFile(jobFile("4"), "");
    ASSERT_EQ(chown(jobFile("4").c_str(), 65534, 65534), 0);
    paths.push_back(jobFile("4"));
  }
  const std::vector<std::string> before = listDir(tmp_);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(recordJobFile(record_, path).ok());
    removeRecordedJobFile(record_);
    EXPECT_EQ(listDir(tmp_), before);
    EXPECT_FALSE(fs::exists(record_));
  }
  EXPECT_EQ(readFile(elsewhere / "target"), "not ours to remove");
  EXPECT_EQ(readFile(jobFile("3") + "/x"), "inside");
}

// The record is outside bytes on the disk: whatever it holds, a start reads
// a bounded amount of it and removes nothing it does not clearly name.
TEST_F(JobRecordTest, ACorruptOrHostileRecordRemovesNothing) {
  const std::string victim = jobFile("11");
  writeFile(victim, "kept");
  const std::string relative = fs::relative(victim, fs::current_path()).string();
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"empty", [&] { writeFile(record_, ""); }},
      {"relative path", [&] { writeFile(record_, relative); }},
      {"a NUL inside", [&] { writeFile(record_, victim + std::string("\0x", 2)); }},
      {"a NUL at the end", [&] { writeFile(record_, victim + std::string(1, '\0')); }},
      {"a line end after the path", [&] { writeFile(record_, victim + "\n"); }},
      {"the path, padded past the limit",
       [&] { writeFile(record_, victim + std::string(kMaxJobRecordBytes, '/')); }},
      {"huge", [&] { writeFile(record_, std::string(64 << 20, 'x')); }},
      {"a symbolic link to a record",
       [&] {
         writeFile(root_ / "elsewhere-record", victim);
         fs::create_symlink(root_ / "elsewhere-record", record_);
       }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(record_.c_str(), 0600), 0); }},
      {"a directory", [&] { fs::create_directories(record_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    removeRecordedJobFile(record_);
    EXPECT_EQ(readFile(victim), "kept");
    // The record goes unless it is a directory, which unlink leaves.
    if (!fs::is_directory(fs::symlink_status(record_))) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(record_)));
    }
    fs::remove_all(record_);
  }
}

}  // namespace
}  // namespace tavrel
