// Undoes a gzip content encoding piece by piece, in constant memory: the
// caller hands in compressed bytes as they arrive and pulls out at most as
// many decoded bytes as it has room for. Every member of a multi-member
// stream is decoded, and each member's CRC and length are checked.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "error.h"

namespace tavrel {

class GzipDecoder {
 public:
  GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Decodes from the front of *in into out, which has room for cap bytes:
  // stores the count of decoded bytes in *produced and removes what was used
  // from *in. It stops when out is full or *in is used up; some input may
  // then stay in the decoder, so with *produced == cap call again, even with
  // empty input. *produced == 0 with *in empty means more input is needed.
  // Fails on bytes that are not gzip or on a member whose CRC or length does
  // not match, with a one-line text; every later call fails the same way.
  // Bytes decoded before such a failure are handed out first, so the call
  // that meets it may succeed and the next one fails.
  Error decode(std::string_view* in, char* out, std::size_t cap, std::size_t* produced);

  // For the end of the input: none when the input was empty or ended just
  // after a member; otherwise "unexpected EOF" (or the earlier failure).
  Error finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
