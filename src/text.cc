/*
 * Decodes, trims, lower-cases and compares text. trimSpace, toLower and equalFold walk their input
 * with decodeUTF8 and advance by the length it stores, treating a negative result as one raw byte.
 * The ASCII functions and trimBlanks work byte by byte and need no decoding.
 */
#include "text.h"

#include "unicode_tables.h"

namespace tavrel {

// i must be less than s.size(), as the first byte is read without a check.
int32_t decodeUTF8(std::string_view s, std::size_t i, std::size_t* len) {
  *len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t n;
  int32_t c, min;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the error branch along
  // with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid; testing this first keeps the loop within
  // bounds.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 would decode to 0, below 0x800. *len is still 1 here, so
  // callers resume at the very next byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  *len = n;
  return c;
}

namespace {

void appendUTF8(std::string& out, int32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0, len;
  while (begin < text.size()) {
    const int32_t c = decodeUTF8(text, begin, &len);
    if (c < 0 || !isUnicodeSpace(static_cast<char32_t>(c))) break;
    begin += len;
  }
  // Scan forward so that multi-byte characters are decoded where they start.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    const int32_t c = decodeUTF8(text, i, &len);
    i += len;
    // end moves only past characters that are not white space, so inner spaces stay and a trailing
    // run is left out: " a b " ends with begin 1 and end 4.
    if (c < 0 || !isUnicodeSpace(static_cast<char32_t>(c))) end = i;
  }
  // The result is a view into the caller's text and is valid only as long as that text is.
  return text.substr(begin, end - begin);
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const int32_t c = decodeUTF8(text, i, &len);
    if (c < 0) {
      out += text[i];
    } else {
      appendUTF8(out, static_cast<int32_t>(unicode::simpleLower(static_cast<char32_t>(c))));
    }
  }
  return out;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // ASCII lower-casing keeps the byte count, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0, la, lb;
  while (i < a.size() && j < b.size()) {
    const int32_t ca = decodeUTF8(a, i, &la);
    const int32_t cb = decodeUTF8(b, j, &lb);
    if (ca < 0 || cb < 0) {
      // Two invalid bytes both decode to -1, so the raw bytes decide; an invalid byte never equals
      // a valid character.
      if (ca != cb || a[i] != b[j]) return false;
    } else if (ca != cb && unicode::simpleFold(static_cast<char32_t>(ca)) !=
                               unicode::simpleFold(static_cast<char32_t>(cb))) {
      return false;
    }
    // The indexes advance separately because matching characters can differ in length: "k" takes
    // one byte, the Kelvin sign three.
    i += la;
    j += lb;
  }
  // Both texts must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

}  // namespace tavrel
