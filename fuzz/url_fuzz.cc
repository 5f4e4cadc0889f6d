// URL parsing, writing back, service-path resolution, Location resolution and
// the quoting of URLs in error texts. Input: a base text, a line feed, and a
// reference text (which may hold further line feeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "build_config.h"
#include "fuzz_check.h"
#include "terminal_text.h"
#include "url.h"

namespace tavrel::fuzz {
namespace {

// Equal in everything a URL means; the raw forms may differ where a path was
// escaped anew.
bool sameURL(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo &&
         a.hasUserinfo == b.hasUserinfo && a.host == b.host && a.hasAuthority == b.hasAuthority &&
         a.path == b.path && a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery &&
         a.fragment == b.fragment;
}

// Writing back and parsing again gives the same URL and the same text; in
// particular a URL without authority never gains one.
void checkRoundTrip(const URL& u) {
  const std::string written = toString(u);
  URL again;
  const Error e = parseURL(written, &again);
  if (e.failed() || again.hasAuthority != u.hasAuthority) {
    std::fprintf(stderr, "written back: %s, with authority: %d, again: %s\n",
                 quote(written).c_str(), u.hasAuthority, e.failed() ? e.text().c_str() : "parsed");
  }
  FUZZ_CHECK(e.ok());
  FUZZ_CHECK(again.hasAuthority == u.hasAuthority);
  FUZZ_CHECK(sameURL(u, again));
  FUZZ_CHECK(toString(again) == written);
}

void checkQuote(std::string_view text) {
  std::string q = quote(text);
  // A long text is quoted up to its excerpt, the tail after the quote.
  const std::string tail = excerptTail(text, excerptLength(text));
  FUZZ_CHECK(q.size() >= tail.size() && q.ends_with(tail));
  q.resize(q.size() - tail.size());
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(validUTF8(q));
  for (const char ch : q) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  // Every quotation mark inside is escaped.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '"') {
      std::size_t backslashes = 0;
      while (q[i - 1 - backslashes] == '\\') ++backslashes;
      FUZZ_CHECK(backslashes % 2 == 1);
    }
  }
}

// Parses text; checks what holds for every text and returns whether it parsed.
bool checkText(std::string_view text, URL* u) {
  checkQuote(text);
  const Error e = parseURL(text, u);
  if (e.failed()) {
    FUZZ_CHECK(oneLine(e.text()));
    FUZZ_CHECK(sameURL(*u, URL()));
  } else {
    checkRoundTrip(*u);
  }

  // A service path never leaves the service; an absolute URL is written back.
  const std::string absolute = absoluteURL(text);
  if (e.ok() && !u->scheme.empty()) {
    FUZZ_CHECK(absolute == toString(*u));
  } else {
    const std::size_t start = text.find_first_not_of('/');
    const std::string_view stripped =
        start == std::string_view::npos ? std::string_view() : text.substr(start);
    FUZZ_CHECK(absolute == std::string(kBaseURL) + std::string(stripped));
    URL service, resolved;
    FUZZ_CHECK(parseURL(kBaseURL, &service).ok());
    if (parseURL(absolute, &resolved).ok()) {
      FUZZ_CHECK(resolved.scheme == service.scheme);
      FUZZ_CHECK(resolved.hasAuthority && resolved.host == service.host);
      FUZZ_CHECK(!resolved.hasUserinfo);
    }
  }
  return e.ok();
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  std::string_view rest = asText(data, size);
  const std::string_view baseText = nextField(&rest);
  const std::string_view refText = rest;

  URL base, ref;
  const bool baseOK = checkText(baseText, &base);
  const bool refOK = checkText(refText, &ref);
  // A Location is resolved against the URL of a request, which always has a
  // scheme. Without one, an empty authority followed by a path has no text
  // of its own ("///x" reads as a path), so nothing could round-trip it.
  if (!baseOK || base.scheme.empty()) return 0;

  URL target;
  const Error e = resolveReference(base, refText, &target);
  FUZZ_CHECK(e.ok() == refOK);
  if (e.failed()) {
    FUZZ_CHECK(sameURL(target, URL()));
    return 0;
  }
  checkRoundTrip(target);
  // A reference without scheme and authority stays on the base's host; a
  // network-path reference keeps the base's scheme.
  if (ref.scheme.empty()) FUZZ_CHECK(target.scheme == base.scheme);
  if (ref.scheme.empty() && !ref.hasAuthority && !(ref.path.empty() && !base.opaque.empty())) {
    FUZZ_CHECK(target.hasAuthority == base.hasAuthority);
    FUZZ_CHECK(target.host == base.host);
    FUZZ_CHECK(target.userinfo == base.userinfo);
    URL written;
    FUZZ_CHECK(parseURL(toString(target), &written).ok());
    FUZZ_CHECK(written.hasAuthority == base.hasAuthority && written.host == base.host);
  }
  if (!ref.scheme.empty() || ref.hasAuthority) {
    FUZZ_CHECK(target.host == ref.host && target.hasAuthority == ref.hasAuthority);
  }
  return 0;
}
