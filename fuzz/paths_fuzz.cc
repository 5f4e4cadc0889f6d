// Lexical path cleaning and joining, and samePath. Input: up to three paths
// separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "install.h"
#include "paths.h"

namespace tavrel::fuzz {
namespace {

// Cleaning done the plain way: a stack of elements.
std::string referenceClean(std::string_view path) {
  const bool rooted = path.starts_with('/');
  // Views into the caller's text; in a relative path, unmatched ".." elements gather at the
  // bottom.
  std::vector<std::string_view> stack;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view elem = path.substr(0, slash);
    // After the last element the rest becomes empty and the loop ends, so "a/" yields just "a".
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // An ordinary element is cancelled but a kept ".." is not: "a/../../b" pushes and pops "a",
      // keeps the second ".." and ends as "../b". A rooted path drops that "..", so "/a/../../b"
      // gives "/b".
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(elem);
      }
      continue;
    }
    stack.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  // Only a relative path can come out empty, as "" and "a/.." do; a rooted one still has its "/".
  return out.empty() ? "." : out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  std::string_view rest = asText(data, size);
  const std::string_view a = nextField(&rest);
  const std::string_view b = nextField(&rest);
  const std::string_view c = rest;

  for (const std::string_view p : {a, b, c}) {
    const std::string clean = cleanPath(p);
    FUZZ_CHECK(clean == referenceClean(p));
    FUZZ_CHECK(cleanPath(clean) == clean);
    FUZZ_CHECK(samePath(p, p));
    FUZZ_CHECK(samePath(p, clean));
    FUZZ_CHECK(samePath(p, asciiUpper(p)));
  }

  // Joining is cleaning the elements put together; empty elements vanish.
  if (!a.empty() && !b.empty()) {
    // Holds only for non-empty parts: gluing "" and "b" together gives "/b", which is rooted.
    FUZZ_CHECK(joinPath({a, b}) == cleanPath(std::string(a) + "/" + std::string(b)));
  }
  FUZZ_CHECK(joinPath({a, "", b}) == joinPath({a, b}));
  // Unlike cleanPath(""), which must give ".", joining nothing gives an empty string.
  FUZZ_CHECK(joinPath({"", "", ""}).empty());

  const bool ab = samePath(a, b), bc = samePath(b, c), ac = samePath(a, c);
  FUZZ_CHECK(ab == samePath(b, a));
  FUZZ_CHECK(bc == samePath(c, b));
  // Two paths that each match a third must match each other.
  FUZZ_CHECK(!(ab && bc) || ac);
  FUZZ_CHECK(!(ab && ac) || bc);
  return 0;
}
