/*
 * Creates uniquely named files and later recognises the names given to job files. createTemp
 * splits a pattern at its last star, puts a random number there and lets an exclusive open decide
 * whether the name is free. isJobTempName runs that substitution backwards, so it must stay in
 * step with jobFilePattern and createTemp; fileExtension serves both sides of the rule.
 */
#include "tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tavrel {
namespace {

constexpr std::size_t kMaxExtensionBytes = 12;
constexpr int kCreateAttempts = 10000;

std::string temporaryDirectory() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The path as it would appear in a message, with NUL bytes made visible.
std::string showNul(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

// The decimal form of an unsigned 32-bit number, as std::to_string writes it.
bool isUint32Decimal(std::string_view digits) {
  // Ten digits are the length of 4294967295, so the 64-bit sum below cannot overflow before the
  // final range check.
  if (digits.empty() || digits.size() > 10) return false;
  // "0" passes but "042" does not, since std::to_string writes no leading zeros.
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= UINT32_MAX;
}

}  // namespace

std::string fileExtension(std::string_view fileName) {
  for (std::size_t i = fileName.size(); i > 0; --i) {
    const char c = fileName[i - 1];
    if (c == '/') return {};
    if (c == '.') {
      const std::string_view ext = fileName.substr(i - 1);
      // The dot counts towards the limit, so at most eleven bytes may follow it; a longer
      // extension is dropped whole, not shortened.
      if (ext.size() > kMaxExtensionBytes) return {};
      return std::string(ext);
    }
  }
  return {};
}

Error createTemp(std::string_view dir, std::string_view pattern, std::string* path) {
  // arc4random needs no seeding and gives different numbers in every process.
  return createTemp(dir, pattern, path, [] { return static_cast<uint32_t>(arc4random()); });
}

Error createTemp(std::string_view dir, std::string_view pattern, std::string* path,
                 const RandomSource& random) {
  std::string prefix = dir.empty() ? temporaryDirectory() : std::string(dir);
  // back() needs a non-empty string, which both choices above guarantee.
  if (prefix.back() != '/') prefix += '/';
  std::string suffix;
  if (const std::size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix += pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  } else {
    prefix += pattern;
  }

  // open() would stop reading the path at a NUL and create a file under a
  // shorter name than the caller asked for.
  if (prefix.find('\0') != std::string::npos || suffix.find('\0') != std::string::npos) {
    return Error("open " + showNul(prefix + std::to_string(random()) + suffix) +
                 ": file name contains a NUL byte");
  }

  for (int attempt = 1;; ++attempt) {
    const std::string name = prefix + std::to_string(random()) + suffix;
    int fd;
    // An interrupted open is repeated under the same name and does not use up an attempt.
    do {
      // O_EXCL makes the open fail when the name exists, even as a symbolic link, so no existing
      // file is reused.
      fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      close(fd);
      *path = name;
      return {};
    }
    // Saved at once, because building the message could change errno.
    const int err = errno;
    if (err != EEXIST) return Error::fromErrno("open", name, err);
    if (attempt == kCreateAttempts) {
      return Error("createtemp " + prefix + "*" + suffix + ": file already exists");
    }
  }
}

// An extension may hold a star itself: "a.x*y" gives "tavrel-*.x*y", and createTemp then replaces
// the second star, leaving the first in the name.
std::string jobFilePattern(std::string_view fileName) {
  std::string pattern(kJobFilePrefix);
  pattern += '*';
  pattern += fileExtension(fileName);
  return pattern;
}

bool isJobTempName(std::string_view name) {
  constexpr std::string_view kPrefix = kJobFilePrefix;
  if (!name.starts_with(kPrefix)) return false;
  // The number took the place of the pattern's last "*": no "*" follows it.
  const std::size_t lastStar = name.rfind('*');
  const std::size_t first =
      lastStar == std::string_view::npos ? kPrefix.size() : std::max(kPrefix.size(), lastStar + 1);
  // Tries each run of one to ten digits as the random number. For "tavrel-42.pdf", taking "4"
  // leaves "2.pdf", which is no extension; taking "42" leaves ".pdf" and matches.
  for (std::size_t at = first; at < name.size(); ++at) {
    for (std::size_t len = 1; len <= 10 && at + len <= name.size(); ++len) {
      if (!isUint32Decimal(name.substr(at, len))) continue;
      std::string pattern(name.substr(0, at));
      pattern += '*';
      pattern += name.substr(at + len);
      if (!pattern.starts_with(kPrefix) || pattern[kPrefix.size()] != '*') continue;
      const std::string_view ext = std::string_view(pattern).substr(kPrefix.size() + 1);
      // An extension must come back from fileExtension unchanged; the empty one does too, which
      // lets "tavrel-0" through.
      if (fileExtension(ext) == ext) return true;
    }
  }
  return false;
}

}  // namespace tavrel
