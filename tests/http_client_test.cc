// The HTTPS client against real servers: the stand-in print service, a plain
// HTTP server, tinyproxy and nginx. Certificates come from the test CA alone.
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gzip_bytes.h"
#include "scoped_env.h"
#include "scripted_http_server.h"
#include "servers.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "loopback.h"
#include "test_platform.h"
#include "url.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

constexpr char kAwaitingHeaders[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr char kReadingBody[] =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// What one call gave: the error of send, or the status and the whole body
// with the error that ended the reading, if any.
struct Outcome {
  std::string error;
  int status = 0;
  std::string body;
  std::string readError;
};

Outcome fetch(HttpClient& client, const HttpRequest& req, std::size_t chunk = 4096) {
  Outcome out;
  Response response;
  if (Error e = client.send(req, &response); e.failed()) {
    out.error = e.text();
    EXPECT_FALSE(response.isOpen()) << "a failed send leaves the response closed";
    return out;
  }
  out.status = response.status();
  std::string buf(chunk, '\0');
  for (;;) {
    std::size_t got = 0;
    if (Error e = response.read(buf.data(), buf.size(), &got); e.failed()) {
      out.readError = e.text();
      break;
    }
    if (got == 0) break;
    out.body.append(buf.data(), got);
  }
  return out;
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "Get", "Post": how an error text names the method.
std::string methodTitleOf(const std::string& method) {
  return method.substr(0, 1) + lower(method.substr(1));
}

std::vector<std::string> headerNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(lower(h.first));
  std::sort(names.begin(), names.end());
  return names;
}

// The URL a recorded request was sent to.
std::string urlOf(const RecordedRequest& r) { return "https://" + r.host + r.target; }

// The client trusts only the test CA (no system bundle through SSL_CERT_DIR)
// and starts without any proxy variable.
struct ClientEnvironment {
  ClientEnvironment() {
    env.set("SSL_CERT_FILE", testing::testCertificates().caFile);
    env.set("SSL_CERT_DIR", emptyDir.path());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.unset(name);
    }
  }
  testing::TempDir emptyDir;
  testing::ScopedEnv env;
};

// A plain HTTP server on 127.0.0.1 that records what arrives and answers
// every request through answer.
class PlainServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit PlainServer(Handler answer) {
    // One request per connection, so stopping never waits for an idle one.
    server_.set_keep_alive_max_count(1);
    auto record = [this, answer](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      answer(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PlainServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<httplib::Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;
};

// A plain TCP server on 127.0.0.1 that answers each connection with raw
// bytes after the request's headers have arrived, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    if (!listener_.ok()) {
      ADD_FAILURE() << "raw server: " << listener_.error();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    listener_.shutDown();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  void serve() {
    for (;;) {
      const int conn = listener_.accept();
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (::write(conn, reply_.data(), reply_.size()) < 0) ADD_FAILURE() << "raw write";
      close(conn);
    }
  }

  std::string reply_;
  testing::LoopbackListener listener_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.ok()) << standIn.error();
  }

  std::string url(const std::string& path) const { return standIn.url("localhost", path); }

  static HttpClient clientWithTimeout(std::chrono::milliseconds timeout) {
    HttpClientOptions options;
    options.timeout = timeout;
    return HttpClient(options);
  }

  ClientEnvironment environment;
  testing::StandIn standIn;
  HttpClient client;  // closes its connections before the stand-in stops
};

TEST_F(HttpClientTest, SendsTheGivenHeadersAndNoneOfCurlsOwn) {
  standIn.answerAlways("*", "/echo", Answer::json(200, "{}"));
  // Large enough that curl would ask for "100-continue" on its own.
  const std::string big(1536 * 1024, 'x');
  const struct {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    bool jsonType;
    std::string wantLength;  // empty: no Content-Length
  } cases[] = {
      {"POST without body, like a claim", "POST", std::nullopt, false, "0"},
      {"POST with a body, like a report", "POST", std::string("{\"a\":1}"), true, "7"},
      {"POST with an empty body", "POST", std::string(), true, "0"},
      {"POST with a large body", "POST", big, true, std::to_string(big.size())},
      {"GET, like a download", "GET", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    std::vector<std::string> headers = {"Authorization: Bearer 0aF9", "User-Agent: Probe/1.0 (x)"};
    if (c.jsonType) headers.push_back("Content-Type: application/json");
    const Outcome o = fetch(client, {c.method, url("/echo"), headers, c.body});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "{}");

    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_TRUE(r.body == c.body.value_or("")) << "body of " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Authorization"), "Bearer 0aF9");
    EXPECT_EQ(r.header("User-Agent"), "Probe/1.0 (x)");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Length"), c.wantLength);
    EXPECT_EQ(r.header("Content-Type"), c.jsonType ? "application/json" : "");
    std::vector<std::string> want = {"accept-encoding", "authorization", "host", "user-agent"};
    if (!c.wantLength.empty()) want.push_back("content-length");
    if (c.jsonType) want.push_back("content-type");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(headerNames(r), want) << "no Accept, Expect or other header of curl's own";
  }
}

TEST_F(HttpClientTest, KeepsOneConnectionAcrossCallsAndRedirectsButNoCookies) {
  Answer withCookie = Answer::json(200, "{\"n\":1}");
  withCookie.headers.push_back({"Set-Cookie", "session=1; Path=/"});
  standIn.answerAlways("*", "/a", withCookie);
  Answer moved = Answer::redirect(302, "/a");
  moved.headers.push_back({"Set-Cookie", "hop=2; Path=/"});
  standIn.script("POST", "/moved", moved);
  const HttpRequest calls[] = {
      {"POST", url("/a"), {}, std::nullopt},
      {"GET", url("/a"), {}, std::nullopt},
      {"POST", url("/moved"), {}, std::string("{}")},
  };
  for (const HttpRequest& req : calls) {
    const Outcome o = fetch(client, req);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.body, "{\"n\":1}");
  }
  const auto got = standIn.requests();
  ASSERT_EQ(got.size(), 4u);
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(r.connection, got[0].connection) << r.method << " " << r.target;
    EXPECT_EQ(r.headerCount("Cookie"), 0u);
  }
}

TEST_F(HttpClientTest, UndoesGzipWhileTheCallerReadsInSmallPieces) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  Answer gz;
  gz.body = text;
  gz.gzip = true;
  gz.headers = {{"Content-Type", "text/plain"}};
  standIn.script("GET", "/doc.txt", gz);

  const Outcome o = fetch(client, {"GET", url("/doc.txt"), {}, std::nullopt}, 1000);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.readError, "");
  EXPECT_EQ(o.body.size(), text.size());
  EXPECT_TRUE(o.body == text);
}

// One table for the redirect rules; every hop that arrives is compared.
// n zero bytes, gzip-compressed without ever holding them.
std::string gzippedZeros(std::size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  unsigned char buf[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    if (zs.avail_in == 0 && n > 0) {
      const std::size_t k = std::min(n, zeros.size());
      zs.next_in = zeros.data();
      zs.avail_in = static_cast<uInt>(k);
      n -= k;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    deflate(&zs, flush);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
  } while (!(flush == Z_FINISH && zs.avail_out != 0));
  deflateEnd(&zs);
  return out;
}

// Bytes of heap in use right now, -1 where the C library cannot tell.
long long heapInUse() { return testing::allocatorBytesInUse(); }

// gzip is undone by the client only when the answer says exactly gzip (any
// letter case), member by member and checked to its end; every other encoding
// reaches the caller byte for byte.
TEST_F(HttpClientTest, UndoesGzipAloneAndWhollyAndPassesOtherEncodingsThrough) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "row " + std::to_string(i * 31) + "\n";
  const std::string gz = testing::gzipBytes(text);
  const std::string cut = gz.substr(0, gz.size() - 20000);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] ^= 0x20;
  const std::string deflated = [&] {
    std::string z(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf len = static_cast<uLongf>(z.size());
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &len,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    z.resize(len);
    return z;
  }();
  const struct {
    std::string name;
    std::string encoding;  // the answer's Content-Encoding, none when empty
    std::string body;      // as sent, with a Content-Length of its size
    std::string want;      // what the caller reads, also before a failure
    std::string readError;  // after the URL and ": "
  } cases[] = {
      {"gzip", "gzip", gz, text, ""},
      {"GZIP in capitals", "GZIP", gz, text, ""},
      {"two members", "gzip", gz + testing::gzipBytes("and more"), text + "and more", ""},
      {"cut short with a matching length", "gzip", cut, "", "unexpected EOF (while reading body)"},
      {"a wrong CRC", "gzip", badCrc, text, "gzip: incorrect data check (while reading body)"},
      {"deflate is not undone", "deflate", deflated, deflated, ""},
      {"x-custom", "x-custom", "\x01\x02 opaque \xff", "\x01\x02 opaque \xff", ""},
      {"br", "br", "\x8b\x02\x80hello\x03", "\x8b\x02\x80hello\x03", ""},
      {"gzip stacked on another", "gzip, x-custom", gz, gz, ""},
      {"gzip bytes without the header", "", gz, gz, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    Answer a;
    a.body = c.body;
    if (!c.encoding.empty()) a.headers = {{"Content-Encoding", c.encoding}};
    standIn.script("GET", "/encoded", a);
    const Outcome o = fetch(client, {"GET", url("/encoded"), {}, std::nullopt}, 1000);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.readError, c.readError.empty() ? "" : "Get " + quote(url("/encoded")) + ": " +
                                                          c.readError);
    if (c.name.rfind("cut", 0) == 0) {
      // Whatever was decoded before the end, never the whole text.
      EXPECT_LT(o.body.size(), text.size());
      EXPECT_TRUE(text.compare(0, o.body.size(), o.body) == 0);
    } else {
      EXPECT_TRUE(o.body == c.want) << o.body.size() << " bytes instead of " << c.want.size();
    }
    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headerCount("Accept-Encoding"), 1u);
    EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  }
}

TEST_F(HttpClientTest, HoldsLittleOfAWellCompressedBody) {
  if (heapInUse() < 0) GTEST_SKIP() << "no way to tell the heap in use";
  constexpr std::size_t kSize = std::size_t{128} << 20;
  Answer zeros;
  zeros.body = gzippedZeros(kSize);
  zeros.headers = {{"Content-Encoding", "gzip"}};
  standIn.script("GET", "/zeros", zeros);

  const long long before = heapInUse();
  long long most = 0;
  Response response;
  ASSERT_TRUE(client.send({"GET", url("/zeros"), {}, std::nullopt}, &response).ok());
  std::size_t total = 0, nonZero = 0;
  char buf[4096];
  for (;;) {
    std::size_t got = 0;
    const Error e = response.read(buf, sizeof buf, &got);
    ASSERT_TRUE(e.ok()) << e.text();
    if (got == 0) break;
    most = std::max(most, heapInUse() - before);
    total += got;
    nonZero += static_cast<std::size_t>(std::count_if(buf, buf + got, [](char c) { return c; }));
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(nonZero, 0u);
  EXPECT_LT(most, 32 << 20) << "bytes more on the heap while reading";
}

// writeTo puts the decoded body into a file as it arrives, with the same
// checks and texts as read, and holds little whatever the body's size.
TEST_F(HttpClientTest, WritesTheBodyStraightIntoAFile) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3000000; ++i) text += "block " + std::to_string(i) + "\n";
  const std::string gz = testing::gzipBytes(text);
  const struct {
    std::string name;
    std::string encoding;
    std::string body;
    std::string want;   // the file afterwards; for a failure, what it is a prefix of
    std::string error;  // after the URL and ": "
  } cases[] = {
      {"plain", "", text, text, ""},
      {"gzip of two members", "gzip", gz + testing::gzipBytes("end\n"), text + "end\n", ""},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), text,
       "unexpected EOF (while reading body)"},
      {"gzip with a wrong length", "gzip", gz.substr(0, gz.size() - 1) + "\x7f", text,
       "gzip: incorrect length check (while reading body)"},
      {"x-custom as sent", "x-custom", gz, gz, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    a.body = c.body;
    if (!c.encoding.empty()) a.headers = {{"Content-Encoding", c.encoding}};
    standIn.script("GET", "/file", a);
    Response response;
    const Error sent = client.send({"GET", url("/file"), {}, std::nullopt}, &response);
    ASSERT_TRUE(sent.ok()) << sent.text();
    // A first small read, as a caller may have done, must not be lost.
    char first[100];
    std::size_t got = 0;
    ASSERT_TRUE(response.read(first, sizeof first, &got).ok());
    const std::string path = dir / "out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Error e = response.writeTo(fd, path);
    close(fd);
    const std::string file = std::string(first, got) + testing::readFile(path);
    if (c.error.empty()) {
      EXPECT_EQ(e.text(), "");
      EXPECT_TRUE(file == c.want) << file.size() << " bytes instead of " << c.want.size();
    } else {
      EXPECT_EQ(e.text(), "Get " + quote(url("/file")) + ": " + c.error);
      EXPECT_LE(file.size(), c.want.size());
      EXPECT_TRUE(c.want.compare(0, file.size(), file) == 0);
    }
  }

  // A write that fails names the file, and the client goes on working.
  standIn.script("GET", "/file", Answer::json(200, text));
  Response response;
  ASSERT_TRUE(client.send({"GET", url("/file"), {}, std::nullopt}, &response).ok());
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(response.writeTo(full, "/dev/full").text(),
            "write /dev/full: No space left on device");
  close(full);
  const Outcome next = fetch(client, {"GET", url("/small"), {}, std::nullopt});
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.status, 404);
}

TEST_F(HttpClientTest, HoldsLittleOfAWellCompressedBodyWrittenToAFile) {
  if (heapInUse() < 0) GTEST_SKIP() << "no way to tell the heap in use";
  constexpr std::size_t kSize = std::size_t{128} << 20;
  Answer zeros;
  zeros.body = gzippedZeros(kSize);
  zeros.headers = {{"Content-Encoding", "gzip"}};
  standIn.script("GET", "/zeros", zeros);
  // The heap is looked at while the file grows: through a pipe whose reader
  // counts the bytes.
  int fds[2];
  ASSERT_EQ(testing::pipeCloseOnExec(fds), 0);
  std::atomic<long long> most{0};
  std::size_t total = 0, nonZero = 0;
  const long long before = heapInUse();
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      total += static_cast<std::size_t>(n);
      nonZero += static_cast<std::size_t>(std::count_if(buf, buf + n, [](char c) { return c; }));
      most = std::max(most.load(), heapInUse() - before);
    }
  });
  Response response;
  Error e = client.send({"GET", url("/zeros"), {}, std::nullopt}, &response);
  if (e.ok()) e = response.writeTo(fds[1], "pipe");
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(nonZero, 0u);
  EXPECT_LT(most.load(), 32 << 20) << "bytes more on the heap while writing";
}

// A slow body is in the file as it arrives, not only at its end: whatever
// the writes gather, nothing stays behind while the transfer waits for more.
TEST_F(HttpClientTest, WritesASlowBodyIntoTheFileAsItArrives) {
  const std::string noise = testing::randomBytes(64 * 1024, 3);
  const struct {
    const char* name;
    std::string encoding;
    std::string body;
  } cases[] = {{"plain", "", noise}, {"gzip", "gzip", testing::gzipBytes(noise)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    a.body = c.body;
    if (!c.encoding.empty()) a.headers = {{"Content-Encoding", c.encoding}};
    // Sixteen pieces or more, 100 ms apart.
    a.trickleBytes = 4096;
    a.trickleGap = 100ms;
    standIn.script("GET", "/slow", a);
    int fds[2];
    ASSERT_EQ(testing::pipeCloseOnExec(fds), 0);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> firstPiece;
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        if (!firstPiece && got.size() >= 4096) firstPiece = Clock::now();
      }
    });
    Response response;
    Error e = client.send({"GET", url("/slow"), {}, std::nullopt}, &response);
    if (e.ok()) e = response.writeTo(fds[1], "pipe");
    const Clock::time_point end = Clock::now();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_TRUE(got == noise) << got.size() << " bytes";
    ASSERT_TRUE(firstPiece.has_value());
    EXPECT_GT(end - *firstPiece, 1s) << "the first piece was held back until near the end";
  }
}

TEST_F(HttpClientTest, FollowsRedirectsByTheRules) {
  struct Hop {
    std::string method;
    std::string url;
    std::string body;
    std::string contentType;  // empty: none
    bool authorization;
    std::string referer;  // empty: none
  };
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, Answer>> script;  // method, path, answer
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::vector<Hop> hops;  // what must arrive, in order
    int status = 0;
    std::string wantBody;
    std::string error;
  };
  auto L = [&](const std::string& path) { return standIn.url("localhost", path); };
  auto I = [&](const std::string& path) { return standIn.url("127.0.0.1", path); };
  const std::string report = "{\"error\":\"\",\"status\":\"done\"}";
  const Answer done = Answer::json(200, "{\"ok\":true}");

  std::vector<Case> cases;
  for (int status : {301, 302, 303}) {
    cases.push_back({std::to_string(status) + " turns POST into GET without body",
                     {{"POST", "/from", Answer::redirect(status, "/to")}, {"GET", "/to", done}},
                     "POST", L("/from"), report,
                     {{"POST", L("/from"), report, "application/json", true, ""},
                      {"GET", L("/to"), "", "", true, L("/from")}},
                     200, "{\"ok\":true}", ""});
  }
  for (int status : {307, 308}) {
    cases.push_back({std::to_string(status) + " repeats POST with its body",
                     {{"POST", "/from", Answer::redirect(status, "/to")}, {"POST", "/to", done}},
                     "POST", L("/from"), report,
                     {{"POST", L("/from"), report, "application/json", true, ""},
                      {"POST", L("/to"), report, "application/json", true, L("/from")}},
                     200, "{\"ok\":true}", ""});
  }
  cases.push_back({"another host drops Authorization for the rest of the call",
                   {{"GET", "/a", Answer::redirect(302, I("/b"))},
                    {"GET", "/b", Answer::redirect(307, L("/c"))},
                    {"GET", "/c", done}},
                   "GET", L("/a"), std::nullopt,
                   {{"GET", L("/a"), "", "", true, ""},
                    {"GET", I("/b"), "", "", false, L("/a")},
                    {"GET", L("/c"), "", "", false, I("/b")}},
                   200, "{\"ok\":true}", ""});
  {
    // The Referer carries neither the user's password nor the fragment.
    std::string withUser = L("/a?q=1#frag");
    withUser.insert(std::string("https://").size(), "user:pw@");
    cases.push_back({"Referer without userinfo or fragment",
                     {{"GET", "/a", Answer::redirect(302, "/b")}, {"GET", "/b", done}},
                     "GET", withUser, std::nullopt,
                     {{"GET", L("/a?q=1"), "", "", true, ""},
                      {"GET", L("/b"), "", "", true, L("/a?q=1")}},
                     200, "{\"ok\":true}", ""});
  }
  {
    Case nine{"nine redirects are followed", {}, "GET", L("/r1"), std::nullopt, {}, 200,
              "{\"ok\":true}", ""};
    for (int i = 1; i <= 9; ++i) {
      nine.script.emplace_back("GET", "/r" + std::to_string(i),
                               Answer::redirect(302, "/r" + std::to_string(i + 1)));
      nine.hops.push_back({"GET", L("/r" + std::to_string(i)), "", "", true,
                           i == 1 ? "" : L("/r" + std::to_string(i - 1))});
    }
    nine.script.emplace_back("GET", "/r10", done);
    nine.hops.push_back({"GET", L("/r10"), "", "", true, L("/r9")});
    cases.push_back(nine);
  }
  {
    Case ten{"the tenth redirect fails the call", {}, "POST", L("/r1"), std::nullopt, {}, 0, "",
             "Post " + quote(L("/r11")) + ": stopped after 10 redirects"};
    for (int i = 1; i <= 10; ++i) {
      ten.script.emplace_back("*", "/r" + std::to_string(i),
                              Answer::redirect(302, "/r" + std::to_string(i + 1)));
      ten.hops.push_back({i == 1 ? "POST" : "GET", L("/r" + std::to_string(i)), "", "", true,
                          i == 1 ? "" : L("/r" + std::to_string(i - 1))});
    }
    ten.script.emplace_back("*", "/r11", done);
    cases.push_back(ten);
  }
  {
    Answer noLocation;
    noLocation.status = 302;
    noLocation.body = "moved somewhere";
    cases.push_back({"a redirect status without Location is the answer",
                     {{"POST", "/a", noLocation}},
                     "POST", L("/a"), std::nullopt,
                     {{"POST", L("/a"), "", "", true, ""}},
                     302, "moved somewhere", ""});
  }
  cases.push_back({"an unparsable Location fails the call",
                   {{"POST", "/a", Answer::redirect(302, "/bad%zz")}},
                   "POST", L("/a"), std::nullopt,
                   {{"POST", L("/a"), "", "", true, ""}},
                   0, "",
                   "Post " + quote(L("/a")) + ": failed to parse Location header \"/bad%zz\": " +
                       "invalid URL escape \"%zz\""});
  cases.push_back({"a Location with another scheme fails the call",
                   {{"POST", "/a", Answer::redirect(302, "ftp://localhost/x")}},
                   "POST", L("/a"), std::nullopt,
                   {{"POST", L("/a"), "", "", true, ""}},
                   0, "", "Post \"ftp://localhost/x\": unsupported protocol scheme \"ftp\""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearScripts();
    standIn.clearRequests();
    for (const auto& [method, path, answer] : c.script) standIn.script(method, path, answer);
    std::vector<std::string> headers = {"Authorization: Bearer 1234abcd",
                                        "User-Agent: Probe/1.0 (x)"};
    if (c.body) headers.push_back("Content-Type: application/json");

    const Outcome o = fetch(client, {c.method, c.url, headers, c.body});
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.wantBody);

    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), c.hops.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const RecordedRequest& r = got[i];
      const Hop& want = c.hops[i];
      EXPECT_EQ(r.method, want.method);
      EXPECT_EQ(urlOf(r), want.url);
      EXPECT_EQ(r.body, want.body);
      EXPECT_EQ(r.header("Content-Type"), want.contentType);
      EXPECT_EQ(r.headerCount("Content-Length"), want.method == "POST" ? 1u : 0u);
      EXPECT_EQ(r.headerCount("Authorization"), want.authorization ? 1u : 0u);
      if (want.authorization) {
        EXPECT_EQ(r.header("Authorization"), "Bearer 1234abcd");
      }
      EXPECT_EQ(r.header("Referer"), want.referer);
      EXPECT_EQ(r.header("User-Agent"), "Probe/1.0 (x)");
    }
  }
}

TEST_F(HttpClientTest, NeverSendsAuthorizationInTheClear) {
  PlainServer plain([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/plain") {
      res.status = 307;
      res.set_header("Location", url("/back"));
    } else {
      res.set_content("plain", "text/plain");
    }
  });
  ASSERT_GT(plain.port(), 0);
  const std::string plainURL = "http://localhost:" + std::to_string(plain.port());
  // Same host name as the first request, so only the scheme decides.
  standIn.script("POST", "/start", Answer::redirect(307, plainURL + "/plain"));
  standIn.script("POST", "/back", Answer::json(200, "{}"));
  const std::vector<std::string> headers = {"Authorization: Bearer 1234abcd",
                                            "Content-Type: application/json"};

  const Outcome o = fetch(client, {"POST", url("/start"), headers, std::string("{\"x\":1}")});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  const Outcome direct = fetch(client, {"GET", plainURL + "/direct", headers, std::nullopt});
  ASSERT_EQ(direct.error, "");
  EXPECT_EQ(direct.body, "plain");

  const auto atPlain = plain.requests();
  ASSERT_EQ(atPlain.size(), 2u);
  EXPECT_EQ(atPlain[0].method, "POST");
  EXPECT_EQ(atPlain[0].body, "{\"x\":1}");
  EXPECT_FALSE(atPlain[0].has_header("Authorization"));
  EXPECT_FALSE(atPlain[0].has_header("Referer")) << "no Referer from https to http";
  EXPECT_FALSE(atPlain[1].has_header("Authorization")) << "not on a first request either";

  const auto atStandIn = standIn.requests();
  ASSERT_EQ(atStandIn.size(), 2u);
  EXPECT_EQ(atStandIn[1].target, "/back");
  EXPECT_EQ(atStandIn[1].header("Authorization"), "Bearer 1234abcd")
      << "back on https at the first host";
  EXPECT_EQ(atStandIn[1].header("Referer"), plainURL + "/plain");
  EXPECT_EQ(atStandIn[1].body, "{\"x\":1}");
}

TEST_F(HttpClientTest, OneTimeLimitCoversEveryHopAndTheBody) {
  HttpClient limited = clientWithTimeout(1500ms);

  Answer never;
  never.never = true;
  standIn.script("POST", "/never", never);
  auto start = Clock::now();
  Outcome o = fetch(limited, {"POST", url("/never"), {}, std::nullopt});
  EXPECT_EQ(o.error, "Post " + quote(url("/never")) + ": " + kAwaitingHeaders);
  EXPECT_GE(millisSince(start), 1400);
  EXPECT_LT(millisSince(start), 3000);

  // Each hop alone is within the limit; together they are not.
  Answer slowRedirect = Answer::redirect(302, "/slow-end");
  slowRedirect.delay = 900ms;
  Answer slowEnd = Answer::json(200, "{}");
  slowEnd.delay = 900ms;
  standIn.script("GET", "/slow-start", slowRedirect);
  standIn.script("GET", "/slow-end", slowEnd);
  start = Clock::now();
  o = fetch(limited, {"GET", url("/slow-start"), {}, std::nullopt});
  EXPECT_EQ(o.error, "Get " + quote(url("/slow-end")) + ": " + kAwaitingHeaders);
  EXPECT_LT(millisSince(start), 3000);

  // The headers come at once; the body would take eight seconds.
  Answer trickle;
  trickle.body = std::string(400, 'b');
  trickle.trickleBytes = 10;
  trickle.trickleGap = 200ms;
  standIn.script("GET", "/trickle", trickle);
  start = Clock::now();
  o = fetch(limited, {"GET", url("/trickle"), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.readError, "Get " + quote(url("/trickle")) + ": " + kReadingBody);
  EXPECT_GT(o.body.size(), 0u);
  EXPECT_LT(o.body.size(), 400u);
  EXPECT_GE(millisSince(start), 1400);
  EXPECT_LT(millisSince(start), 3000);

  // The limit starts anew with each call.
  standIn.script("GET", "/quick", Answer::json(200, "{}"));
  o = fetch(limited, {"GET", url("/quick"), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
}

TEST_F(HttpClientTest, TlsHandshakeHasALimitOfItsOwn) {
  HttpClientOptions options;
  options.timeout = 5000ms;
  options.tlsHandshakeTimeout = 300ms;
  HttpClient shortHandshake(options);
  Outcome o;
  {
    // A listener that completes TCP connections but never speaks.
    testing::LoopbackListener silentListener;
    ASSERT_TRUE(silentListener.ok()) << silentListener.error();
    const std::string silent = "https://127.0.0.1:" + std::to_string(silentListener.port()) + "/";
    auto start = Clock::now();
    o = fetch(shortHandshake, {"GET", silent, {}, std::nullopt});
    EXPECT_EQ(o.error, "Get " + quote(silent) + ": TLS handshake timeout");
    EXPECT_LT(millisSince(start), 2000);
  }

  // A slow answer after a quick handshake is not the handshake's business.
  Answer slow = Answer::json(200, "{}");
  slow.delay = 800ms;
  standIn.script("GET", "/slow", slow);
  o = fetch(shortHandshake, {"GET", url("/slow"), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
}

// An HTTP proxy that opens each CONNECT tunnel only after a delay, then
// relays bytes both ways until either side closes. Tunnels go to 127.0.0.1
// at the requested port, whatever host the CONNECT names.
class SlowTunnelProxy {
 public:
  explicit SlowTunnelProxy(std::chrono::milliseconds delay) : delay_(delay) {
    if (!listener_.ok()) {
      ADD_FAILURE() << "proxy: " << listener_.error();
      return;
    }
    acceptor_ = std::thread([this] { serve(); });
  }
  ~SlowTunnelProxy() {
    listener_.shutDown();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : tunnels_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // The request lines of the CONNECTs received.
  std::vector<std::string> connects() {
    std::lock_guard<std::mutex> lock(mu_);
    return connects_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = listener_.accept();
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(client);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  // Closes what one tunnel opened, under the lock so the destructor never
  // shuts down a number that was reused meanwhile.
  void release(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
  }

  void tunnel(int client) {
    int target = -1;
    relay(client, &target);
    if (target >= 0) release(target);
    release(client);
  }

  void relay(int client, int* targetOut) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      connects_.push_back(line);
    }
    for (auto until = Clock::now() + delay_; Clock::now() < until && !stopping_;) {
      std::this_thread::sleep_for(10ms);
    }
    const std::size_t colon = line.rfind(':');
    int target = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) target = testing::socketCloseOnExec(AF_INET, SOCK_STREAM);
      if (target >= 0) open_.push_back(target);
    }
    *targetOut = target;
    const sockaddr_in addr = testing::loopbackAddress(std::atoi(line.c_str() + colon + 1));
    if (target < 0 || connect(target, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::write(client, ok.data(), ok.size()) < 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    while (poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) {
          shutdown(fds[1 - i].fd, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::chrono::milliseconds delay_;
  testing::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;  // shut down when the proxy stops
  std::vector<std::thread> tunnels_;
  std::vector<std::string> connects_;
};

// Names below localhost reach loopback only where the resolver makes them
// (libcurl does from 7.85.0, the system's resolver need not). Through a proxy
// the client resolves no name: this one sends every CONNECT to 127.0.0.1.
TEST_F(HttpClientTest, KeepsAuthorizationOnARedirectToASubDomainOnly) {
  const struct {
    const char* from;
    const char* to;
    bool authorization;
  } cases[] = {
      {"localhost", "sub.localhost", true},
      {"sub.localhost", "localhost", false},  // a parent domain is another host
  };
  SlowTunnelProxy anyName(0ms);
  ASSERT_TRUE(standIn.ok()) << standIn.error();
  testing::ScopedEnv env("HTTPS_PROXY", anyName.url().c_str());
  HttpClient viaProxy;
  const std::string port = std::to_string(standIn.port());
  std::vector<std::string> wantConnects;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    const std::string from = standIn.url(c.from, "/a"), to = standIn.url(c.to, "/b");
    standIn.clearScripts();
    standIn.clearRequests();
    standIn.script("GET", "/a", Answer::redirect(302, to));
    standIn.script("GET", "/b", Answer::json(200, "{\"ok\":true}"));
    const Outcome o = fetch(viaProxy, {"GET", from, {"Authorization: Bearer 1234abcd"}, std::nullopt});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(urlOf(got[0]), from);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer 1234abcd");
    EXPECT_EQ(urlOf(got[1]), to);
    EXPECT_EQ(got[1].headerCount("Authorization"), c.authorization ? 1u : 0u);
    if (c.authorization) {
      EXPECT_EQ(got[1].header("Authorization"), "Bearer 1234abcd");
    }
    EXPECT_EQ(got[1].header("Referer"), from);
    for (const char* host : {c.from, c.to}) {
      const std::string line = std::string("CONNECT ") + host + ":" + port + " HTTP/1.1";
      if (std::find(wantConnects.begin(), wantConnects.end(), line) == wantConnects.end()) {
        wantConnects.push_back(line);
      }
    }
  }
  // Kept tunnels may serve the second case: which names, not how often.
  std::vector<std::string> connects = anyName.connects();
  std::sort(connects.begin(), connects.end());
  connects.erase(std::unique(connects.begin(), connects.end()), connects.end());
  std::sort(wantConnects.begin(), wantConnects.end());
  EXPECT_EQ(connects, wantConnects) << "each host asked for by name";
}

TEST_F(HttpClientTest, TlsHandshakeClockStartsWhenTheProxyTunnelIsOpen) {
  standIn.answerAlways("GET", "/tunnelled", Answer::json(200, "{}"));
  // A listener that completes TCP connections but never speaks TLS.
  testing::LoopbackListener silentListener;
  ASSERT_TRUE(silentListener.ok()) << silentListener.error();
  const std::string silent = "https://localhost:" + std::to_string(silentListener.port()) + "/";

  // The real limits scaled down: handshake 10 s within connect 30 s within
  // 45 s, against a tunnel that takes 12 s.
  HttpClientOptions options;
  options.timeout = 6000ms;
  options.connectTimeout = 2500ms;
  options.tlsHandshakeTimeout = 400ms;
  const struct {
    std::string name;
    std::chrono::milliseconds tunnelDelay;
    std::string url;
    std::string error;  // after the method and URL; empty: success
  } cases[] = {
      {"a tunnel slower than the handshake limit", 1200ms, url("/tunnelled"), ""},
      {"a quick tunnel to a server that never answers the handshake", 0ms, silent,
       "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowTunnelProxy proxy(c.tunnelDelay);
    testing::ScopedEnv env("HTTPS_PROXY", proxy.url().c_str());
    HttpClient fresh(options);
    const Outcome o = fetch(fresh, {"GET", c.url, {}, std::nullopt});
    EXPECT_EQ(o.error, c.error.empty() ? "" : "Get " + quote(c.url) + ": " + c.error);
    EXPECT_EQ(o.status, c.error.empty() ? 200 : 0);
    URL target;
    ASSERT_TRUE(parseURL(c.url, &target).ok());
    EXPECT_EQ(proxy.connects(),
              std::vector<std::string>{"CONNECT localhost:" + port(target) + " HTTP/1.1"});
  }

  // The tunnel still counts against the connect limit.
  SlowTunnelProxy tooSlow(3500ms);
  testing::ScopedEnv env("HTTPS_PROXY", tooSlow.url().c_str());
  HttpClient fresh(options);
  const Outcome o = fetch(fresh, {"GET", url("/tunnelled"), {}, std::nullopt});
  EXPECT_EQ(o.error, "Get " + quote(url("/tunnelled")) + ": Proxy CONNECT aborted due to timeout");
}

TEST_F(HttpClientTest, FailuresNameMethodURLAndCause) {
  testing::StandIn untrusted(testing::untrustedCertificates().certFile,
                             testing::untrustedCertificates().keyFile);
  ASSERT_TRUE(untrusted.ok()) << untrusted.error();
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  // A refused connection in libcurl's words for the code (newer versions) or
  // the system's for the errno (7.84.0): the kind of cause, not its wording.
  const std::vector<std::string> connectionRefused = {curl_easy_strerror(CURLE_COULDNT_CONNECT),
                                                      std::strerror(ECONNREFUSED)};
  const struct {
    HttpRequest req;
    std::string wantStart;
    std::vector<std::string> wantOneOf;  // one of them somewhere after wantStart
  } cases[] = {
      {{"DELETE", refused + "/x", {}, std::nullopt},
       "Delete " + quote(refused + "/x") + ": ",
       connectionRefused},
      // A password in the URL is not repeated in the error.
      {{"GET", "https://user:s3cret@127.0.0.1:" + refused.substr(refused.rfind(':') + 1) + "/x",
        {}, std::nullopt},
       "Get \"https://user:***@127.0.0.1:" + refused.substr(refused.rfind(':') + 1) + "/x\": ",
       connectionRefused},
      {{"POST", "https://nonexistent.invalid/api", {}, std::nullopt},
       "Post \"https://nonexistent.invalid/api\": Could not resolve host: nonexistent.invalid",
       {}},
      {{"GET", untrusted.baseURL(), {}, std::nullopt},
       "Get " + quote(untrusted.baseURL()) + ": SSL certificate problem: ",
       {"issuer certificate"}},
      {{"POST", "job:7", {}, std::nullopt}, "Post \"job:7\": unsupported protocol scheme \"job\"",
       {}},
      {{"GET", "https:///files/1", {}, std::nullopt},
       "Get \"https:///files/1\": no Host in request URL", {}},
      {{"POST", url("/x"), {"Authorization: Bearer ab\r\nX-Injected: 1"}, std::nullopt},
       "Post " + quote(url("/x")) + ": invalid header field value for \"Authorization\"", {}},
      {{"POST", url("/x"), {"Bad Name: 1"}, std::nullopt},
       "Post " + quote(url("/x")) + ": invalid header field name \"Bad Name\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    const Outcome o = fetch(client, c.req);
    EXPECT_EQ(o.error.substr(0, c.wantStart.size()), c.wantStart) << o.error;
    if (!c.wantOneOf.empty()) {
      EXPECT_TRUE(std::any_of(c.wantOneOf.begin(), c.wantOneOf.end(), [&](const std::string& part) {
        return o.error.find(part, c.wantStart.size()) != std::string::npos;
      })) << o.error;
    }
    EXPECT_EQ(o.error.find('\n'), std::string::npos) << "one line";
  }
  EXPECT_EQ(standIn.requestCount(), 0u) << "nothing with a bad header is sent";
  EXPECT_EQ(untrusted.requestCount(), 0u);

  // curl's words quote a proxy variable as it is, line break included.
  testing::ScopedEnv env;
  env.set("HTTPS_PROXY", "http://proxy\r\n.test:3128");
  const Outcome o = fetch(client, {"GET", url("/x"), {}, std::nullopt});
  EXPECT_EQ(o.error.substr(0, o.error.find(": ") + 2), "Get " + quote(url("/x")) + ": ");
  EXPECT_NE(o.error.find("http://proxy\\r\\n.test:3128"), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find_first_of("\r\n"), std::string::npos) << "one line";
}

TEST_F(HttpClientTest, TellsHeadersFromBodyOnARawConnection) {
  // An informational answer comes before the real one.
  RawServer early("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Outcome o = fetch(client, {"GET", early.url(), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "ok");

  // Headers complete, then the connection ends early: the call succeeds and
  // the reading fails.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  o = fetch(client, {"POST", cut.url(), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "abc");
  EXPECT_EQ(o.readError, "Post " + quote(cut.url()) +
                             ": transfer closed with 97 bytes remaining to read "
                             "(while reading body)");

  // Nothing at all.
  RawServer silent("");
  o = fetch(client, {"GET", silent.url(), {}, std::nullopt});
  EXPECT_EQ(o.error, "Get " + quote(silent.url()) + ": Empty reply from server");
}

TEST_F(HttpClientTest, ClosingAResponseEarlyLeavesTheClientUsable) {
  standIn.answerAlways("GET", "/big", Answer::json(200, std::string(2 << 20, 'z')));
  standIn.answerAlways("GET", "/small", Answer::json(200, "{}"));
  char buf[10];
  std::size_t got = 0;

  Response first;
  ASSERT_TRUE(client.send({"GET", url("/big"), {}, std::nullopt}, &first).ok());
  ASSERT_TRUE(first.read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, sizeof buf);
  Response moved(std::move(first));
  EXPECT_FALSE(first.isOpen());
  ASSERT_TRUE(moved.read(buf, sizeof buf, &got).ok()) << "a moved response reads on";
  EXPECT_EQ(std::string(buf, got), "zzzzzzzzzz");

  // A new call abandons the response still open.
  Response second;
  ASSERT_TRUE(client.send({"GET", url("/small"), {}, std::nullopt}, &second).ok());
  Error stale = moved.read(buf, sizeof buf, &got);
  EXPECT_EQ(stale.text(), "read on closed response body");
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(second.read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), "{}");
  second.close();
  second.close();
  EXPECT_FALSE(second.isOpen());

  const Outcome o = fetch(client, {"GET", url("/small"), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "{}");
}

TEST_F(HttpClientTest, SendsAgainOnlyWhatTheServerCannotHaveSeen) {
  Answer hangUp;
  hangUp.hangUp = true;
  const struct {
    std::string method;
    std::optional<std::string> body;
    std::size_t arrivals;  // of the request whose kept connection dies
    std::string error;
  } cases[] = {
      // The answer's first byte never came: a GET goes again, fresh.
      {"GET", std::nullopt, 2, ""},
      // The server may have acted on a POST it read: it is not repeated.
      {"POST", std::nullopt, 1,
       "Post " + quote(url("/dies")) + ": the server closed the kept connection before answering"},
      {"POST", std::string("{\"status\":\"done\"}"), 1,
       "Post " + quote(url("/dies")) + ": the server closed the kept connection before answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : ""));
    standIn.clearScripts();
    standIn.clearRequests();
    standIn.answerAlways("*", "/first", Answer::json(200, "{}"));
    standIn.script(c.method, "/dies", hangUp);
    standIn.answerAlways(c.method, "/dies", Answer::json(200, "{}"));
    ASSERT_EQ(fetch(client, {c.method, url("/first"), {}, std::nullopt}).error, "");
    const Outcome o = fetch(client, {c.method, url("/dies"), {}, c.body});
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.status, c.error.empty() ? 200 : 0);

    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), 1 + c.arrivals);
    EXPECT_EQ(got[1].connection, got[0].connection) << "the kept connection was used";
    if (c.arrivals == 2) {
      EXPECT_NE(got[2].connection, got[1].connection);
    }

    // The client goes on working after the failure.
    const Outcome next = fetch(client, {c.method, url("/first"), {}, c.body});
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.status, 200);
  }

  // A kept connection that the server closed while it was idle is found dead
  // before anything is written, so even a POST goes out on a fresh one.
  standIn.clearRequests();
  ASSERT_EQ(fetch(client, {"POST", url("/first"), {}, std::nullopt}).error, "");
  standIn.dropConnections();
  std::this_thread::sleep_for(100ms);
  const Outcome o = fetch(client, {"POST", url("/first"), {}, std::string("{}")});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  const auto got = standIn.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].connection, got[0].connection);
}

// Over HTTP/1.1 curl counts only whole header lines and would send a GET
// again after the first bytes of a status line; one byte of an answer is
// enough to keep it from going out twice. A TLS record that carries no
// answer, the close_notify a server ends a kept connection with, is no such
// byte: a GET then goes again, a POST the server may have acted on does not.
TEST_F(HttpClientTest, SendsAGetAgainOnlyWhileNoByteOfTheAnswerCame) {
  using Transport = testing::ScriptedHttpServer::Transport;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    Transport transport;
    std::string method;
    std::string cut;  // what the server sends of its answer before it closes
    int arrivals;     // of the request whose kept connection is closed
    std::string error;
  } cases[] = {
      {Transport::kPlain, "GET", "HTTP/1.1 20", 1,
       "the server closed the kept connection before its answer was complete"},
      {Transport::kTls, "GET", "HTTP/1.1 20", 1,
       "the server closed the kept connection before its answer was complete"},
      {Transport::kTls, "GET", "", 2, ""},
      {Transport::kTls, "POST", "", 1, "the server closed the kept connection before answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.transport == Transport::kTls ? "TLS " : "plain ") + c.method + " after " +
                 quote(c.cut));
    testing::ScriptedHttpServer server({{ok, false}, {c.cut, true}, {ok, false}, {ok, false}},
                                       c.transport);
    HttpClient fresh;
    ASSERT_EQ(fetch(fresh, {"GET", server.url("/first"), {}, std::nullopt}).body, "ok");
    const Outcome o = fetch(fresh, {c.method, server.url("/cut"), {}, std::nullopt});
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.body, "ok");
    } else {
      EXPECT_EQ(o.error, methodTitleOf(c.method) + " " + quote(server.url("/cut")) + ": " + c.error);
    }
    EXPECT_EQ(server.requests(), 1 + c.arrivals);
    EXPECT_EQ(server.connections(), c.arrivals) << "a request sent again goes on a new connection";

    // The client goes on, on a new connection.
    EXPECT_EQ(fetch(fresh, {"GET", server.url("/next"), {}, std::nullopt}).body, "ok");
    EXPECT_EQ(server.requests(), 2 + c.arrivals);
    EXPECT_EQ(server.connections(), 2);
  }
}

// A server closes an idle kept connection at its keep-alive timeout, over
// TLS with a close_notify, which curl's own check takes for a live
// connection. Nothing is written into it: the next request goes out on a
// new connection whatever its method, and reaches the server once.
TEST_F(HttpClientTest, NeverWritesIntoAKeptConnectionTheServerClosed) {
  using Transport = testing::ScriptedHttpServer::Transport;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const Transport transport : {Transport::kPlain, Transport::kTls}) {
    SCOPED_TRACE(transport == Transport::kTls ? "TLS" : "plain");
    testing::ScriptedHttpServer server(std::vector<testing::ScriptedHttpServer::Reply>(5, {ok, false}),
                                       transport);
    HttpClient fresh;
    ASSERT_EQ(fetch(fresh, {"GET", server.url("/first"), {}, std::nullopt}).body, "ok");
    int arrivals = 1;
    for (const char* method : {"POST", "GET"}) {
      SCOPED_TRACE(method);
      server.closeConnections();
      // Loopback delivers the close at once; this only lets it settle.
      std::this_thread::sleep_for(20ms);
      const Outcome o = fetch(fresh, {method, server.url("/after"), {}, std::nullopt});
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.body, "ok");
      ++arrivals;
      EXPECT_EQ(server.requests(), arrivals) << "it reached the server once";
      EXPECT_EQ(server.connections(), arrivals) << "on a new connection";
    }
    // A kept connection that is idle and open serves as before.
    EXPECT_EQ(fetch(fresh, {"POST", server.url("/kept"), {}, std::nullopt}).body, "ok");
    EXPECT_EQ(server.requests(), arrivals + 1);
    EXPECT_EQ(server.connections(), arrivals);
  }
}

// An HTTP/2 server of the tests' own (tests/support/h2_server.py) that
// misbehaves on the first request for a path under /close/, /goaway/,
// /goaway-close/ or /refuse/, and logs "request <connection> <stream>
// <method> <path> <what it did>" for every request.
class H2Server {
 public:
  H2Server() : port_(testing::freeLoopbackPort()) {
    const auto& certs = testing::testCertificates();
    ready_ = process_.start({"/usr/bin/python3", std::string(TAVREL_TEST_DIR) + "/support/h2_server.py",
                             certs.certFile, certs.keyFile, std::to_string(port_), dir_ / "log"},
                            dir_ / "out", port_, {dir_ / "log"});
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // The "fields ..." lines, without the word "fields": connection, stream,
  // whether the HEADERS frame ended the stream, and the fields in order.
  std::vector<std::string> fields() const {
    std::vector<std::string> out;
    std::istringstream lines(testing::readFile(dir_ / "log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fields ", 0) == 0) out.push_back(line.substr(7));
    }
    return out;
  }
  // The "request ..." lines for path, without the word "request".
  std::vector<std::string> arrivals(const std::string& path) const {
    std::vector<std::string> out;
    std::istringstream lines(testing::readFile(dir_ / "log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, connection, stream, method, p, what;
      if (words >> kind >> connection >> stream >> method >> p >> what && kind == "request" &&
          p == path) {
        out.push_back(connection + " " + stream + " " + method + " " + what);
      }
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  int port_;
  bool ready_ = false;
  testing::ServerProcess process_;
};

TEST_F(HttpClientTest, SendsAGetAgainWhenAKeptHttp2ConnectionEndsUnanswered) {
  H2Server server;
  ASSERT_TRUE(server.ready());
  const struct {
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> arrivals;  // connection, stream, method, what the server did
    std::string error;                  // after the method and URL
  } cases[] = {
      {"/close/1", "GET", std::nullopt, {"1 3 GET close", "2 1 GET answered"}, ""},
      {"/goaway/1", "GET", std::nullopt, {"1 3 GET goaway", "2 1 GET answered"}, ""},
      {"/goaway-close/1", "GET", std::nullopt, {"1 3 GET goaway-close", "2 1 GET answered"}, ""},
      {"/close/2", "POST", std::nullopt, {"1 3 POST close"},
       "the server closed the kept connection before answering"},
      {"/close/3", "POST", std::string("{\"status\":\"done\"}"), {"1 3 POST close"},
       "the server closed the kept connection before answering"},
      // A stream refused, or left out of a GOAWAY, was never processed: it
      // goes again on a new connection whatever its method, once only.
      {"/goaway/2", "POST", std::nullopt, {"1 3 POST goaway", "2 1 POST answered"}, ""},
      {"/goaway/3", "POST", std::string("{\"status\":\"done\"}"),
       {"1 3 POST goaway", "2 1 POST answered"}, ""},
      {"/refuse/1", "GET", std::nullopt, {"1 3 GET refuse", "2 1 GET answered"}, ""},
      {"/refuse/2", "POST", std::nullopt, {"1 3 POST refuse", "2 1 POST answered"}, ""},
      {"/refuse/3", "POST", std::string("{\"status\":\"done\"}"),
       {"1 3 POST refuse", "2 1 POST answered"}, ""},
      {"/refuse-always/1", "POST", std::nullopt,
       {"1 3 POST refuse-always", "2 1 POST refuse-always"}, "the server refused the stream"},
      {"/goaway-always/1", "POST", std::nullopt,
       {"1 3 POST goaway-always", "2 1 POST goaway-always"}, "the server refused the stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpClient fresh;
    const std::string warm = "/warm" + c.path;
    const Outcome first = fetch(fresh, {c.method, server.url(warm), {}, std::nullopt});
    ASSERT_EQ(first.error, "");
    const std::vector<std::string> warmArrival = server.arrivals(warm);
    ASSERT_EQ(warmArrival.size(), 1u);
    // The server numbers connections across the whole run; the table counts
    // from the one the first request opened.
    const int base = std::stoi(warmArrival[0]) - 1;
    auto renumbered = [base](const std::string& a) {
      return std::to_string(std::stoi(a) + base) + a.substr(a.find(' '));
    };

    const Outcome o = fetch(fresh, {c.method, server.url(c.path), {}, c.body});
    std::vector<std::string> want;
    for (const std::string& a : c.arrivals) want.push_back(renumbered(a));
    EXPECT_EQ(server.arrivals(c.path), want);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body, "answer " + std::to_string(base + 2) + ".1") << "on a fresh connection";
    } else {
      EXPECT_EQ(o.error, methodTitleOf(c.method) + " " + quote(server.url(c.path)) + ": " + c.error);
    }
    // The client goes on working.
    const Outcome next = fetch(fresh, {c.method, server.url("/after" + c.path), {}, std::nullopt});
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.status, 200);
  }
}

// A connection whose server has sent GOAWAY carries no new request, though
// the GOAWAY left the connection open: the next request goes out on a new
// connection and reaches the server once.
TEST_F(HttpClientTest, SendsNothingOnAnHttp2ConnectionAfterItsGoaway) {
  H2Server server;
  ASSERT_TRUE(server.ready());
  HttpClient fresh;
  ASSERT_EQ(fetch(fresh, {"POST", server.url("/answer-goaway/1"), {}, std::nullopt}).status, 200);
  const std::vector<std::string> first = server.arrivals("/answer-goaway/1");
  ASSERT_EQ(first.size(), 1u);
  const int connection = std::stoi(first[0]);
  // Loopback delivers the GOAWAY at once; this only lets it settle.
  std::this_thread::sleep_for(20ms);
  const Outcome o = fetch(fresh, {"POST", server.url("/after-goaway"), {}, std::nullopt});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(server.arrivals("/after-goaway"),
            std::vector<std::string>{std::to_string(connection + 1) + " 1 POST answered"});
}

// A request without a body goes out over HTTP/2 as one HEADERS frame that
// ends the stream (no empty DATA frame after it), with the same fields in the
// same order as over HTTP/1.1, Content-Length 0 included for a POST. The
// pseudo-header fields come first, each once, in an order that is libcurl's
// (it differs between versions) and no concern of ours.
TEST_F(HttpClientTest, SendsABodylessRequestAsHeadersAloneOverHttp2) {
  // "<state> f1|f2|...", with the leading run of pseudo-header fields sorted
  // and every other field left where it is: a pseudo-header after a regular
  // field stays out of place and fails the comparison.
  auto pseudoFieldsSorted = [](const std::string& line) {
    const std::size_t space = line.find(' ');
    std::vector<std::string> fields;
    std::istringstream in(line.substr(space + 1));
    for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
    const auto regular = std::find_if(fields.begin(), fields.end(),
                                      [](const std::string& f) { return f.rfind(':', 0) != 0; });
    std::sort(fields.begin(), regular);
    std::string out = line.substr(0, space);
    char separator = ' ';
    for (const std::string& f : fields) {
      out += separator;
      out += f;
      separator = '|';
    }
    return out;
  };
  H2Server server;
  ASSERT_TRUE(server.ready());
  const std::string authority = server.url("").substr(std::string("https://").size());
  const std::string common = ":scheme=https|:authority=" + authority +
                             "|accept-encoding=gzip|authorization=Bearer 0aF9|user-agent=Probe/1.0 (x)";
  const struct {
    std::string method;
    std::optional<std::string> body;
    bool jsonType;
    std::string want;  // "ended" or "open", then the fields
  } cases[] = {
      {"POST", std::nullopt, false,
       "ended :method=POST|:path=/claim|" + common + "|content-length=0"},
      {"POST", std::string(), true,
       "ended :method=POST|:path=/claim|" + common + "|content-type=application/json|content-length=0"},
      {"GET", std::nullopt, false, "ended :method=GET|:path=/claim|" + common},
      {"POST", std::string("{\"a\":1}"), true,
       "open :method=POST|:path=/claim|" + common + "|content-type=application/json|content-length=7"},
  };
  HttpClient h2client;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body of " + std::to_string(c.body->size()) : ""));
    std::vector<std::string> headers = {"Authorization: Bearer 0aF9", "User-Agent: Probe/1.0 (x)"};
    if (c.jsonType) headers.push_back("Content-Type: application/json");
    const Outcome o = fetch(h2client, {c.method, server.url("/claim"), headers, c.body});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    const std::vector<std::string> got = server.fields();
    ASSERT_EQ(got.size(), seen + 1);
    const std::string& line = got[seen++];
    // "<connection> <stream> " first.
    const std::size_t rest = line.find(' ', line.find(' ') + 1) + 1;
    EXPECT_EQ(pseudoFieldsSorted(line.substr(rest)), pseudoFieldsSorted(c.want)) << line;
  }
}

TEST_F(HttpClientTest, ConnectionSocketsAreClosedOnExec) {
  standIn.answerAlways("GET", "/a", Answer::json(200, "{}"));
  Response open;
  ASSERT_TRUE(client.send({"GET", url("/a"), {}, std::nullopt}, &open).ok());
  int sockets = 0;
  for (const int fd : testing::openDescriptors()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != standIn.port()) continue;
    ++sockets;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(sockets, 1);
}

TEST_F(HttpClientTest, ProxyOnlyFromTheNamedVariables) {
  testing::TempDir dir;
  testing::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.ready());
  PlainServer plain([](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain.port());
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  standIn.answerAlways("GET", "/p", Answer::json(200, "{}"));
  const std::string connectLine = "CONNECT localhost:" + std::to_string(standIn.port());

  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url;
    std::string seenByProxy;  // empty: the request must go direct
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, url("/p"), connectLine},
      {"https_proxy", {{"https_proxy", proxy.url()}}, url("/p"), connectLine},
      {"upper case first", {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", refused}}, url("/p"),
       connectLine},
      {"empty upper case", {{"HTTPS_PROXY", ""}, {"https_proxy", proxy.url()}}, url("/p"),
       connectLine},
      {"NO_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "localhost"}}, url("/p"), ""},
      {"no_proxy", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "example.test, localhost"}},
       url("/p"), ""},
      {"NO_PROXY for another port",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "localhost:1"}}, url("/p"), connectLine},
      {"NO_PROXY *", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, url("/p"), ""},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", refused}, {"http_proxy", refused}},
       url("/p"), ""},
      {"ALL_PROXY is not ours", {{"ALL_PROXY", refused}, {"all_proxy", refused}}, url("/p"), ""},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", proxy.url()}}, plainURL + "/via-upper",
       "GET " + plainURL + "/via-upper"},
      {"http_proxy for http", {{"http_proxy", proxy.url()}}, plainURL + "/via-lower",
       "GET " + plainURL + "/via-lower"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", refused}}, plainURL + "/direct", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const std::size_t logBefore = proxy.log().size();
    HttpClient fresh;
    const Outcome o = fetch(fresh, {"GET", c.url, {}, std::nullopt});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    std::string seen = proxy.log().substr(logBefore);
    for (int i = 0; i < 50 && !c.seenByProxy.empty() &&
                    seen.find(c.seenByProxy) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      seen = proxy.log().substr(logBefore);
    }
    if (c.seenByProxy.empty()) {
      EXPECT_EQ(seen.find("Request"), std::string::npos) << seen;
    } else {
      EXPECT_NE(seen.find(c.seenByProxy), std::string::npos) << seen;
    }
  }

  // The choice is made again for every hop.
  testing::ScopedEnv env;
  env.set("HTTPS_PROXY", proxy.url());
  env.set("NO_PROXY", "127.0.0.1");
  standIn.script("GET", "/hop", Answer::redirect(302, standIn.url("127.0.0.1", "/p")));
  standIn.clearRequests();
  const std::size_t logBefore = proxy.log().size();
  HttpClient fresh;
  const Outcome o = fetch(fresh, {"GET", url("/hop"), {}, std::nullopt});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(standIn.requestCount(), 2u);
  const std::string seen = proxy.log().substr(logBefore);
  EXPECT_NE(seen.find(connectLine), std::string::npos) << seen;
  EXPECT_EQ(seen.find("CONNECT 127.0.0.1"), std::string::npos) << seen;
}

TEST_F(HttpClientTest, SpeaksHttp2AndUndoesGzipWithNginx) {
  testing::TempDir dir;
  const auto& certs = testing::testCertificates();
  testing::Nginx nginx(dir.path(), certs.certFile, certs.keyFile,
                       "location = /api/host/jobs/next { default_type application/json; "
                       "return 200 '{\"job\":{}}'; }");
  ASSERT_TRUE(nginx.ready());
  std::string text;
  for (int i = 0; text.size() < 3000000; ++i) text += "page " + std::to_string(i) + " of text\n";
  testing::writeFile(nginx.www() + "/doc.txt", text);
  const std::string base = "https://localhost:" + std::to_string(nginx.port());

  Outcome o = fetch(client, {"GET", base + "/doc.txt", {}, std::nullopt});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_TRUE(o.body == text) << o.body.size() << " bytes instead of " << text.size();
  o = fetch(client, {"POST", base + "/api/host/jobs/next", {"Authorization: Bearer 1"},
                     std::nullopt});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.body, "{\"job\":{}}");

  std::string log;
  for (int i = 0; i < 50 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    log = nginx.accessLog();
  }
  std::istringstream lines(log);
  std::string connection, method, uri, protocol, encoding;
  int status = 0;
  long long sent = 0;
  ASSERT_TRUE(lines >> connection >> method >> uri >> protocol >> status >> sent >> encoding)
      << log;
  EXPECT_EQ(uri, "/doc.txt");
  EXPECT_EQ(protocol, "HTTP/2.0");
  EXPECT_EQ(encoding, "\"gzip\"");
  EXPECT_LT(sent, static_cast<long long>(text.size()));
  const std::string first = connection;
  ASSERT_TRUE(lines >> connection >> method >> uri >> protocol >> status >> sent >> encoding)
      << log;
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(protocol, "HTTP/2.0");
  EXPECT_EQ(connection, first) << "one kept connection";
}

}  // namespace
}  // namespace tavrel
