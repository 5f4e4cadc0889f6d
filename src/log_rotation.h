// Keeping the log file bounded: once it passes its limit its content moves to
// a second file beside it and the log goes on empty, in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "error.h"

namespace tavrel {

// The log moves aside once it is larger than this.
constexpr uint64_t kLogRotateBytes = uint64_t{10} << 20;

// Copies the whole content of the log file at fd (open for reading) to
// path + ".1", replacing that file, with the log's permission bits; then
// empties the log in place, so every descriptor open on it (the launch
// service's standard output and error included) goes on writing to the live
// file, which keeps its mode. The copy is built under path + ".1.tmp" and
// renamed into place, so ".1" is always a whole former log. Of sharers, the
// descriptors that do not append and are open on the same file are moved to
// its new end: they would otherwise write at their old offset and leave a
// run of zero bytes before their text. The log is emptied even when the
// copy fails, so the directory stays bounded; the error is the first failure.
Error rotateLog(int fd, const std::string& path, std::initializer_list<int> sharers);

}  // namespace tavrel
