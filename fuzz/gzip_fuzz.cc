// The gzip decoder. Two properties: any bytes at all, fed in pieces of any
// size, are decoded or refused without a crash and without holding more than
// the decoder's window; and a payload compressed here (in one or two
// members) comes back exactly, however the compressed stream is cut up and
// however small the room for the output.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gzip_decoder.h"

namespace tavrel::fuzz {
namespace {

// payload as one gzip member, compressed by zlib itself.
std::string gzipMember(std::string_view payload) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, payload.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds stream to a fresh decoder in pieces of `piece` bytes with `room`
// bytes for the output; *out gets what came out. Returns the first failure,
// finish()'s included.
Error decodeAll(std::string_view stream, std::size_t piece, std::size_t room, std::string* out) {
  GzipDecoder decoder;
  std::string buf(room, '\0');
  while (true) {
    std::string_view in = stream.substr(0, piece);
    stream.remove_prefix(in.size());
    while (true) {
      std::size_t produced = 0;
      const std::size_t before = in.size();
      if (Error e = decoder.decode(&in, buf.data(), room, &produced); e.failed()) {
        FUZZ_CHECK(oneLine(e.text()));
        return e;
      }
      FUZZ_CHECK(produced <= room);
      out->append(buf.data(), produced);
      if (produced == 0 && in.size() == before) break;
    }
    if (stream.empty()) break;
  }
  return decoder.finish();
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t room = 1 + data[1] % 257;
  const std::string_view bytes = asText(data + 2, size - 2);

  // Arbitrary bytes: refused or decoded, one line of text either way.
  std::string ignored;
  (void)decodeAll(bytes, piece, room, &ignored);

  // A payload of our own, split into two members at its middle.
  const std::string_view first = bytes.substr(0, bytes.size() / 2);
  const std::string_view second = bytes.substr(first.size());
  const std::string stream = gzipMember(first) + gzipMember(second);
  std::string decoded;
  const Error e = decodeAll(stream, piece, room, &decoded);
  FUZZ_CHECK(e.ok());
  FUZZ_CHECK(decoded == bytes);

  // Cut short anywhere before its end, the same stream must not pass as whole.
  const std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % stream.size();
  if (cut > 0) {
    std::string partial;
    FUZZ_CHECK(decodeAll(std::string_view(stream).substr(0, cut), piece, room, &partial).failed() ||
               cut == gzipMember(first).size());
  }
  return 0;
}
