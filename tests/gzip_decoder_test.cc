// The gzip decoder alone: every member, checks that fail, streams that end
// early, and output that never exceeds the room given, whatever the input's
// and the output's piece sizes.
#include "gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "gzip_bytes.h"

namespace tavrel {
namespace {

using testing::gzipBytes;
using testing::randomBytes;

struct Decoded {
  std::string out;
  std::string error;  // the first failure of decode or finish
};

// Feeds input in pieces of inPiece bytes and pulls output with room for
// outRoom bytes at a time, as a reader of a body would.
Decoded decodeAll(const std::string& input, std::size_t inPiece, std::size_t outRoom) {
  GzipDecoder d;
  Decoded r;
  std::string room(outRoom, '\0');
  for (std::size_t at = 0;; at += inPiece) {
    const bool last = at >= input.size();
    std::string_view in = last ? std::string_view{}
                               : std::string_view(input).substr(at, inPiece);
    for (;;) {
      std::size_t got = 0;
      const Error e = d.decode(&in, room.data(), room.size(), &got);
      EXPECT_LE(got, room.size());
      if (e.failed()) {
        r.error = e.text();
        return r;
      }
      r.out.append(room.data(), got);
      if (got == 0) break;
    }
    EXPECT_TRUE(in.empty()) << "input left over while the decoder asks for more";
    if (last) break;
  }
  if (const Error e = d.finish(); e.failed()) r.error = e.text();
  return r;
}

TEST(GzipDecoder, DecodesOrFailsByTheTable) {
  const std::string text = "The quick brown fox jumps over the lazy dog.\n";
  const std::string noise = randomBytes(300000, 1);
  const std::string one = gzipBytes(text);
  std::string badCrc = one;
  badCrc[badCrc.size() - 8] ^= 0x01;
  std::string badLength = one;
  badLength[badLength.size() - 4] ^= 0x01;
  const struct {
    std::string name;
    std::string input;
    std::string out;    // everything decoded, also before a failure
    std::string error;  // empty: the stream ends cleanly
  } cases[] = {
      {"no input at all", "", "", ""},
      {"one member", one, text, ""},
      {"two members", one + gzipBytes("second"), text + "second", ""},
      {"an empty member between two", one + gzipBytes("") + one, text + text, ""},
      {"incompressible bytes", gzipBytes(noise), noise, ""},
      {"cut inside the trailer", one.substr(0, one.size() - 3), text, "unexpected EOF"},
      {"cut before the trailer", one.substr(0, one.size() - 8), text, "unexpected EOF"},
      {"only the header", one.substr(0, 10), "", "unexpected EOF"},
      {"a second member cut after its header", one + gzipBytes("second").substr(0, 10), text,
       "unexpected EOF"},
      {"a lone magic byte after a member", one + "\x1f", text, "unexpected EOF"},
      {"a wrong CRC", badCrc, text, "gzip: incorrect data check"},
      {"a wrong length", badLength, text, "gzip: incorrect length check"},
      {"not gzip", "plain text, not compressed", "", "gzip: incorrect header check"},
      {"garbage after a member", one + "garbage", text, "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    for (const std::size_t inPiece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      for (const std::size_t outRoom : {std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(c.name + ", input by " + std::to_string(inPiece) + ", output by " +
                     std::to_string(outRoom));
        const Decoded got = decodeAll(c.input, inPiece, outRoom);
        EXPECT_EQ(got.error, c.error);
        EXPECT_TRUE(got.out == c.out) << got.out.size() << " bytes instead of " << c.out.size();
      }
    }
  }
}

TEST(GzipDecoder, NoCutOfAStreamReadsAsComplete) {
  const std::string whole = gzipBytes(randomBytes(2000, 2)) + gzipBytes("tail of the stream");
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    const Decoded got = decodeAll(whole.substr(0, cut), 512, 512);
    if (cut == whole.size() - gzipBytes("tail of the stream").size()) {
      // Exactly at the end of the first member: a whole stream of one member.
      EXPECT_EQ(got.error, "");
      continue;
    }
    EXPECT_EQ(got.error, "unexpected EOF") << "cut after " << cut << " bytes";
  }
}

TEST(GzipDecoder, AFailureStays) {
  GzipDecoder d;
  std::string_view in = "not gzip at all";
  char out[64];
  std::size_t got = 0;
  EXPECT_EQ(d.decode(&in, out, sizeof out, &got).text(), "gzip: incorrect header check");
  const std::string valid = gzipBytes("x");
  in = valid;
  EXPECT_EQ(d.decode(&in, out, sizeof out, &got).text(), "gzip: incorrect header check");
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(d.finish().text(), "gzip: incorrect header check");
}

}  // namespace
}  // namespace tavrel
