// The NO_PROXY matcher. Input: the list, a line feed, the host, a line feed,
// the port. The rules checked hold for any list: the entries act one by one,
// letter case does not matter, "*" covers everything, and a plain name
// covers itself and its sub-domains, a leading "." the sub-domains only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "proxy_env.h"

namespace tavrel::fuzz {
namespace {

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A name made only of letters, digits, "-" and inner dots: no entry syntax
// (port, brackets, wildcard, address prefix) can hide in it.
bool plainName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  bool letter = false;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return letter;  // all digits and dots could read as an IPv4 address
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  std::string_view rest = asText(data, size);
  const std::string_view list = nextField(&rest);
  const std::string_view host = nextField(&rest);
  const std::string_view port = rest;

  const bool covered = noProxyCovers(list, host, port);
  FUZZ_CHECK(!noProxyCovers("", host, port));
  FUZZ_CHECK(noProxyCovers("*", host, port));

  // Each entry acts alone: splitting the list anywhere at a comma gives the
  // union of the two halves.
  for (std::size_t comma = list.find(','); comma != std::string_view::npos;
       comma = list.find(',', comma + 1)) {
    const bool left = noProxyCovers(list.substr(0, comma), host, port);
    const bool right = noProxyCovers(list.substr(comma + 1), host, port);
    FUZZ_CHECK(covered == (left || right));
  }
  // More entries never cover less; blanks around an entry change nothing.
  if (covered) {
    FUZZ_CHECK(noProxyCovers(std::string(list) + ",example.invalid", host, port));
    FUZZ_CHECK(noProxyCovers("example.invalid," + std::string(list), host, port));
  }
  if (list.find(',') == std::string_view::npos) {
    FUZZ_CHECK(noProxyCovers(" " + std::string(list) + "\t", host, port) == covered);
  }
  // Names and addresses ignore letter case; a port is digits, compared as
  // written.
  const bool digitPort = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digitPort) FUZZ_CHECK(noProxyCovers(asciiUpper(list), host, port) == covered);
  FUZZ_CHECK(noProxyCovers(list, asciiUpper(host), port) == covered);

  // With a plain host name, the name rules are known exactly.
  if (plainName(host)) {
    const std::string h(host);
    FUZZ_CHECK(noProxyCovers(h, h, port));
    FUZZ_CHECK(noProxyCovers(h, "a." + h, port));
    FUZZ_CHECK(noProxyCovers("." + h, "a." + h, port));
    FUZZ_CHECK(noProxyCovers("*." + h, "a." + h, port));
    FUZZ_CHECK(!noProxyCovers("." + h, h, port));
    FUZZ_CHECK(!noProxyCovers("*." + h, h, port));
    FUZZ_CHECK(!noProxyCovers(h, "a" + h, port));
    FUZZ_CHECK(!noProxyCovers("a." + h, h, port));
    if (!port.empty() && digitPort) {
      FUZZ_CHECK(noProxyCovers(h + ":" + std::string(port), h, port));
      FUZZ_CHECK(!noProxyCovers(h + ":" + std::string(port) + "0", h, port));
    }
  }
  return 0;
}
