#include "text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(TrimSpace, RemovesEveryUnicodeSpaceAtBothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" abc\r\n", "abc"},
      {"\u3000abc\u3000", "abc"},                  // ideographic space
      {"\u00a0\u0085abc\u2028\u2029", "abc"},
      {"\u1680\u2000\u200a\u202f\u205fabc", "abc"},
      {"a b\tc", "a b\tc"},                        // inside stays
      {"\u200babc", "\u200babc"},                  // zero-width space is not white space
      {" \xff ", "\xff"},                          // invalid bytes are not white space
      {"abc\xe3\x80", "abc\xe3\x80"},              // truncated sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(EqualFold, SimpleCaseFolding) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"token", "TOKEN", true},
      {"token", "Token", true},
      {"to\u212aen", "token", true},  // Kelvin sign folds with k
      {"\u017ftatus", "status", true}, // long s folds with s
      {"Straße", "STRASSE", false},   // no full folding
      {"ÄRGER", "ärger", true},
      {"token", "token_", false},
      {"tok", "token", false},
      {"/Users/A/Library", "/users/a/library", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ToLower, MapsUnicodeLettersAndKeepsInvalidBytes) {
  EXPECT_EQ(toLower("BLOCKED"), "blocked");
  EXPECT_EQ(toLower("BLOC\u212aED"), "blocked");
  EXPECT_EQ(toLower("Ab\xffÄ"), "ab\xffä");
}

}  // namespace
}  // namespace tavrel
