// Uniquely named temporary files, and the file extension they carry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// The extension of fileName, dot included: from the last "." to the end,
// provided no "/" follows that dot. Empty when there is no such dot or when
// the extension would be longer than 12 bytes. A backslash is an ordinary
// byte.
std::string fileExtension(std::string_view fileName);

// Supplies the numbers that make temporary names unique.
using RandomSource = std::function<uint32_t()>;

// Creates a new, empty file and closes it again; on success *path holds its
// path, on failure *path is left alone.
//
// The directory is dir, or when dir is empty TMPDIR when set and not empty,
// else "/tmp". The name is pattern with its last "*" replaced by a random
// number in decimal (appended when pattern has no "*"). The path is the
// directory, "/" unless the directory already ends in one, and the name.
// The file is created exclusively with permission 0600 (less the umask);
// a name that is taken is retried with a new number, 10,000 attempts in all.
//
// Errors: "open <path>: <reason>" for a failed creation;
// "createtemp <directory>/<pattern with "*" for the number>: file already
// exists" when every attempt met a taken name; "open <path>: file name
// contains a NUL byte", with the NUL shown as \x00, when the path holds one
// (nothing is created then).
Error createTemp(std::string_view dir, std::string_view pattern, std::string* path);

// The same with the numbers drawn from random.
Error createTemp(std::string_view dir, std::string_view pattern, std::string* path,
                 const RandomSource& random);

// The start of every job file's name.
inline constexpr std::string_view kJobFilePrefix = "tavrel-";

// The pattern of a job file's name for createTemp: kJobFilePrefix, "*" and
// fileName's extension.
std::string jobFilePattern(std::string_view fileName);

// True when name is one that a job's temporary file can have: the pattern
// kJobFilePrefix, "*" and an extension as fileExtension yields it, with the
// pattern's last "*" replaced by the decimal form of an unsigned 32-bit
// number ("tavrel-42.pdf", "tavrel-0", "tavrel-*.x9y").
bool isJobTempName(std::string_view name);

}  // namespace tavrel
