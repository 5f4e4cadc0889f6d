// Reading a response body through the standard stream interface, for readers
// that take a std::istream (the JSON reader), and copying it into a file.
#pragma once

#include <streambuf>
#include <string>

#include "error.h"
#include "http_client.h"

namespace tavrel {

// A read-only stream buffer over a response body. A failed read ends the
// stream; error() then tells why the body ended early.
class BodyStreambuf : public std::streambuf {
 public:
  explicit BodyStreambuf(Response& response) : response_(response) {}
  const Error& error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  Response& response_;
  char buffer_[16384];
  Error error_;
};

// Up to limit bytes from the start of the body; a failed read ends it early.
std::string readPrefix(Response& response, std::size_t limit);

// Copies the rest of the body into fd. Fails with the body's read error or
// the write's error, naming path.
Error copyBody(Response& response, int fd, const std::string& path);

}  // namespace tavrel
