#include "json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text.h"

namespace tavrel {
namespace {

std::string asJSON(std::string_view text) {
  std::string out;
  appendJSONString(out, text);
  return out;
}

bool validUTF8(std::string_view s) {
  std::size_t len;
  for (std::size_t i = 0; i < s.size(); i += len) {
    if (decodeUTF8(s, i, &len) < 0) return false;
  }
  return true;
}

TEST(AppendJSONString, EscapingTable) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {" ", R"(" ")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character here
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/path/to", R"("/path/to")"},  // the solidus stays
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // the neighbours stay raw
      {"打印失败：纸张用完", "\"打印失败：纸张用完\""},
      {"é ß \U0001F5A8", "\"é ß \U0001F5A8\""},  // 2- and 4-byte characters
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is copied, not re-escaped
  };
  for (const auto& c : cases) EXPECT_EQ(asJSON(c.in), c.want) << c.in;
}

TEST(AppendJSONString, EachInvalidByteBecomesOneReplacementCharacter) {
  const std::string R = "\uFFFD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"\xff", R},
      {"a\xff" "b", "a" + R + "b"},
      {"\xfe\xff", R + R},
      {"\x80", R},                                  // lone continuation byte
      {"\xe4\xb8", R + R},                          // truncated 3-byte sequence at the end
      {"\xe4\xb8" "x", R + R + "x"},                // truncated in the middle
      {"\xc0\xaf", R + R},                          // overlong "/"
      {"\xe0\x80\xaf", R + R + R},                  // overlong 3-byte form
      {"\xed\xa0\x80", R + R + R},                  // UTF-8-encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xe4\xb8\xad\xff\xe6\x96\x87", "中" + R + "文"},
      // Printer output in GBK: 打印 is B4 F2 D3 A1. B4 is a lone continuation
      // byte, F2 starts a 4-byte form that D3 breaks, and D3 A1 happens to be
      // valid UTF-8 (U+04E1), so only two bytes are replaced.
      {"\xb4\xf2\xd3\xa1", R + R + "\u04e1"},
  };
  for (const auto& c : cases) {
    const std::string got = asJSON(c.in);
    EXPECT_EQ(got, "\"" + c.want + "\"");
    EXPECT_TRUE(validUTF8(got));
  }
}

TEST(AppendJSONString, OutputParsesBackToTheInputForValidText) {
  // Whatever escapes are used, a standard reader must get the text back.
  const std::string texts[] = {
      "系统打印失败：exit status 1 lp: Error - No default destination.",
      "line1\nline2\r\n\ttab \"q\" \\ <>& \u2028\u2029",
      std::string("nul\0in the middle", 17),
      "\x01\x02\x1f\x7f",
  };
  for (const auto& t : texts) {
    const auto parsed = nlohmann::json::parse(asJSON(t), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << asJSON(t);
    EXPECT_EQ(parsed.get<std::string>(), t);
  }
}

TEST(AppendJSONString, AppendsToWhatIsThere) {
  std::string out = "x=";
  appendJSONString(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

TEST(StatusReportBody, ErrorComesFirstAndSuccessIsFixed) {
  const std::string done = statusReportBody("done", "");
  EXPECT_EQ(done, R"({"error":"","status":"done"})");
  EXPECT_EQ(done.size(), 28u);

  EXPECT_EQ(statusReportBody("failed", "下载文件失败：404"),
            R"({"error":"下载文件失败：404","status":"failed"})");
  EXPECT_EQ(statusReportBody("failed", "系统打印失败：exit status 1 a<b & \"c\"\n"),
            R"({"error":"系统打印失败：exit status 1 a\u003cb \u0026 \"c\"\n",)"
            R"("status":"failed"})");
  EXPECT_EQ(statusReportBody("failed", "bad \xff byte"),
            "{\"error\":\"bad \uFFFD byte\",\"status\":\"failed\"}");
}

}  // namespace
}  // namespace tavrel
