// The member rules of our JSON records, applied once for every record that is
// read: a description of the record's members points into the value to fill,
// and one reader walks the document against it.
#pragma once

#include <cstdint>
#include <istream>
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
// On failure rec may hold part of the document; callers read into a scratch
// value and keep it only on success.
Error readWhole(std::string_view document, const Record& rec);

// Reads in up to the end of its first JSON value; what follows is not read
// and not checked. Otherwise as readWhole.
Error readFirstValue(std::istream& in, const Record& rec);

}  // namespace tavrel::jsonrecord
