#include "curl_features.h"

#include <curl/curl.h>

#include <string>

namespace tavrel {
namespace {

std::string versionText(unsigned v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
         std::to_string(v & 0xff);
}

CurlFeatures readFeatures() {
  CurlFeatures f;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return f;
  f.version = info->version_num;
  f.protocolsStr = f.version >= 0x075500;
  return f;
}

}  // namespace

const CurlFeatures& runningCurl() {
  static const CurlFeatures features = readFeatures();
  return features;
}

Error checkRunningCurl() {
  const unsigned v = runningCurl().version;
  if (v >= kOldestCurl) return {};
  return Error("libcurl " + versionText(v) + " is older than " + versionText(kOldestCurl) +
               ", the oldest this program works with");
}

}  // namespace tavrel
