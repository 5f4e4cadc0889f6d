/*
 * Rewrites control characters as visible escapes and shortens long text without splitting a
 * character. Both walks step by the length decodeUTF8 reports, which is 1 for an invalid byte, so
 * they always advance. excerpt only cuts and does not escape.
 */
#include "terminal_text.h"

#include <cstdint>

#include "text.h"

namespace tavrel {
namespace {

void appendHexByte(std::string& out, uint32_t v) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += kHexDigits[(v >> 4) & 15];
  out += kHexDigits[v & 15];
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const int32_t c = decodeUTF8(text, i, &len);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (c < 0) {
      // A lone byte 0x9b becomes the four characters \x9b, while a lone 0xff is copied as it is.
      if (byte >= 0x80 && byte <= 0x9f) {
        out += "\\x";
        appendHexByte(out, byte);
      } else {
        out += text[i];
      }
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHexByte(out, static_cast<uint32_t>(c));
    } else if (c >= 0x80 && c <= 0x9f) {
      out += "\\u00";
      appendHexByte(out, static_cast<uint32_t>(c));
    } else {
      out += text.substr(i, len);
    }
  }
  return out;
}

std::size_t excerptLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t cut = 0;
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    decodeUTF8(text, i, &len);
    // With maxBytes 4, "abc" and a two-byte character stop here at i = 3, since 3 + 2 exceeds 4,
    // and cut stays 3.
    if (i + len > maxBytes) break;
    cut = i + len;
  }
  return cut;
}

// shown should be the excerptLength of the same text; 2000 bytes cut short give "... (2000
// bytes)".
std::string excerptTail(std::string_view text, std::size_t shown) {
  if (shown >= text.size()) return "";
  return "... (" + std::to_string(text.size()) + " bytes)";
}

std::string excerpt(std::string_view text, std::size_t maxBytes) {
  const std::size_t shown = excerptLength(text, maxBytes);
  return std::string(text.substr(0, shown)) + excerptTail(text, shown);
}

}  // namespace tavrel
