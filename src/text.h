// Text operations on UTF-8: Unicode white-space trimming, lower-casing and
// comparison under Unicode simple case folding.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// True for the characters Unicode counts as white space: U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

// text without the Unicode white space at either end. Bytes that are not
// valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// text with every character mapped to its lower-case form (simple mapping);
// bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view text);

// True when a and b are equal under Unicode simple case folding, so "K",
// "k" and the Kelvin sign compare equal. Invalid bytes compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

// ASCII letter case only, for protocol names (headers, schemes, hosts) where
// Unicode folding would be wrong.
char asciiLower(char c);
std::string asciiLower(std::string_view text);
bool asciiEqualFold(std::string_view a, std::string_view b);

// Protocol text (a header line, a NO_PROXY entry) without the blanks around
// it: spaces and tabs at either end, and also CR and LF at its end.
std::string_view trimBlanks(std::string_view text);

// Decodes the UTF-8 character that starts text[i]; stores its length in *len.
// Returns -1 with *len = 1 when text[i] does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
int32_t decodeUTF8(std::string_view text, std::size_t i, std::size_t* len);

}  // namespace tavrel
