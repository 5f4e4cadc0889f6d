/*
 * Text is packed by one deflate call into a buffer sized beforehand, and unpacked in a loop
 * through a fixed buffer.
 */
#include "gzip_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace tavrel::testing {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string gzipBytes(std::string_view text) {
  z_stream zs{};
  // 16 + MAX_WBITS is 16 + 15 = 31, which selects a gzip header and trailer instead of zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2";
    return {};
  }
  // deflateBound is an upper limit for a single Z_FINISH call, so one deflate can reach
  // Z_STREAM_END.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate: " << rc;
  return out;
}

std::string gunzipBytes(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: without progress inflate returns Z_BUF_ERROR, not Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Bytes left after the trailer, such as a second member, count as failure.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not one complete gzip stream: " + std::to_string(rc) + ">";
}

}  // namespace tavrel::testing
