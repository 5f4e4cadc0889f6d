// The member rules of our JSON records, applied once for every record that is
// read: a description of the record's members points into the value to fill,
// and one reader walks the document against it: a name matches exactly or
// else under simple case folding; unknown members are ignored whatever valid
// value they hold; a later occurrence replaces an earlier one; null changes
// nothing; a value of another kind than the member's makes the document
// unreadable. Memory stays bounded apart from the texts of the members kept,
// which readFirstValue caps.
#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tavrel::jsonrecord {

struct Record;

// One member of a record: its JSON key and exactly one target.
struct Member {
  std::string_view key;
  std::string* text = nullptr;     // a JSON string
  int64_t* integer = nullptr;      // a JSON integer that fits 64 bits, signed
  const Record* record = nullptr;  // a JSON object read by the nested description
};

struct Record {
  std::string_view type;  // named in error texts
  std::vector<Member> members;
};

// Reads a whole document: one value with only JSON white space around it.
// The value is an object (filling rec) or null (leaving rec as it is).
// Strings may hold lone surrogate escapes and bytes that are not UTF-8: each
// is read as U+FFFD. Objects and arrays nest at most 10,000 deep. On failure
// the error is one line saying what and at which byte, and rec may hold part
// of the document; callers read into a scratch value and keep it only on
// success.
Error readWhole(std::string_view document, const Record& rec);

// Reads in up to the end of its first JSON value, of any length; what
// follows is not read and not checked. The texts kept (every text member of
// rec and its nested records, as they stand) may together take at most
// maxKeptBytes bytes: a string that would pass that fails the read at once
// ("json: member \"<key>\" makes the texts kept longer than <maxKeptBytes>
// bytes") without reading further. Otherwise as readWhole.
Error readFirstValue(std::istream& in, const Record& rec,
                     std::size_t maxKeptBytes = std::numeric_limits<std::size_t>::max());

}  // namespace tavrel::jsonrecord
