// Status reports: telling the service how a job went.
#include <string>

#include "host.h"
#include "json_write.h"
#include "logger.h"

namespace tavrel {

Error host::complete(printJob job, std::string_view status, std::string_view errorText) {
  Response response;
  if (Error err = request("POST", job.CompleteURL, statusReportBody(status, errorText), &response);
      err.failed()) {
    return err;
  }
  const int code = response.status();
  response.close();
  if (code >= 200 && code <= 299) return {};
  return Error("更新任务状态失败：" + std::to_string(code));
}

void host::fail(printJob job, const Error& failure) {
  // Logged first, so the failure is on record even when the report is lost.
  logger.log("打印失败：" + failure.text());
  // A report the service did not take is not repeated: the job is over.
  (void)complete(std::move(job), "failed", failure.text());
}

}  // namespace tavrel
