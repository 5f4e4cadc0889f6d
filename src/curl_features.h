// What this process may ask of libcurl, chosen by the library it runs with
// (curl_version_info()), never by the header it was compiled against: a Mac
// build made with a new SDK runs on the /usr/lib/libcurl.4.dylib of the Mac
// it starts on, down to macOS 13.0's 7.84.0. docs/libcurl.md lists every
// function, option, info and multi option the program uses with the version
// that brought it; anything newer than kOldestCurl has a flag here and a
// fallback where it is used.
#pragma once

#include <curl/curl.h>

#include "error.h"

namespace tavrel {

// The oldest libcurl the program works with: macOS 13.0's.
inline constexpr unsigned kOldestCurl = 0x075400;  // 7.84.0

struct CurlFeatures {
  unsigned version = 0;  // the running library's, 0xXXYYZZ
  // CURLOPT_PROTOCOLS_STR (7.85.0); older libraries take the bit mask of
  // CURLOPT_PROTOCOLS, which 7.85.0 deprecated.
  bool protocolsStr = false;
};

// The running library's features, read on first use.
const CurlFeatures& runningCurl();

// Fails, naming both versions, when the running library is older than
// kOldestCurl.
Error checkRunningCurl();

// Limits the handle's transfers to http and https, through the option the
// running library has; stores that option's name in *option and returns
// curl's code for it.
CURLcode limitToHttp(CURL* easy, const char** option);

}  // namespace tavrel
