/*
 * Sends one blocking HTTPS request per call and returns the answer's body. Both public methods go
 * through call(), which builds a fresh curl handle each time, so no connection or setting carries
 * over between requests; the base URL and CA file are the only state, and they are just read. The
 * answer is returned only on status 200.
 */
#include "e2e_standin_admin.h"

#include <curl/curl.h>

#include <memory>

namespace tavrel::bench {

namespace {

// libcurl may deliver one answer in several pieces, hence the append; returning any other count
// than it passed would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

std::optional<std::string> StandInAdmin::post(const std::string& pathAndQuery,
                                              const std::string& body, std::string* error) const {
  return call(true, pathAndQuery, body, error);
}

std::optional<std::string> StandInAdmin::get(const std::string& pathAndQuery,
                                             std::string* error) const {
  return call(false, pathAndQuery, {}, error);
}

std::optional<std::string> StandInAdmin::call(bool post, const std::string& pathAndQuery,
                                              const std::string& body, std::string* error) const {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    *error = "curl_easy_init failed";
    return std::nullopt;
  }
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = base_ + pathAndQuery;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_.c_str());
  // An empty proxy string makes libcurl ignore proxy environment variables too.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  if (post) {
    // The size goes first: COPYPOSTFIELDS copies that many bytes at once, where otherwise it would
    // stop at the first NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    *error = url + ": " + (rc != CURLE_OK ? std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc))
                                          : "status " + std::to_string(status) + " " + answer);
    return std::nullopt;
  }
  return answer;
}

}  // namespace tavrel::bench
