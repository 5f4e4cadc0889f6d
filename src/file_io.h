// Whole-file reading and writing through plain descriptors, with errors that
// name the call and the file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// The name the platform gives a standard descriptor in its error texts
// ("/dev/stdin"), "" for any other descriptor.
std::string_view standardName(int fd);

// Writes all of text to fd, going on after short writes and interruptions.
// Errors name the file as name, or for an empty name the standard
// descriptor fd is ("/dev/stdout").
Error writeAll(int fd, std::string_view text, std::string_view name = {});

// Opens path write-only, creating it with mode or emptying it (an existing
// file keeps its permission bits), writes content and closes it. The result
// is the first failure of open, write or close.
Error writeWholeFile(const std::string& path, std::string_view content, mode_t mode);

// Reads the whole file at path into *content.
Error readWholeFile(const std::string& path, std::string* content);

}  // namespace tavrel
