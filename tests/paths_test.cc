/*
 * Fixes the text rules for paths by comparing exact strings: cleanPath runs over a table of
 * inputs, joinPath over lists of elements whose results come out already cleaned.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// A ".." removes the name before it; with no name left it stays in a relative path and is dropped
// at the root. So in "abc/def/../../../ghi/jkl/../../../mno" two ".." cancel abc and def, the
// third stays, two more cancel ghi and jkl, the sixth stays, and "../../mno" is left.
TEST(CleanPath, LexicalRules) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/", "/"},
      {"//", "/"},
      {"/abc", "/abc"},
      // Trailing separators.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"a/b/c/", "a/b/c"},
      // Doubled separators.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {".abc/..def/...", ".abc/..def/..."},  // names that merely start with dots
      // ".." elements.
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/Users/me/Library/Application Support/../LaunchAgents/",
       "/Users/me/Library/LaunchAgents"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

// Empty elements add no separator, and a list with nothing but empty elements gives "", unlike
// cleanPath, which turns "" into ".".
TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"/home/me", "Library", "Tavrel"}), "/home/me/Library/Tavrel");
  EXPECT_EQ(joinPath({"/home/me/", "Library"}), "/home/me/Library");
  EXPECT_EQ(joinPath({"/home/me//", "./Library/", "x/../Tavrel"}), "/home/me/Library/Tavrel");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
  EXPECT_EQ(joinPath({"a", ".."}), ".");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({}), "");
}

}  // namespace
}  // namespace tavrel
