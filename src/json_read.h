// Reading the claim answer into a claimPayload by the member rules of
// json_record.h.
#pragma once

#include <cstdint>
#include <istream>

#include "error.h"
#include "host.h"

namespace tavrel {

// A claim answer is read this far after decompression; a first value that
// has not ended by then makes the answer unreadable.
constexpr uint64_t kMaxClaimAnswerBytes = uint64_t{1} << 20;

// Reads a claim answer's body up to the end of its first JSON value into
// *out, which the caller passes fresh; what follows that value is not read.
// The body is an object or null (all members empty or 0). Integers must be
// written as integers that fit 64 bits. At most kMaxClaimAnswerBytes of the
// body are read. On failure *out is left as it was and the error is one line
// that quotes at most a short, escaped excerpt of the body.
Error decodeClaimPayload(std::istream& body, claimPayload* out);

}  // namespace tavrel
