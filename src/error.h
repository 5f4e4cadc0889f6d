// Error values: every operation that can fail returns one. None means success;
// otherwise it carries one line of text for a console message, a log line or a
// status report. No exception crosses our functions.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // An error with the given text.
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // A system call's failure in the platform's words: "<op> <path>: <reason>",
  // or "<op>: <reason>" when path is empty. errnum stays available through
  // sysErrno() for callers that treat some causes differently.
  static Error fromErrno(std::string_view op, std::string_view path, int errnum) {
    std::string text(op);
    if (!path.empty()) {
      text += ' ';
      text += path;
    }
    text += ": ";
    text += std::strerror(errnum);
    Error e(std::move(text));
    e.errno_ = errnum;
    return e;
  }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

  // The errno behind a fromErrno error, 0 for any other.
  int sysErrno() const { return errno_; }

 private:
  bool failed_ = false;
  std::string text_;
  int errno_ = 0;
};

}  // namespace tavrel
