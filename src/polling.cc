// The polling loop: claim, handle, pause, until the service rejects the token.
#include <unistd.h>

#include <istream>
#include <string>

#include "body_stream.h"
#include "console.h"
#include "host.h"
#include "json_read.h"
#include "logger.h"
#include "text.h"

namespace tavrel {

namespace {
constexpr std::chrono::nanoseconds kPollInterval = std::chrono::seconds(4);
// An error answer is looked at only this far for the blocked-network verdict.
constexpr std::size_t kErrorBodyLimit = 512;
}  // namespace

claimOutcome host::claim() {
  claimOutcome out;
  Response response;
  if (Error err = request("POST", "/api/host/jobs/next", std::nullopt, &response); err.failed()) {
    out.error = std::move(err);
    return out;
  }
  out.status = response.status();
  if (out.status == 204 || out.status == 401) return out;
  if (out.status == 200) {
    claimPayload payload;
    BodyStreambuf buf(response);
    std::istream body(&buf);
    Error err = decodeClaimPayload(body, &payload);
    // A body cut short by the time limit says so, rather than the reader's
    // complaint about the missing end.
    if (err.failed() && buf.error().failed()) err = buf.error();
    if (err.failed()) {
      out.error = std::move(err);
    } else {
      out.job = std::move(payload.Job);
    }
    return out;
  }
  const std::string head = readPrefix(response, kErrorBodyLimit);
  if (out.status == 403 && toLower(head).find("blocked") != std::string::npos) {
    out.error = Error("当前网络被安全服务拦截，请让电脑连接手机热点后再试");
  } else {
    out.error = Error("服务器返回 " + std::to_string(out.status));
  }
  return out;
}

void host::run() {
  for (;;) {
    claimOutcome c = claim();
    if (c.error.failed()) {
      logger.log("连接提醒：" + c.error.text());
    } else if (c.status == 401) {
      break;
    } else if (c.job) {
      handleJob(std::move(*c.job));
    }
    pause(kPollInterval);
  }
  logger.log("配对码已失效，请关闭程序后删除配置并重新配对。");
  unlink(configPath.c_str());
  waitBeforeExit(input, output);
}

}  // namespace tavrel
