#include "json_write.h"

#include <cstddef>
#include <cstdint>

#include "text.h"

namespace tavrel {

namespace {

// Printable ASCII that goes out as it is.
bool plainASCII(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    // Runs that need no escaping are copied whole.
    std::size_t run = i;
    while (run < text.size() && plainASCII(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text, i, run - i);
      len = run - i;
      continue;
    }
    const int32_t c = decodeUTF8(text, i, &len);
    switch (c) {
      case -1: out += "\uFFFD"; break;  // len is 1: one replacement per bad byte
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Kept out of the text so that a body pasted into HTML stays inert.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // Line separators that JavaScript string literals do not accept raw.
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out.append(text.substr(i, len));
        }
    }
  }
  out += '"';
}

std::string statusReportBody(std::string_view status, std::string_view errorText) {
  std::string body = "{\"error\":";
  appendJSONString(body, errorText);
  body += ",\"status\":";
  appendJSONString(body, status);
  body += '}';
  return body;
}

}  // namespace tavrel
