// Reading the claim answer into a claimPayload by the member rules of
// json_record.h.
#pragma once

#include <cstdint>
#include <istream>

#include "error.h"
#include "host.h"

namespace tavrel {

// The texts a claim answer's job keeps (id, file name, colour and the two
// URLs) take at most this many bytes together. The answer itself may be of
// any length: what is not kept costs no memory, and the request's time
// limit bounds how long it is read.
constexpr std::size_t kMaxClaimTextBytes = std::size_t{1} << 20;

// Reads a claim answer's body up to the end of its first JSON value into
// *out, which the caller passes fresh; what follows that value is not read.
// The body is an object or null (all members empty or 0). Integers must be
// written as integers that fit 64 bits. Texts kept beyond
// kMaxClaimTextBytes fail the read. On failure *out is left as it was and
// the error is one line that quotes at most a short, escaped excerpt of the
// body.
Error decodeClaimPayload(std::istream& body, claimPayload* out);

}  // namespace tavrel
