// request of host against the stand-in print service listening at the base
// URL that the build names.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "host.h"
#include "logger.h"
#include "scoped_env.h"
#include "servers.h"
#include "standin.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "url.h"

namespace tavrel {
namespace {

using testing::Answer;
using testing::RecordedRequest;

// EXPECT_TRUE rather than ASSERT_TRUE, since the function returns a value; after a failure the
// caller gets whatever parseURL left in u.
URL baseURL() {
  URL u;
  EXPECT_TRUE(parseURL(kBaseURL, &u).ok());
  return u;
}

// A base URL without a port is taken as https, hence 443.
int basePort() {
  const std::string p = port(baseURL());
  return p.empty() ? 443 : std::stoi(p);
}

// The cast to unsigned char is needed because tolower is undefined for most negative values, which
// a plain char may hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    env.set("SSL_CERT_FILE", testing::testCertificates().caFile);
    env.set("SSL_CERT_DIR", emptyDir.path());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.unset(name);
    }
  }

  void SetUp() override {
    if (hostname(baseURL()) != "localhost") GTEST_SKIP() << "the base URL is not on this machine";
    ASSERT_TRUE(standIn.ok()) << standIn.error();
  }

  testing::TempDir emptyDir;
  testing::ScopedEnv env;
  testing::StandIn standIn{basePort()};
  Logger logger{-1, -1};  // request never logs
  host h{HttpClient(), std::string(), std::string(), logger};
};

TEST_F(RequestTest, SendsCredentialsAndFixedHeaders) {
  const std::string code = standIn.newPairingCode();
  // Grows from 16 characters by 12 times "Fa09" to 64. It mixes both letter cases, so a token
  // changed to lower case on the way would be noticed.
  std::string capitals = "ABCDEF0123456789";
  while (capitals.size() < 64) capitals += "Fa09";
  standIn.acceptToken(capitals);
  standIn.answerAlways("POST", "/api/host/jobs/7/complete", Answer::json(200, ""));
  standIn.answerAlways("GET", "/files/a%2Fb?sig=x+y%2B&e=1", Answer::json(200, "%PDF"));
  standIn.answerAlways("GET", "/files/a b/打印.pdf", Answer::json(200, "%PDF"));
  const std::string report = "{\"error\":\"\",\"status\":\"done\"}";
  const std::string base = kBaseURL;

  // A missing body and an empty one differ: a POST with nullopt sends Content-Length 0 and no
  // Content-Type, while an empty string sends 0 with the type. A GET without a body sends neither.
  // The report is 28 bytes long. "///api" and "api" both reach the service with a single leading
  // slash.
  const struct {
    const char* name;
    std::string token;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    // A 401 is an ordinary answer here: request succeeds, and judging the status is left to its
    // caller.
    int wantStatus;
    std::string wantTarget;
    std::string wantLength;  // empty: no Content-Length
    bool wantType;
  } cases[] = {
      {"claim", code, "POST", "/api/host/jobs/next", std::nullopt, 204, "/api/host/jobs/next",
       "0", false},
      {"claim with a token the service does not know", std::string(64, 'e'), "POST",
       "/api/host/jobs/next", std::nullopt, 401, "/api/host/jobs/next", "0", false},
      {"claim with capital hexadecimal digits", capitals, "POST", "///api/host/jobs/next",
       std::nullopt, 204, "/api/host/jobs/next", "0", false},
      {"report", code, "POST", "/api/host/jobs/7/complete", report, 200,
       "/api/host/jobs/7/complete", "28", true},
      {"report with an empty body", code, "POST", "api/host/jobs/7/complete", std::string(), 200,
       "/api/host/jobs/7/complete", "0", true},
      {"download from an absolute URL", code, "GET", base + "files/a%2Fb?sig=x+y%2B&e=1",
       std::nullopt, 200, "/files/a%2Fb?sig=x+y%2B&e=1", "", false},
      // absoluteURL leaves a service path as it is; the request line needs
      // it escaped.
      {"download from a service path with a blank and Chinese", code, "GET",
       "/files/a b/打印.pdf", std::nullopt, 200, "/files/a%20b/%E6%89%93%E5%8D%B0.pdf", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the row before, so that the count of one below speaks for this call alone.
    standIn.clearRequests();
    h.token = c.token;
    Response response;
    const Error e = h.request(c.method, c.target, c.body, &response);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(response.status(), c.wantStatus);
    response.close();

    const auto got = standIn.requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.wantTarget);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + c.token);
    EXPECT_EQ(r.header("User-Agent"), "TavrelHost/1.1.1 (darwin)");
    EXPECT_EQ(r.header("Content-Length"), c.wantLength);
    EXPECT_EQ(r.header("Content-Type"), c.wantType ? "application/json" : "");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    // Compares the complete sorted list of names, in lower case because header names ignore case.
    // A header added by the library, such as curl's default Accept, fails the test just as a
    // missing one does.
    std::vector<std::string> names;
    for (const auto& header : r.headers) names.push_back(lower(header.first));
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"accept-encoding", "authorization", "host", "user-agent"};
    if (!c.wantLength.empty()) want.push_back("content-length");
    if (c.wantType) want.push_back("content-type");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const auto& header : r.headers) EXPECT_EQ(r.headerCount(header.first), 1u);
  }
}

// The target is resolved before it is checked, so the first message quotes the base URL in front
// of it, while "job:7" has a scheme of its own and stays as it is. A URL that cannot be parsed is
// reported with "parse", the later refusals with the method, "Post".
TEST_F(RequestTest, RefusesWhatCannotBeSentAndSendsNothing) {
  const std::string base = kBaseURL;
  const struct {
    const char* name;
    std::string token;
    std::string target;
    std::string want;
  } cases[] = {
      {"line end in the target", std::string(64, 'a'), "/api/host/jobs/next\nX: 1",
       "parse " + quote(base + "api/host/jobs/next\nX: 1") + ": invalid control character in URL"},
      {"a scheme other than http or https", std::string(64, 'a'), "job:7",
       "Post \"job:7\": unsupported protocol scheme \"job\""},
      {"a token that would add a header", "abc\r\nX-Injected: 1", "/api/host/jobs/next",
       "Post " + quote(base + "api/host/jobs/next") +
           ": invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.token = c.token;
    Response response;
    const Error e = h.request("POST", c.target, std::nullopt, &response);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_FALSE(response.isOpen());
  }
  // The record is not cleared between rows, so this zero covers the three calls together.
  EXPECT_EQ(standIn.requestCount(), 0u);
}

}  // namespace
}  // namespace tavrel
