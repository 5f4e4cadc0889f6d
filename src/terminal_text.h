// Outside text (file names, URLs, texts of servers and libraries) made safe
// for a console or log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// text with every character that a terminal or a log reader would act on
// written as a visible escape, everything else unchanged:
//   line feed, carriage return and tab as \n, \r and \t;
//   every other C0 control character and DEL as \x and two lower-case
//   hexadecimal digits (ESC as \x1b);
//   every C1 control character (U+0080 to U+009F, two bytes in UTF-8) as
//   \u00 and two lower-case hexadecimal digits (\u0085);
//   every byte 0x80 to 0x9F that is not part of a valid UTF-8 sequence as \x
//   and two digits, since an 8-bit terminal reads such a byte as C1.
// Other bytes that are not valid UTF-8 pass unchanged: no terminal acts on
// them. A backslash is not escaped, so the result cannot be decoded back; it
// is meant for reading.
std::string escapeControls(std::string_view text);

// Outside text can be as long as a service's answer; a line shows at most
// this much of it.
inline constexpr std::size_t kExcerptBytes = 1024;

// The length of text's longest prefix of at most maxBytes bytes that does not
// end inside a UTF-8 sequence; text.size() when it fits whole.
std::size_t excerptLength(std::string_view text, std::size_t maxBytes = kExcerptBytes);

// What follows a cut excerpt: "..." and the whole text's length, so a reader
// sees that and how much was left out. Empty when nothing was cut.
std::string excerptTail(std::string_view text, std::size_t shown);

// text cut to excerptLength, followed by its excerptTail.
std::string excerpt(std::string_view text, std::size_t maxBytes = kExcerptBytes);

}  // namespace tavrel
