// Reading JSON documents into our records by the member rules: a name matches
// exactly or else under case folding; unknown members are ignored; a later
// occurrence replaces an earlier one; null changes nothing; a value of
// another kind than the member's makes the document unreadable.
#pragma once

#include <istream>

#include "error.h"
#include "host.h"

namespace tavrel {

// Reads a claim answer's body up to the end of its first JSON value into
// *out, which the caller passes fresh; what follows that value is not read.
// The body is an object or null (all members empty or 0). Integers must be
// written as integers that fit 64 bits. On failure *out is left as it was and
// the error, one line, is the JSON reader's.
Error decodeClaimPayload(std::istream& body, claimPayload* out);

}  // namespace tavrel
