// Which servers the HTTP client trusts, by where its trust store comes from:
// SSL_CERT_FILE and SSL_CERT_DIR, and the system's own store laid out as
// different systems lay it out (covered for the test's thread alone, see
// system_trust.h). The verdicts are those of OpenSSL's default verify paths,
// the file before the directory; the file is read once per process, not per
// connection. Built with TAVREL_TRUST_BLOB the system's roots are the
// bundle's, handed over as one blob, and the hashed directory counts only
// when SSL_CERT_DIR names it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "scoped_env.h"
#include "standin.h"
#include "system_trust.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "trust_roots.h"

namespace tavrel {
namespace {

using testing::StandIn;
using testing::TestCertificates;

// The servers a client meets: one per verdict.
enum class Server { kGood, kExpired, kOtherName, kUnknownIssuer };

// What a file or directory of a laid-out system store holds: nothing (for the
// bundle: no file at all), the machine's own certificates, or those and the
// test CA.
enum class Holds { kNothing, kSystem, kSystemAndCa };

constexpr char kExpired[] = "SSL certificate problem: certificate has expired";
constexpr char kOtherName[] =
    "SSL: no alternative certificate subject name matches target host name 'localhost'";
constexpr char kUnknownIssuer[] = "SSL certificate problem: unable to get local issuer certificate";
constexpr char kRejected[] = "SSL certificate problem: certificate rejected";

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    for (StandIn* s : {&good_, &expired_, &otherName_, &unknownIssuer_}) {
      ASSERT_TRUE(s->ok()) << s->error();
    }
  }

  StandIn& server(Server which) {
    switch (which) {
      case Server::kGood: return good_;
      case Server::kExpired: return expired_;
      case Server::kOtherName: return otherName_;
      case Server::kUnknownIssuer: return unknownIssuer_;
    }
    return good_;
  }

  // "" when client reached the server, else the whole error text.
  std::string call(HttpClient& client, Server which) {
    Response response;
    const Error e = client.send({"GET", server(which).baseURL(), {}, std::nullopt}, &response);
    return e.failed() ? e.text() : "";
  }

  // What call() gives when the certificate is refused for cause.
  std::string refusal(Server which, const std::string& cause) {
    return "Get \"" + server(which).baseURL() + "\": " + cause;
  }

  // Requests that reached the servers whose certificate must be refused.
  std::size_t requestsToRefused() {
    return expired_.requestCount() + otherName_.requestCount() + unknownIssuer_.requestCount();
  }

  const TestCertificates& certs_ = testing::testCertificates();
  testing::ScopedEnv env_;
  testing::TempDir dir_;
  StandIn good_{certs_.certFile, certs_.keyFile};
  StandIn expired_{certs_.expiredCertFile, certs_.keyFile};
  StandIn otherName_{certs_.otherNameCertFile, certs_.keyFile};
  StandIn unknownIssuer_{testing::untrustedCertificates().certFile,
                         testing::untrustedCertificates().keyFile};
};

TEST_F(TrustStoreTest, VerdictsByCertFileAndCertDir) {
  testing::writeFile(dir_ / "empty.pem", "");
  testing::writeFile(dir_ / "distrusted.pem", testing::distrustedForServers(certs_.caFile));
  ::mkdir((dir_ / "empty").c_str(), 0700);
  const std::string caFile = certs_.caFile;
  const std::string caDir = certs_.caDir;
  const std::string otherCaFile = testing::untrustedCertificates().caFile;
  // The system's store as it is: the test CA is not in it.
  const struct {
    std::optional<std::string> file;  // SSL_CERT_FILE; unset when empty
    std::optional<std::string> dir;   // SSL_CERT_DIR; unset when empty
    Server server;
    std::string cause;  // "" for trusted
  } cases[] = {
      {caFile, dir_ / "empty", Server::kGood, ""},
      {caFile, dir_ / "empty", Server::kExpired, kExpired},
      {caFile, dir_ / "empty", Server::kOtherName, kOtherName},
      {caFile, dir_ / "empty", Server::kUnknownIssuer, kUnknownIssuer},
      {dir_ / "empty.pem", caDir, Server::kGood, ""},
      {dir_ / "empty.pem", caDir, Server::kExpired, kExpired},
      {dir_ / "empty.pem", caDir, Server::kOtherName, kOtherName},
      {dir_ / "empty.pem", caDir, Server::kUnknownIssuer, kUnknownIssuer},
      {dir_ / "missing.pem", caDir, Server::kGood, ""},
      // The directory beside the system bundle, and each list entry.
      {std::nullopt, caDir, Server::kGood, ""},
      {std::nullopt, caDir, Server::kUnknownIssuer, kUnknownIssuer},
      {dir_ / "empty.pem", dir_ / "empty" + ":" + caDir, Server::kGood, ""},
      // The file and the directory add up.
      {otherCaFile, caDir, Server::kGood, ""},
      {caFile, dir_ / "missing", Server::kGood, ""},
      {dir_ / "empty.pem", dir_ / "empty", Server::kGood, kUnknownIssuer},
      // The file's verdict on a root stands, though the directory holds the
      // root plainly.
      {dir_ / "distrusted.pem", caDir, Server::kGood, kRejected},
      {dir_ / "distrusted.pem", dir_ / "empty", Server::kGood, kRejected},
      // Neither set: the system's store, which does not hold the test CA.
      {std::nullopt, std::nullopt, Server::kGood, kUnknownIssuer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("SSL_CERT_FILE=" + c.file.value_or("(unset)") +
                 " SSL_CERT_DIR=" + c.dir.value_or("(unset)") + " server " +
                 std::to_string(static_cast<int>(c.server)));
    testing::ScopedEnv env;
    c.file ? env.set("SSL_CERT_FILE", *c.file) : env.unset("SSL_CERT_FILE");
    c.dir ? env.set("SSL_CERT_DIR", *c.dir) : env.unset("SSL_CERT_DIR");
    HttpClient client;  // one per row: libcurl may keep a client's store
    EXPECT_EQ(call(client, c.server), c.cause.empty() ? "" : refusal(c.server, c.cause));
  }
  EXPECT_EQ(requestsToRefused(), 0u) << "a request got past a refused certificate";
}

// The system's store covered by one that a test lays out, with SSL_CERT_FILE
// and SSL_CERT_DIR unset.
class SystemTrustStoreTest : public TrustStoreTest {
 protected:
  void SetUp() override {
    TrustStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = testing::whyNoSystemTrustCover(); !why.empty()) GTEST_SKIP() << why;
    env_.unset("SSL_CERT_FILE");
    env_.unset("SSL_CERT_DIR");
    // The machine's own certificates fill the store, so that the bundle is
    // as big as a real one and the test CA one name among many.
    const Error bundle = testing::pemCertificatesOf(testing::systemTrustPaths().bundle, &system_);
    ASSERT_TRUE(bundle.ok()) << bundle.text() << " (the system's bundle: ca-certificates)";
    ASSERT_TRUE(testing::pemCertificatesOf(certs_.caFile, &ca_).ok());
    ASSERT_EQ(ca_.size(), 1u);
  }

  // The system's certificates, with the test CA when withCa.
  std::vector<std::string> systemCerts(bool withCa) const {
    std::vector<std::string> all = system_;
    if (withCa) all.push_back(ca_[0]);
    return all;
  }

  // Runs body on a thread of its own that sees dir as the system's trust
  // directory.
  void withSystemStore(const std::string& dir, const std::function<void()>& body) {
    std::thread thread([&] {
      if (Error e = testing::enterOwnMountNamespace(); e.failed()) {
        ADD_FAILURE() << e.text();
        return;
      }
      testing::SystemTrustCover cover;
      if (Error e = cover.cover(dir); e.failed()) {
        ADD_FAILURE() << e.text();
        return;
      }
      body();
    });
    thread.join();
  }

  std::vector<std::string> system_;
  std::vector<std::string> ca_;
};

TEST_F(SystemTrustStoreTest, VerdictsByLayoutAndTheBundleReadOncePerProcess) {
  // The verdict with TAVREL_TRUST_BLOB where it differs: the hashed
  // directory is not a source of the system's roots there.
  const bool blob = systemRootsAsBlob();
  const struct {
    const char* layout;
    Holds bundle;
    Holds hashed;
    Server server;
    std::string cause;      // "" for trusted
    const char* blobCause;  // nullptr: as cause; "*": refused for some cause
  } cases[] = {
      // Debian's layout: every certificate both in the bundle and hashed.
      {"bundle and hashed", Holds::kSystemAndCa, Holds::kSystemAndCa, Server::kGood, "", nullptr},
      {"bundle and hashed", Holds::kSystemAndCa, Holds::kSystemAndCa, Server::kOtherName, kOtherName, nullptr},
      {"bundle and hashed", Holds::kSystemAndCa, Holds::kSystemAndCa, Server::kExpired, kExpired, nullptr},
      {"bundle and hashed", Holds::kSystemAndCa, Holds::kSystemAndCa, Server::kUnknownIssuer, kUnknownIssuer, nullptr},
      // A directory without hash links, or without the CA.
      {"bundle alone", Holds::kSystemAndCa, Holds::kNothing, Server::kGood, "", nullptr},
      {"hashed without the CA", Holds::kSystemAndCa, Holds::kSystem, Server::kGood, "", nullptr},
      {"bundle without the CA", Holds::kSystem, Holds::kSystemAndCa, Server::kGood, "", kUnknownIssuer},
      {"no bundle file", Holds::kNothing, Holds::kSystemAndCa, Server::kGood, "", "*"},
      {"neither has the CA", Holds::kSystem, Holds::kSystem, Server::kGood, kUnknownIssuer, nullptr},
      {"bundle alone", Holds::kSystemAndCa, Holds::kNothing, Server::kExpired, kExpired, nullptr},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ", server " + std::to_string(static_cast<int>(c.server)));
    const std::string dir = dir_ / ("store" + std::to_string(row++));
    ::mkdir(dir.c_str(), 0755);
    auto certsOf = [&](Holds what) {
      return what == Holds::kNothing ? std::vector<std::string>{}
                                     : systemCerts(what == Holds::kSystemAndCa);
    };
    ASSERT_TRUE(testing::writeTrustDirectory(dir, certsOf(c.bundle), certsOf(c.hashed)).ok());
    testing::FileOpenCounter bundleOpens(testing::bundlePathIn(dir));
    auto check = [&](HttpClient& client) {
      const std::string got = call(client, c.server);
      if (blob && c.blobCause != nullptr && std::string(c.blobCause) == "*") {
        EXPECT_NE(got, "");
      } else {
        const std::string cause = blob && c.blobCause != nullptr ? c.blobCause : c.cause;
        EXPECT_EQ(got, cause.empty() ? "" : refusal(c.server, cause));
      }
    };
    withSystemStore(dir, [&] {
      HttpClient client;
      check(client);
      // A second new connection, of a client of its own: the bundle is not
      // read again.
      server(c.server).dropConnections();
      HttpClient another;
      check(another);
      if (c.bundle != Holds::kNothing) {
        EXPECT_EQ(bundleOpens.opens(), 1);
      }
    });
  }
  EXPECT_EQ(requestsToRefused(), 0u) << "a request got past a refused certificate";
}

TEST_F(SystemTrustStoreTest, OneClientMeetsEveryVerdictInTurn) {
  // The bundle once loaded for a refusal stays in the client's store, and a
  // store that has it still refuses and trusts as before.
  const std::string dir = dir_ / "store";
  ::mkdir(dir.c_str(), 0755);
  ASSERT_TRUE(testing::writeTrustDirectory(dir, systemCerts(true), systemCerts(true)).ok());
  withSystemStore(dir, [&] {
    HttpClient client;
    const struct {
      Server server;
      std::string cause;
    } turns[] = {
        {Server::kGood, ""},
        {Server::kUnknownIssuer, kUnknownIssuer},
        {Server::kGood, ""},
        {Server::kExpired, kExpired},
        {Server::kOtherName, kOtherName},
        {Server::kUnknownIssuer, kUnknownIssuer},
    };
    for (const auto& t : turns) {
      server(t.server).dropConnections();
      EXPECT_EQ(call(client, t.server), t.cause.empty() ? "" : refusal(t.server, t.cause));
    }
  });
  EXPECT_EQ(requestsToRefused(), 0u) << "a request got past a refused certificate";
}

}  // namespace
}  // namespace tavrel
