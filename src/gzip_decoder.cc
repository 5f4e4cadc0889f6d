#include "gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tavrel {

struct GzipDecoder::State {
  z_stream z{};
  bool initialised = false;
  // Some input was used: an end of input is clean only after a member.
  bool started = false;
  // The last member ended; further input begins a new member.
  bool memberEnded = false;
  Error failure;

  State() {
    // 16 + MAX_WBITS: a gzip wrapper only, no raw deflate or zlib wrapper.
    const int rc = inflateInit2(&z, 16 + MAX_WBITS);
    if (rc == Z_OK) {
      initialised = true;
    } else {
      failure = Error(rc == Z_MEM_ERROR ? "gzip: out of memory" : "gzip: cannot start decoding");
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (initialised) inflateEnd(&z);
  }

  void fail(int rc) {
    std::string why;
    if (rc == Z_MEM_ERROR) {
      why = "out of memory";
    } else if (z.msg != nullptr) {
      why = z.msg;
    } else {
      why = "invalid data";
    }
    failure = Error("gzip: " + why);
  }
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() = default;

Error GzipDecoder::decode(std::string_view* in, char* out, std::size_t cap,
                          std::size_t* produced) {
  *produced = 0;
  State& s = *state_;
  if (s.failure.failed()) return s.failure;
  while (*produced < cap) {
    if (s.memberEnded) {
      if (in->empty()) break;
      // Another member follows: decode it like the first.
      if (inflateReset(&s.z) != Z_OK) {
        s.fail(Z_STREAM_ERROR);
        break;
      }
      s.memberEnded = false;
    }
    const auto inLen = static_cast<uInt>(std::min<std::size_t>(in->size(), UINT_MAX));
    const auto outLen = static_cast<uInt>(std::min<std::size_t>(cap - *produced, UINT_MAX));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    s.z.avail_in = inLen;
    s.z.next_out = reinterpret_cast<Bytef*>(out + *produced);
    s.z.avail_out = outLen;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t used = inLen - s.z.avail_in;
    const std::size_t made = outLen - s.z.avail_out;
    in->remove_prefix(used);
    *produced += made;
    s.started = s.started || used > 0;
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
      continue;
    }
    // No progress is possible without more input (or more room).
    if (rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      s.fail(rc);
      break;
    }
    if (in->empty() && s.z.avail_out > 0) break;
  }
  // What was decoded before a failure is handed out first; the failure
  // comes with the next call.
  if (s.failure.failed() && *produced == 0) return s.failure;
  return {};
}

Error GzipDecoder::finish() const {
  const State& s = *state_;
  if (s.failure.failed()) return s.failure;
  if (!s.started || s.memberEnded) return {};
  return Error("unexpected EOF");
}

}  // namespace tavrel
