/*
 * Body bytes are pulled through Response::read(), where a count of zero without an error means the
 * end.
 */
#include "body_stream.h"

namespace tavrel {

BodyStreambuf::int_type BodyStreambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // A failure is final: later calls report the end without reading the response again.
  if (error_.failed()) return traits_type::eof();
  std::size_t got = 0;
  if (Error err = response_.read(buffer_, sizeof buffer_, &got); err.failed()) {
    error_ = std::move(err);
    return traits_type::eof();
  }
  if (got == 0) return traits_type::eof();
  setg(buffer_, buffer_, buffer_ + got);
  return traits_type::to_int_type(*gptr());
}

std::string readPrefix(Response& response, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    std::size_t got = 0;
    // A short read is not the end, so the loop asks again for what is still lacking.
    if (response.read(out.data() + have, limit - have, &got).failed() || got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

Error copyBody(Response& response, int fd, const std::string& path) {
  return response.writeTo(fd, path);
}

}  // namespace tavrel
