// One print job from start to end: temporary file, download, print, report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "body_stream.h"
#include "host.h"
#include "job_record.h"
#include "logger.h"
#include "printing.h"
#include "tempfile.h"
#include "terminal_text.h"

namespace tavrel {

namespace {

// Removes the job's temporary file when handleJob returns, after every
// report and log line of the job, and then the record that names it.
class RemoveOnReturn {
 public:
  RemoveOnReturn(std::string path, std::string recordPath)
      : path_(std::move(path)), recordPath_(std::move(recordPath)) {}
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  ~RemoveOnReturn() {
    unlink(path_.c_str());
    if (!recordPath_.empty()) clearJobRecord(recordPath_);
  }

 private:
  std::string path_;
  std::string recordPath_;  // empty: none was written
};

// Writes the body into the file at path, which normally exists and keeps its
// mode; it is created again if something removed it meanwhile.
Error download(Response& response, const std::string& path) {
  // Not opened with O_TRUNC: truncating even an empty file makes ext4 write
  // the whole file out when it is closed (about a second for 1 GiB here)
  // before it can be printed. Only a file that something filled meanwhile is
  // emptied.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  struct stat st;
  const char* failed = fstat(fd, &st) != 0                         ? "fstat"
                       : st.st_size != 0 && ftruncate(fd, 0) != 0 ? "ftruncate"
                                                                  : nullptr;
  if (failed != nullptr) {
    const int err = errno;
    close(fd);
    return Error::fromErrno(failed, path, err);
  }
  Error err = copyBody(response, fd, path);
  close(fd);  // A late write error shows only here; the file is printed as it is.
  return err;
}

}  // namespace

void host::handleJob(printJob job) {
  std::string path;
  if (Error err = createTemp("", jobFilePattern(job.FileName), &path); err.failed()) {
    fail(std::move(job), err);
    return;
  }
  // Without the record a crash would leave the file for good; the job is
  // the user's and goes on all the same.
  const bool recorded = !jobRecordPath.empty() && recordJobFile(jobRecordPath, path).ok();
  const RemoveOnReturn removeLast(path, recorded ? jobRecordPath : std::string());

  const int64_t copies = job.Copies < 1 ? 1 : job.Copies;
  logger.log("正在接收并打印：" + excerpt(job.FileName) + "（" + std::to_string(copies) + " 份）");

  Response response;
  if (Error err = request("GET", job.DownloadURL, std::nullopt, &response); err.failed()) {
    fail(std::move(job), err);
    return;
  }
  if (response.status() != 200) {
    const int code = response.status();
    response.close();
    fail(std::move(job), Error("下载文件失败：" + std::to_string(code)));
    return;
  }
  Error err = download(response, path);
  response.close();
  if (err.failed()) {
    fail(std::move(job), err);
    return;
  }
  if (err = printFile(path, job); err.failed()) {
    fail(std::move(job), err);
    return;
  }
  // The job is finished whatever the service made of the report.
  (void)complete(job, "done", "");
  logger.log("打印任务已完成。");
}

}  // namespace tavrel
