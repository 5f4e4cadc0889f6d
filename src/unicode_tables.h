// The three Unicode properties the host needs per code point (simple case
// folding, simple lower-casing and the general category behind "printable"),
// looked up in compact range tables. The tables live in unicode_tables.cc,
// which tools/gen_unicode_tables.py generates from the Unicode Character
// Database; the lookups below are the only code that reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace tavrel::unicode {

// Version of the Unicode Character Database the tables were generated from.
extern const char kUnicodeVersion[];

// The code points first, first + stride, ..., last each map to themselves
// plus delta; a code point between first and last that is off the stride
// maps to itself. In a table, rows are sorted by first and their
// [first, last] spans never overlap, so one binary search finds the row.
struct CaseRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t stride;  // 1, or 2 for alternating upper/lower pairs
};

// The code points first to last inclusive. In a table, rows are sorted,
// disjoint and never adjacent.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// CaseFolding.txt entries with status C (common) and S (simple).
extern const std::span<const CaseRange> kSimpleFold;
// UnicodeData.txt simple lower-case mappings (field 13).
extern const std::span<const CaseRange> kSimpleLower;
// Code points whose general category is a letter, mark, number, punctuation
// or symbol (L*, M*, N*, P*, S*).
extern const std::span<const CodeRange> kPrintable;

// c mapped through table; c itself where no row covers it.
inline char32_t mapCase(std::span<const CaseRange> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t v, const CaseRange& r) { return v < r.first; });
  if (it == table.begin()) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

// True when a row of table contains c.
inline bool contains(std::span<const CodeRange> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last;
}

// Simple case folding: one code point to one, so lengths never change and
// U+00DF stays itself; U+0130 and U+0131 fold with nothing else. Values
// above U+10FFFF come back unchanged.
inline char32_t simpleFold(char32_t c) { return mapCase(kSimpleFold, c); }

// Simple lower-case mapping: one code point to one (U+0130 becomes "i").
inline char32_t simpleLower(char32_t c) { return mapCase(kSimpleLower, c); }

// True for letters, marks, numbers, punctuation and symbols; false for
// separators (the blank included), controls, format characters, surrogates,
// private use and unassigned code points.
inline bool isPrintableCategory(char32_t c) { return contains(kPrintable, c); }

}  // namespace tavrel::unicode
