// The stand-in's lazy answers, fetched with an independent HTTPS client that
// leaves the body as it came: the bytes produced on demand arrive whole, and
// compressed ones form one valid gzip stream (its checksum and length
// included).
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "standin.h"
#include "test_ca.h"

namespace tavrel::testing {
namespace {

std::unique_ptr<httplib::SSLClient> rawClient(const StandIn& standIn) {
  auto c = std::make_unique<httplib::SSLClient>("localhost", standIn.port());
  c->set_ca_cert_path(testCertificates().caFile.c_str());
  c->enable_server_certificate_verification(true);
  c->set_decompress(false);
  c->set_read_timeout(30, 0);
  return c;
}

// The content of a complete gzip stream; zlib checks the trailer's CRC and
// length. A marker text when the stream is not that.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not one complete gzip stream: " + std::to_string(rc) + ">";
}

TEST(StandInLazyAnswer, SendsWhatItProducesPlainOrCompressed) {
  StandIn standIn;
  ASSERT_TRUE(standIn.ok()) << standIn.error();
  // Several of the pieces the stand-in compresses at a time, so equal pieces
  // are sent again as they were compressed before.
  const uint64_t count = 3 * (uint64_t{1} << 20) + 12345;
  const std::string want = "head:" + std::string(count, 'z') + ":tail";
  // A body with no piece like another.
  std::string varied;
  for (int i = 0; i < 2'500'000; ++i) varied += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Answer variedAnswer;
  variedAnswer.lazyBody = [varied] {
    auto at = std::make_shared<std::size_t>(0);
    return [varied, at](char* buf, std::size_t n) {
      const std::size_t k = varied.copy(buf, n, *at);
      *at += k;
      return k;
    };
  };

  const struct {
    std::string path;
    Answer answer;
    bool gzip;
    std::string want;
  } cases[] = {
      {"/plain", Answer::generated(200, "head:", 'z', count, ":tail"), false, want},
      {"/gzip", Answer::generated(200, "head:", 'z', count, ":tail"), true, want},
      {"/empty", Answer::generated(200, "", 'z', 0), true, ""},
      {"/varied", variedAnswer, true, varied},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    c.answer.gzip = c.gzip;
    standIn.script("GET", c.path, c.answer);
    auto got = rawClient(standIn)->Get(c.path.c_str());
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
    if (c.gzip) {
      EXPECT_EQ(got->get_header_value("Content-Encoding"), "gzip");
      const std::string body = gunzip(got->body);
      EXPECT_EQ(body.size(), c.want.size()) << body.substr(0, 80);
      EXPECT_TRUE(body == c.want);
    } else {
      EXPECT_FALSE(got->has_header("Content-Encoding"));
      EXPECT_EQ(got->body.size(), c.want.size());
      EXPECT_TRUE(got->body == c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel::testing
