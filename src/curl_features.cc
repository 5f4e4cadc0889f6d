/*
 * The running libcurl's version is read once and cached, then decides whether start-up may go on
 * and which protocol option a handle gets.
 */
#include "curl_features.h"

#include <string>

namespace tavrel {
namespace {

std::string versionText(unsigned v) {
  // One byte per part: 0x075400 splits into 7, 0x54 and 0, giving "7.84.0".
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
         std::to_string(v & 0xff);
}

CurlFeatures readFeatures() {
  CurlFeatures f;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The version stays 0 here, so checkRunningCurl() fails.
  if (info == nullptr) return f;
  f.version = info->version_num;
  // A header older than 7.85.0 cannot even name the option.
#if LIBCURL_VERSION_NUM >= 0x075500
  f.protocolsStr = f.version >= 0x075500;
#endif
  return f;
}

}  // namespace

const CurlFeatures& runningCurl() {
  static const CurlFeatures features = readFeatures();
  return features;
}

Error checkRunningCurl() {
  const unsigned v = runningCurl().version;
  // The major part sits in the highest bits, so plain integer order is version order.
  if (v >= kOldestCurl) return {};
  return Error("libcurl " + versionText(v) + " is older than " + versionText(kOldestCurl) +
               ", the oldest this program works with");
}

CURLcode limitToHttp(CURL* easy, const char** option) {
#if LIBCURL_VERSION_NUM >= 0x075500
  // The #if only lets the option's name compile; this test keeps it from an older library at run
  // time.
  if (runningCurl().protocolsStr) {
    *option = "CURLOPT_PROTOCOLS_STR";
    return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  }
#endif
  *option = "CURLOPT_PROTOCOLS";
  // Deprecated by 7.85.0, not removed: the only way before it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS,
                          static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

}  // namespace tavrel
