// A libcurl that knows no more than 7.84.0, the oldest the program supports
// (macOS 13.0's /usr/lib/libcurl.4.dylib), made on Linux from the installed
// newer one. Preloaded into TavrelHost (LD_PRELOAD) by
// tests/oldest_libcurl_e2e_test.cc, it reports 7.84.0 from
// curl_version_info() and refuses, as 7.84.0 refuses what it does not know,
// every easy option, easy info and multi option that came after it; the rest
// goes to the real library.
//
// curl numbers options in the order they were added, so "after 7.84.0" is a
// number above the last one 7.84.0's headers define. Each refusal, and each
// call of curl_version_info(), is appended to the file TAVREL_CURL784_LOG
// names, so the test can tell that the interposer was in place and what it
// refused. TAVREL_CURL784_REPORT names another version to report ("7.79.1"),
// for a library older than the program supports.
//
// C library only: no C++ runtime is loaded into the process through this
// file (TavrelHost has its own linked in), and the programs TavrelHost starts
// inherit LD_PRELOAD without ever calling into it.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The last of each kind in 7.84.0's include/curl/curl.h and multi.h.
constexpr int kLastEasyOption = 317;   // CURLOPT_SSH_HOSTKEYDATA
constexpr int kLastInfo = 62;          // CURLINFO_CAPATH
constexpr int kLastMultiOption = 16;   // CURLMOPT_MAX_CONCURRENT_STREAMS
constexpr unsigned kVersionNum = 0x075400;
constexpr char kVersion[] = "7.84.0";

using SetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using GetinfoFn = CURLcode (*)(CURL*, CURLINFO, ...);
using MultiSetoptFn = CURLMcode (*)(CURLM*, CURLMoption, ...);
using VersionInfoFn = curl_version_info_data* (*)(CURLversion);
using AnyFunction = void (*)();

SetoptFn realSetopt;
GetinfoFn realGetinfo;
MultiSetoptFn realMultiSetopt;
VersionInfoFn realVersionInfo;
curl_version_info_data reported;

// Resolved once the process's libraries are loaded; null in a process
// without libcurl, which then never calls these.
__attribute__((constructor)) void resolve() {
  realSetopt = reinterpret_cast<SetoptFn>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  realGetinfo = reinterpret_cast<GetinfoFn>(dlsym(RTLD_NEXT, "curl_easy_getinfo"));
  realMultiSetopt = reinterpret_cast<MultiSetoptFn>(dlsym(RTLD_NEXT, "curl_multi_setopt"));
  realVersionInfo = reinterpret_cast<VersionInfoFn>(dlsym(RTLD_NEXT, "curl_version_info"));
}

void note(const char* what, int number) {
  const char* path = getenv("TAVREL_CURL784_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[96];
  const int n = number < 0 ? snprintf(line, sizeof line, "%s\n", what)
                           : snprintf(line, sizeof line, "refused %s %d\n", what, number);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

// The argument after the option, passed on as the kind curl.h gives options
// of its number range (CURLOPTTYPE_*); easy and multi options share them.
template <typename Result, typename Handle, typename Option, typename Fn>
Result forward(Fn fn, Handle* handle, Option option, va_list ap) {
  const int kind = static_cast<int>(option) / 10000 * 10000;
  switch (kind) {
    case CURLOPTTYPE_LONG:
      return fn(handle, option, va_arg(ap, long));
    case CURLOPTTYPE_FUNCTIONPOINT:
      return fn(handle, option, va_arg(ap, AnyFunction));
    case CURLOPTTYPE_OFF_T:
      return fn(handle, option, va_arg(ap, curl_off_t));
    default:  // object, string, callback data, list and blob pointers
      return fn(handle, option, va_arg(ap, void*));
  }
}

}  // namespace

extern "C" {

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (option % 10000 > kLastEasyOption) {
    note("CURLOPT", option % 10000);
    return CURLE_UNKNOWN_OPTION;
  }
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = forward<CURLcode>(realSetopt, curl, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if ((info & CURLINFO_MASK) > kLastInfo) {
    note("CURLINFO", info & CURLINFO_MASK);
    return CURLE_UNKNOWN_OPTION;
  }
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return realGetinfo(curl, info, out);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (option % 10000 > kLastMultiOption) {
    note("CURLMOPT", option % 10000);
    return CURLM_UNKNOWN_OPTION;
  }
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = forward<CURLMcode>(realMultiSetopt, multi, option, ap);
  va_end(ap);
  return rc;
}

curl_version_info_data* curl_version_info(CURLversion age) {
  note("curl_version_info", -1);
  curl_version_info_data* real = realVersionInfo(age);
  if (real == nullptr) return nullptr;
  reported = *real;
  reported.version = kVersion;
  reported.version_num = kVersionNum;
  unsigned major = 0, minor = 0, patch = 0;
  const char* other = getenv("TAVREL_CURL784_REPORT");
  if (other != nullptr && sscanf(other, "%u.%u.%u", &major, &minor, &patch) == 3) {
    reported.version = other;
    reported.version_num = major << 16 | minor << 8 | patch;
  }
  return &reported;
}

}  // extern "C"
