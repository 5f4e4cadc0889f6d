#include "unicode_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef TAVREL_HAVE_ICU
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#endif

namespace tavrel::unicode {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The lookups find a row by binary search on first, so one unsorted,
// overlapping or malformed row silently misplaces many code points.
TEST(UnicodeTables, RowsAreSortedDisjointAndWellFormed) {
  for (const auto& [name, table] : {std::pair{"fold", kSimpleFold}, {"lower", kSimpleLower}}) {
    ASSERT_FALSE(table.empty()) << name;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const CaseRange& r = table[i];
      SCOPED_TRACE(std::string(name) + " row " + std::to_string(i) + " at " + hex(r.first));
      EXPECT_LE(r.first, r.last);
      EXPECT_LE(r.last, 0x10FFFFu);
      EXPECT_TRUE(r.stride == 1 || r.stride == 2);
      EXPECT_EQ((r.last - r.first) % r.stride, 0u);
      EXPECT_NE(r.delta, 0);
      for (char32_t end : {r.first, r.last}) {
        const int64_t to = static_cast<int64_t>(end) + r.delta;
        EXPECT_TRUE(to >= 0 && to <= 0x10FFFF && (to < 0xD800 || to > 0xDFFF)) << to;
      }
      if (i > 0) {
        EXPECT_LT(table[i - 1].last, r.first);
      }
    }
  }
  ASSERT_FALSE(kPrintable.empty());
  for (std::size_t i = 0; i < kPrintable.size(); ++i) {
    const CodeRange& r = kPrintable[i];
    SCOPED_TRACE("printable row " + std::to_string(i) + " at " + hex(r.first));
    EXPECT_LE(r.first, r.last);
    EXPECT_LE(r.last, 0x10FFFFu);
    // Adjacent rows would have been merged by the generator.
    if (i > 0) {
      EXPECT_LT(kPrintable[i - 1].last + 1, r.first);
    }
  }
}

// Code points that tell Unicode 15.0 apart from older data and that probe
// the edges of the row packing (stride gaps, first and last code points),
// so a stale or mis-packed table is caught where ICU is not at hand.
TEST(UnicodeTables, KnownCodePoints) {
  const struct {
    char32_t c, fold, lower;
  } cases[] = {
      {'A', 'a', 'a'},
      {'a', 'a', 'a'},
      {0x0000, 0x0000, 0x0000},
      {0x00DF, 0x00DF, 0x00DF},      // sharp s: no full folding
      {0x1E9E, 0x00DF, 0x00DF},      // capital sharp s folds by status S
      {0x0130, 0x0130, 'i'},         // dotted I: only a T (Turkic) folding
      {0x0131, 0x0131, 0x0131},      // dotless i
      {0x212A, 'k', 'k'},            // Kelvin sign
      {0x017F, 's', 0x017F},         // long s folds, but is already lower case
      {0x03A3, 0x03C3, 0x03C3},
      {0x03C2, 0x03C3, 0x03C2},      // final sigma folds with sigma
      {0x0345, 0x03B9, 0x0345},
      {0x0100, 0x0101, 0x0101},      // in a stride-2 row
      {0x0101, 0x0101, 0x0101},      // the gap of that row
      {0x01C5, 0x01C6, 0x01C6},      // title case
      {0x1F88, 0x1F80, 0x1F80},
      {0x13A0, 0x13A0, 0xAB70},      // Cherokee folds to capitals...
      {0xAB70, 0x13A0, 0xAB70},
      {0x13F8, 0x13F0, 0x13F8},      // ...small letters included
      {0x1C80, 0x0432, 0x1C80},
      {0x2C2F, 0x2C5F, 0x2C5F},      // Glagolitic, Unicode 14
      {0x10570, 0x10597, 0x10597},   // Vithkuqi, Unicode 14
      {0x1E900, 0x1E922, 0x1E922},   // Adlam, four UTF-8 bytes
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
      {0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(simpleFold(c.c)), hex(c.fold)) << "fold of " << hex(c.c);
    EXPECT_EQ(hex(simpleLower(c.c)), hex(c.lower)) << "lower of " << hex(c.c);
  }

  const struct {
    char32_t c;
    bool printable;
  } categories[] = {
      {'A', true},      {'0', true},      {'!', true},      {0x20AC, true},   // Lu Nd Po Sc
      {0x0300, true},   {0x1E030, true},  {0xFFFD, true},   {0x1F600, true},  // Mn Lm So So
      {0x4E00, true},   {0x9FFF, true},   {0xAC00, true},   {0xD7A3, true},   // inside First/Last ranges
      {0x11F00, true},  {0x1F6DC, true},  {0x31350, true},  {0x323AF, true},  // new in Unicode 15
      {' ', false},     {0x00A0, false},  {0x2028, false},  {0x2029, false},  // Zs Zs Zl Zp
      {0x0000, false},  {0x007F, false},  {0x0085, false},  {0x00AD, false},  // Cc Cc Cc Cf
      {0xE0001, false}, {0xE000, false},  {0x10FFFD, false}, {0xD800, false}, // Cf Co Co Cs
      {0x0378, false},  {0xD7A4, false},  {0x323B0, false}, {0x2FFFF, false}, // unassigned
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : categories) {
    EXPECT_EQ(isPrintableCategory(c.c), c.printable) << hex(c.c);
  }
}

#ifdef TAVREL_HAVE_ICU

// ICU stays only as the reference for this test; a mismatch at any code
// point means the tables or their lookups differ from what the host used to do.
TEST(UnicodeTables, AgreeWithIcuAtEveryCodePoint) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char icuVersion[32];
  std::snprintf(icuVersion, sizeof icuVersion, "%d.%d.%d", v[0], v[1], v[2]);
  if (std::string(icuVersion) != kUnicodeVersion) {
    GTEST_SKIP() << "ICU carries Unicode " << icuVersion << ", the tables " << kUnicodeVersion;
  }
  constexpr uint32_t kPrintableMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int foldDiffs = 0, lowerDiffs = 0, categoryDiffs = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto u = static_cast<char32_t>(c);
    const auto icuFold = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    if (simpleFold(u) != icuFold && ++foldDiffs <= 5) {
      ADD_FAILURE() << "fold of " << hex(u) << ": " << hex(simpleFold(u)) << ", ICU " << hex(icuFold);
    }
    const auto icuLower = static_cast<char32_t>(u_tolower(c));
    if (simpleLower(u) != icuLower && ++lowerDiffs <= 5) {
      ADD_FAILURE() << "lower of " << hex(u) << ": " << hex(simpleLower(u)) << ", ICU "
                    << hex(icuLower);
    }
    const bool icuPrintable = (U_GET_GC_MASK(c) & kPrintableMask) != 0;
    if (isPrintableCategory(u) != icuPrintable && ++categoryDiffs <= 5) {
      ADD_FAILURE() << "category of " << hex(u) << ": printable " << isPrintableCategory(u)
                    << ", ICU " << icuPrintable;
    }
  }
  EXPECT_EQ(foldDiffs, 0);
  EXPECT_EQ(lowerDiffs, 0);
  EXPECT_EQ(categoryDiffs, 0);
}

#else

TEST(UnicodeTables, AgreeWithIcuAtEveryCodePoint) {
  GTEST_SKIP() << "ICU's development files were not found at configure time; the comparison "
                  "with ICU is not built";
}

#endif

}  // namespace
}  // namespace tavrel::unicode
