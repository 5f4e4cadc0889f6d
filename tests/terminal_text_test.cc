#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "text.h"
#include "url.h"

namespace tavrel {
namespace {

TEST(EscapeControls, EscapesWhatATerminalActsOnAndNothingElse) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"报告 final.pdf", "报告 final.pdf"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b]0;title\x07\x1b[2J", R"(\x1b]0;title\x07\x1b[2J)"},
      {std::string("\0\x01\x08\x0b\x0c\x1f\x7f", 7), R"(\x00\x01\x08\x0b\x0c\x1f\x7f)"},
      // C1 control characters, encoded in UTF-8.
      {"\u0080\u0085\u009b\u009f", R"(\u0080\u0085\u009b\u009f)"},
      // Their neighbours are ordinary characters.
      {"~\u00a0\u00ff", "~\u00a0\u00ff"},
      // A stray byte in the C1 range: escaped; other invalid bytes pass.
      {"\x9b" "2J", R"(\x9b2J)"},
      {"\x80\xff\xfe", "\\x80\xff\xfe"},
      {"a\xe2\x80", "a\xe2\\x80"},            // truncated, its tail is a C1 byte
      {"\xe0\x82\x9b", "\xe0\\x82\\x9b"},     // overlong form of U+009B
      {"\xc2\x1b", "\xc2\\x1b"},              // a lead byte does not hide ESC
      {"\xe2\x80\x9b", "\xe2\x80\x9b"},       // U+201B holds 0x9B legitimately
      // Printable lookalikes stay: a backslash, line and paragraph separators.
      {R"(C:\x1b\n)", R"(C:\x1b\n)"},
      {"\u2028\u2029", "\u2028\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

// True when text holds no C0 control, DEL, C1 control, and no byte 0x80 to
// 0x9F outside a valid UTF-8 sequence.
bool terminalSafe(std::string_view text) {
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const int32_t c = decodeUTF8(text, i, &len);
    const auto b = static_cast<unsigned char>(text[i]);
    if (c < 0 ? (b >= 0x80 && b <= 0x9f) : (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))) {
      return false;
    }
  }
  return true;
}

TEST(EscapeControls, NoPairOfBytesGetsThroughBetweenOwnText) {
  // Every two-byte text, and every lead byte with a continuation and any
  // third byte, placed between text of our own as a log message would be.
  std::string failed;
  auto check = [&failed](const std::string& inner) {
    const std::string out = escapeControls("正在接收：" + inner + "（");
    if (failed.empty() && !terminalSafe(out)) failed = quote(inner) + " gave " + quote(out);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int a = 0xe0; a <= 0xf4; ++a) {
    for (int b = 0x80; b <= 0xbf; ++b) {
      for (int c = 0; c < 256; ++c) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  EXPECT_EQ(failed, "");
}

TEST(Excerpt, CutsLongTextAtACharacterBoundaryAndSaysHowLongItWas) {
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      // A three-byte character never split: cut before it.
      {"ab中d", 4, "ab... (6 bytes)"},
      {"ab中d", 5, "ab中... (6 bytes)"},
      // An invalid byte counts as a character of its own.
      {"abc\xff\xff", 4, "abc\xff... (5 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerpt(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
  const std::string huge(5 << 20, 'x');
  const std::string shown = excerpt(huge);
  EXPECT_EQ(shown, std::string(kExcerptBytes, 'x') + "... (5242880 bytes)");
}

}  // namespace
}  // namespace tavrel
