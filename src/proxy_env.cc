#include "proxy_env.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text.h"

namespace tavrel {
namespace {

std::string effectivePort(const URL& url) {
  std::string p = port(url);
  if (!p.empty()) return p;
  return url.scheme == "https" ? "443" : "80";
}

// The first non-empty of the upper-case and the lower-case variable.
std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Parses an IP literal (brackets removed) into 16 bytes; IPv4 as 4 bytes.
bool parseIP(const std::string& text, unsigned char* out, int* bits) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    *bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *bits = 128;
    return true;
  }
  return false;
}

bool prefixMatches(const unsigned char* a, const unsigned char* b, int prefixBits) {
  const int whole = prefixBits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefixBits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// Whether host:port (host without brackets) is to be reached without a proxy
// under the NO_PROXY list noProxy. The rules:
//  - entries are separated by commas; blanks around them are ignored, as is
//    letter case;
//  - "*" alone covers every host;
//  - an IP literal (IPv6 with or without brackets) covers that address only;
//    an address with "/bits" covers that network;
//  - a name covers itself and every sub-domain; with a leading "." or "*." it
//    covers the sub-domains only: "a.test" covers a.test and x.a.test,
//    ".a.test" and "*.a.test" only x.a.test, and none covers xa.test;
//  - an entry may end in ":port" (after "]" for IPv6), and then covers only
//    that port; without one it covers every port.
bool noProxyCovers(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string h = asciiLower(host);
  unsigned char hostIP[16];
  int hostBits = 0;
  const bool hostIsIP = parseIP(h, hostIP, &hostBits);
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string_view entry = trimBlanks(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string_view entryHost = entry, entryPort;
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      entryHost = entry.substr(1, close - 1);
      std::string_view after = entry.substr(close + 1);
      if (!after.empty() && after.front() == ':') entryPort = after.substr(1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const std::size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;

    std::string e = asciiLower(entryHost);
    const std::size_t slash = e.find('/');
    unsigned char entryIP[16];
    int entryBits = 0;
    if (parseIP(e.substr(0, slash), entryIP, &entryBits)) {
      if (!hostIsIP || entryBits != hostBits) continue;
      int prefix = entryBits;
      if (slash != std::string::npos) {
        const std::string bits = e.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          continue;
        }
        prefix = std::stoi(bits);
        if (prefix > entryBits) continue;
      }
      if (prefixMatches(hostIP, entryIP, prefix)) return true;
      continue;
    }
    if (hostIsIP) continue;  // an address never matches by name
    if (e.rfind("*.", 0) == 0) e.erase(0, 1);
    // A leading "." asks for the sub-domains only.
    const bool subdomainsOnly = !e.empty() && e.front() == '.';
    if (subdomainsOnly) e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e && !subdomainsOnly) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The proxy for one request, chosen by our code alone so that curl never
// consults variables we do not name (ALL_PROXY, its own reading of NO_PROXY).
// Empty means direct.
std::string proxyFor(const URL& url) {
  const std::string proxy = url.scheme == "https"
                                ? environmentValue("HTTPS_PROXY", "https_proxy")
                                : environmentValue("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (noProxyCovers(environmentValue("NO_PROXY", "no_proxy"), hostname(url),
                    effectivePort(url))) {
    return {};
  }
  return proxy;
}

}  // namespace tavrel
