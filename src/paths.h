// Lexical path handling: joining and cleaning, never touching the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrel {

// The shortest lexically equivalent path: doubled separators, "." elements,
// ".." elements with the element before them, and a trailing separator
// removed. "" becomes ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace tavrel
