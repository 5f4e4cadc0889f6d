// gzip streams for tests, made and read with zlib.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::testing {

// n bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

// One gzip member holding text.
std::string gzipBytes(std::string_view text);

// The content of bytes when they are exactly one complete gzip stream (zlib
// checks the trailer's CRC and length); otherwise a text in angle brackets
// that says what went wrong, which no test expects as content.
std::string gunzipBytes(std::string_view bytes);

}  // namespace tavrel::testing
