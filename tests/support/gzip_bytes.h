// gzip streams for tests, made with zlib.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::testing {

// One gzip member holding text.
std::string gzipBytes(std::string_view text);

}  // namespace tavrel::testing
