// Property checks for the fuzz targets: a failed property stops the process
// the way a sanitizer report does, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      __builtin_trap();                                                        \
    }                                                                          \
  } while (0)

namespace tavrel::fuzz {

// The input as text.
inline std::string_view asText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text up to the first line feed; *rest is what follows it, or
// empty when there is none. Targets that take several texts read them this
// way, so seeds stay readable.
inline std::string_view nextField(std::string_view* rest) {
  const std::size_t nl = rest->find('\n');
  const std::string_view field = rest->substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
  return field;
}

// True when text is one line: no line feed or carriage return.
inline bool oneLine(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// Length of the valid UTF-8 sequence at the start of text (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when there is none. Written
// here from the Unicode table of well-formed sequences, apart from the code
// under test.
inline std::size_t validSequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

inline bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = validSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// text with each byte that is not part of a valid sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t n = validSequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out += text.substr(0, n);
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace tavrel::fuzz
