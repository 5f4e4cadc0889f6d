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

// Simple mappings are one code point to one, but the UTF-8 length may change
// either way, and supplementary-plane letters have case too.
TEST(ToLower, MappingsThatChangeTheEncodedLength) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\u0130X", "ix"},                    // 2 bytes to 1
      {"\u023a", "\u2c65"},                 // 2 bytes to 3
      {"\u1e9e", "\u00df"},                 // 3 bytes to 2
      {"\U0001E900\U00010400", "\U0001E922\U00010428"},
      {"\u01c5", "\u01c6"},                 // title case
      {"\u13a0", "\uab70"},                 // Cherokee lowers to the later block
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
}

TEST(EqualFold, FoldingBeyondLatin) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"\u03c2", "\u03a3", true},             // final sigma
      {"\u1e9e", "\u00df", true},             // capital sharp s, status S
      {"\uab70", "\u13a0", true},             // Cherokee folds to capitals
      {"\U0001E900x", "\U0001E922X", true},   // four-byte letters
      {"\u0130", "i", false},                 // Turkic dotted I folds with nothing
      {"\u0131", "i", false},
      {"\u00df", "ss", false},
      {"\u0101", "\u0102", false},            // neighbours in a pair table
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(TrimBlanks, SpacesAndTabsAtBothEndsLineEndsAtTheEnd) {
  EXPECT_EQ(trimBlanks(" \tgzip \t\r\n"), "gzip");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  EXPECT_EQ(trimBlanks("\r\nx"), "\r\nx");  // line ends only at the end
  EXPECT_EQ(trimBlanks("\u00a0x"), "\u00a0x");  // not Unicode white space
  EXPECT_EQ(trimBlanks(" \t\r\n"), "");
}

}  // namespace
}  // namespace tavrel
