// The stand-in print service, checked from outside with an independent HTTPS
// client that verifies certificates against the test CA.
#include "standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gzip_bytes.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_platform.h"

// Exercises a small HTTPS print service over real loopback connections. The in-process tests hold
// a StandIn, queue jobs or script answers on it, call it through an HTTP client, and then compare
// the responses with the requests and reports it recorded. A job's path is claim, download,
// report; a scripted answer goes ahead of that protocol, and a path nobody set up gets 404.
// Requests are recorded in the order they arrive, so the indexes and counts in the checks depend
// on the exact sequence of calls in each test. The last test starts the service as a separate
// program and controls it through /admin/ paths and a state directory.
extern char** environ;

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

// Redirects and compressed bodies are left as they arrive, so tests can check the 307 itself and
// the gzip bytes against their Content-Length. Keep-alive lets one client's calls share a
// connection, which the connection checks rely on. The host must be the name localhost, because
// verification compares it with the certificate.
std::unique_ptr<httplib::SSLClient> clientFor(const StandIn& standIn) {
  auto c = std::make_unique<httplib::SSLClient>("localhost", standIn.port());
  c->set_ca_cert_path(testCertificates().caFile.c_str());
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(true);
  c->set_follow_location(false);
  c->set_decompress(false);
  // Five seconds without data fails the call; tests that need longer raise this on their own
  // client.
  c->set_read_timeout(5, 0);
  return c;
}

httplib::Headers bearer(const std::string& code) { return {{"Authorization", "Bearer " + code}}; }

// GoogleTest builds a new fixture for each test, so no jobs, codes, scripts or recorded requests
// carry over from one test to the next.
class StandInTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so the tests may use the port without checking
  // ok() again.
  void SetUp() override { ASSERT_TRUE(standIn.ok()) << standIn.error(); }

  StandIn standIn;
};

TEST_F(StandInTest, ServesOneJobFromClaimToReport) {
  std::string code = standIn.newPairingCode();
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  // Sized by the literal itself: a NUL inside must not end the document.
  static constexpr char kDocument[] = "%PDF-1.4\0\x01\xff binary";
  // The literal holds 18 bytes plus its closing NUL, so sizeof gives 19 and one is taken off.
  // Building the string from the pointer alone would stop after the 8 bytes of "%PDF-1.4".
  const std::string document(kDocument, sizeof kDocument - 1);
  std::string id = standIn.queueJob("报告 1.pdf", document, 2, "mono", 1);
  auto client = clientFor(standIn);

  auto claim = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(claim) << httplib::to_string(claim.error());
  ASSERT_EQ(claim->status, 200);
  auto job = nlohmann::json::parse(claim->body)["job"];
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["file_name"], "报告 1.pdf");
  EXPECT_EQ(job["copies"], 2);
  EXPECT_EQ(job["color"], "mono");
  EXPECT_EQ(job["duplex"], 1);
  EXPECT_EQ(job["download_url"], "/api/host/jobs/" + id + "/file");
  EXPECT_EQ(job["complete_url"], "/api/host/jobs/" + id + "/complete");

  // No Authorization header is sent here or with the report below: in this service only the claim
  // needs the pairing code.
  auto file = client->Get(job["download_url"].get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, document);

  const std::string report = R"({"error":"","status":"done"})";
  auto done = client->Post(job["complete_url"].get<std::string>(), report, "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  // Fatal on purpose: the next lines index element 0, which must exist.
  ASSERT_EQ(standIn.reports().size(), 1u);
  EXPECT_EQ(standIn.reports()[0].jobId, id);
  EXPECT_EQ(standIn.reports()[0].body, report);

  // A job is handed out once.
  auto empty = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);

  std::vector<RecordedRequest> seen = standIn.requests();
  // Claim, download, report and the second, empty claim make four, so index 2 below is the report.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/host/jobs/next");
  // The client sent "Authorization"; looking it up in lower case also shows that header names
  // match regardless of case.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + code);
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_EQ(seen[0].host, "localhost:" + std::to_string(standIn.port()));
  EXPECT_EQ(seen[2].body, report);
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  // One kept-alive client connection carried every call.
  for (const RecordedRequest& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
}

// Each refusal must be 401 and must leave the queued job alone. The last claim proves the second
// part: with a valid code, an empty queue would answer 204, so 200 means the job is still there.
TEST_F(StandInTest, RefusesClaimsWithoutAnAcceptedCode) {
  std::string code = standIn.newPairingCode();
  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  standIn.queueJob("a.pdf", "x");
  auto client = clientFor(standIn);

  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no Authorization", {}},
      {"unknown code", bearer(std::string(64, 'a'))},
      {"code in capitals, as never accepted", bearer(upper)},
      {"code without Bearer", {{"Authorization", code}}},
  };
  for (const Case& c : cases) {
    auto res = client->Post("/api/host/jobs/next", c.headers, "", "");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 401) << c.what;
  }

  // The code that was valid until now must fail exactly like an unknown one.
  standIn.revokeAll();
  auto revoked = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 401);

  // None of the refused claims took the job.
  standIn.acceptToken(upper);
  auto claim = client->Post("/api/host/jobs/next", bearer(upper), "", "");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
}

// The script is consumed by the first claim, so the second one reaches the protocol. It gets 204
// rather than 401 or 403 because the code is valid and no job is queued.
TEST_F(StandInTest, ScriptedGzipAnswerIsUsedOnceBeforeTheProtocol) {
  std::string code = standIn.newPairingCode();
  // The run of 200 equal characters makes the body shrink under gzip, which the size comparison
  // below needs.
  const std::string body =
      "Access BLOCKED by the network's security service. " + std::string(200, 'x');
  Answer blocked;
  blocked.status = 403;
  blocked.body = body;
  blocked.gzip = true;
  standIn.script("POST", "/api/host/jobs/next", blocked);
  auto client = clientFor(standIn);

  auto first = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403);
  EXPECT_EQ(first->get_header_value("Content-Encoding"), "gzip");
  // The client does not decompress, so body.size() is the compressed size, and that is what
  // Content-Length must state.
  EXPECT_EQ(first->get_header_value("Content-Length"), std::to_string(first->body.size()));
  EXPECT_LT(first->body.size(), body.size());
  EXPECT_EQ(gunzipBytes(first->body), body);

  auto second = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 204);
}

TEST_F(StandInTest, ProtocolAnswersAreNeverCompressedUnasked) {
  std::string code = standIn.newPairingCode();
  standIn.queueJob("a.txt", std::string(1000, 'a'));
  auto client = clientFor(standIn);
  httplib::Headers headers = bearer(code);
  // Offering gzip must not be enough to get it: compression happens only where an Answer asks for
  // it.
  headers.emplace("Accept-Encoding", "gzip, br");

  auto claim = client->Post("/api/host/jobs/next", headers, "", "");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
  EXPECT_FALSE(claim->has_header("Content-Encoding"));
  EXPECT_EQ(nlohmann::json::parse(claim->body)["job"]["file_name"], "a.txt");
}

// Contrasts the two ways to set an answer: script() serves one request, while answerAlways() keeps
// serving, here for both methods because of "*".
TEST_F(StandInTest, ScriptedRedirectsAndRules) {
  standIn.script("POST", "/api/host/jobs/next", Answer::redirect(307, "/moved?to=1"));
  standIn.answerAlways("*", "/moved?to=1", Answer::json(202, "{}"));
  auto client = clientFor(standIn);

  // Sent without a pairing code, yet the answer is 307 and not 401: the scripted answer is chosen
  // before the code is checked.
  auto first = client->Post("/api/host/jobs/next", "{\"a\":1}", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 307);
  EXPECT_EQ(first->get_header_value("Location"), "/moved?to=1");

  for (const char* method : {"GET", "POST"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/moved?to=1";
    auto res = client->send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 202) << method;
    EXPECT_EQ(res->body, "{}") << method;
  }
  // A rule with a query matches only that query.
  auto other = client->Get("/moved?to=2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  std::vector<RecordedRequest> seen = standIn.requests();
  // One redirected claim, two calls to /moved?to=1 and one to /moved?to=2. The unmatched call is
  // recorded as well.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[1].target, "/moved?to=1");
  EXPECT_EQ(seen[1].path, "/moved");
  EXPECT_EQ(seen[1].param("to"), "1");
}

// The claim must pass on the job's own addresses unchanged, including the escaped %2B. The client
// then asks for the same paths at plain localhost, which shows that jobs are found by path and
// query, not by host name.
TEST_F(StandInTest, ServesJobsAtAbsoluteAddresses) {
  std::string code = standIn.newPairingCode();
  QueuedJob job;
  job.fileName = "scan.jpg";
  job.bytes = "JPEG";
  job.downloadURL = standIn.url("sub.localhost", "/files/scan.jpg?sig=a%2Bb");
  job.completeURL = standIn.url("other.localhost", "/done/7");
  standIn.queueJob(job);
  auto client = clientFor(standIn);

  auto claim = client->Post("/api/host/jobs/next", bearer(code), "", "");
  ASSERT_TRUE(claim);
  auto sent = nlohmann::json::parse(claim->body)["job"];
  EXPECT_EQ(sent["download_url"], job.downloadURL);
  EXPECT_EQ(sent["complete_url"], job.completeURL);

  auto file = client->Get("/files/scan.jpg?sig=a%2Bb");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "JPEG");
  auto done = client->Post("/done/7", "{}", "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(standIn.reports().size(), 1u);
}

// The body is 4 + 20000 = 20004 bytes and is labelled as a form. It must be stored as sent, not
// parsed into fields. The job is reported without having been claimed first, which the service
// accepts.
TEST_F(StandInTest, KeepsLargeBodiesOfAnyTypeWhole) {
  std::string id = standIn.queueJob("a.pdf", "x");
  const std::string body = "a=1&" + std::string(20000, 'b');
  auto client = clientFor(standIn);

  auto res = client->Post(("/api/host/jobs/" + id + "/complete?q=1").c_str(), body,
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(standIn.reports().size(), 1u);
  EXPECT_EQ(standIn.reports()[0].body, body);
  ASSERT_EQ(standIn.requests().size(), 1u);
  // Only the query counts as parameters: "a" from the form body must not appear here.
  EXPECT_EQ(standIn.requests()[0].params, (Headers{{"q", "1"}}));
}

TEST_F(StandInTest, APortInUseFailsAndAStoppedOneIsFreeAgain) {
  auto client = clientFor(standIn);
  ASSERT_TRUE(client->Get("/"));  // leaves a connection behind in TIME_WAIT

  // Asks for the very port the fixture holds. The failure must show in ok() and error(), with the
  // port number in the message.
  StandIn second(standIn.port());
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error().find(std::to_string(standIn.port())), std::string::npos);

  // Read while the fixture still runs, so the test does not depend on what port() returns after
  // stop().
  int port = standIn.port();
  standIn.stop();
  StandIn again(port);
  ASSERT_TRUE(again.ok()) << again.error();
  auto res = clientFor(again)->Get("/");
  ASSERT_TRUE(res);
  // The 404 comes from a working server with nothing set up for "/", which is enough to show that
  // the port was bound again.
  EXPECT_EQ(res->status, 404);
}

// Five calls run over three connections: /a and /b share the first, /c and /cut the second, and /d
// needs a third. dropConnections() ends the first, the hangUp answer the second.
TEST_F(StandInTest, CutsConnectionsOnRequest) {
  Answer hangUp;
  hangUp.hangUp = true;
  standIn.script("GET", "/cut", hangUp);
  auto client = clientFor(standIn);

  // A result converts to true for any response, 404 included; only a call that got no response is
  // false, as with /cut.
  ASSERT_TRUE(client->Get("/a"));
  ASSERT_TRUE(client->Get("/b"));
  standIn.dropConnections();
  ASSERT_TRUE(client->Get("/c"));
  EXPECT_FALSE(client->Get("/cut"));
  ASSERT_TRUE(client->Get("/d"));

  std::vector<RecordedRequest> seen = standIn.requests();
  // Five and not four: the request that was cut off is recorded too, and the client did not send
  // it again.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_NE(seen[1].connection, seen[2].connection);
  EXPECT_EQ(seen[2].connection, seen[3].connection);
  EXPECT_NE(seen[3].connection, seen[4].connection);
}

// Covers three kinds of delay: a body sent in small pieces, an answer that starts late, and one
// that never comes. Only lower bounds are set on the first two, since a busy machine can make them
// take longer.
TEST_F(StandInTest, SlowAndHeldAnswers) {
  Answer slow;
  slow.body = "0123456789";
  slow.trickleBytes = 2;
  slow.trickleGap = 100ms;
  standIn.script("GET", "/slow", slow);
  Answer late;
  late.status = 204;
  late.delay = 300ms;
  standIn.script("GET", "/late", late);
  Answer never;
  never.never = true;
  standIn.answerAlways("GET", "/never", never);

  auto client = clientFor(standIn);
  auto start = std::chrono::steady_clock::now();
  auto res = client->Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "0123456789");
  // Ten bytes at two a time are five pieces. Five gaps of 100 ms give 500 ms, while gaps only
  // between the pieces would give 400 ms, so the 450 ms bound requires one gap per piece.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);

  start = std::chrono::steady_clock::now();
  res = client->Get("/late");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);

  // A held request gets no answer at all, and stop() still returns promptly,
  // also with this kept-alive connection open.
  bool answered = true;
  std::thread waiter([&] {
    auto other = clientFor(standIn);
    // Far longer than the 2 s allowed below, so it is stop() that ends the call and not the
    // client's own timeout.
    other->set_read_timeout(20, 0);
    answered = static_cast<bool>(other->Get("/never"));
  });
  // Waits for /slow, /late and /never to be recorded, so stop() is called with the held request
  // already at the server.
  ASSERT_TRUE(standIn.waitForRequests(3, 5s));
  std::this_thread::sleep_for(200ms);
  start = std::chrono::steady_clock::now();
  standIn.stop();
  // Joining first makes it valid to read answered, which the waiter thread writes, and includes
  // the waiter's return in the measured time.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(answered);
}

// The stand-in's lazy answers, fetched as they came: the bytes produced on
// demand arrive whole, and compressed ones form one valid gzip stream (its
// checksum and length included).
TEST(StandInLazyAnswer, SendsWhatItProducesPlainOrCompressed) {
  StandIn standIn;
  ASSERT_TRUE(standIn.ok()) << standIn.error();
  // Several of the pieces the stand-in compresses at a time, so equal pieces
  // are sent again as they were compressed before.
  const uint64_t count = 3 * (uint64_t{1} << 20) + 12345;
  const std::string want = "head:" + std::string(count, 'z') + ":tail";
  // A body with no piece like another.
  std::string varied;
  // The letters repeat every 26 bytes, and i / 4096 shifts the pattern by one letter after each
  // 4096 bytes.
  for (int i = 0; i < 2'500'000; ++i) varied += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Answer variedAnswer;
  // lazyBody is a factory: each call returns a producer that starts at byte 0. The position sits
  // behind a shared_ptr because the inner lambda is not mutable and could not change a counter
  // held by value; copies of a producer also share it.
  variedAnswer.lazyBody = [varied] {
    auto at = std::make_shared<std::size_t>(0);
    return [varied, at](char* buf, std::size_t n) {
      // copy() returns fewer bytes near the end and 0 once everything was given out. The position
      // never passes the size, beyond which copy() would throw.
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
  // Taken by copy, because the table is const and the gzip flag still has to be set on the answer.
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    c.answer.gzip = c.gzip;
    standIn.script("GET", c.path, c.answer);
    auto client = clientFor(standIn);
    client->set_read_timeout(30, 0);
    auto got = client->Get(c.path.c_str());
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200);
    // Chunked even for the empty body: a lazy answer is sent without announcing its length.
    EXPECT_EQ(got->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
    if (c.gzip) {
      EXPECT_EQ(got->get_header_value("Content-Encoding"), "gzip");
      const std::string body = gunzipBytes(got->body);
      EXPECT_EQ(body.size(), c.want.size()) << body.substr(0, 80);
      // Compared as a bool, since EXPECT_EQ would print both bodies, megabytes long, on a
      // mismatch.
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

namespace tavrel::testing {
namespace {

// Shows that the other tests' successful calls mean something: a server whose certificate comes
// from another CA is turned away by clientFor().
TEST(TestCATest, UntrustedCertificatesAreRefusedByClientsOfTheTestCA) {
  const TestCertificates& untrusted = untrustedCertificates();
  StandIn standIn(untrusted.certFile, untrusted.keyFile);
  ASSERT_TRUE(standIn.ok()) << standIn.error();

  auto trustingTestCA = clientFor(standIn);
  auto refused = trustingTestCA->Get("/");
  EXPECT_FALSE(refused);
  // The exact error matters: a refused connection would also give a false result, without proving
  // that the certificate was checked.
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);

  // The certificate itself is sound: its own CA accepts it.
  httplib::SSLClient trustingItsCA("localhost", standIn.port());
  trustingItsCA.set_ca_cert_path(untrusted.caFile.c_str());
  trustingItsCA.enable_server_certificate_verification(true);
  auto accepted = trustingItsCA.Get("/");
  ASSERT_TRUE(accepted) << httplib::to_string(accepted.error());
  // Any HTTP status proves that the handshake succeeded; 404 is the usual answer for "/".
  EXPECT_EQ(accepted->status, 404);
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

// The stand-in program, started with its standard output on a pipe; killed
// and reaped when the test leaves without stopping it.
class StandInProcess {
 public:
  // Leaves pid_ at -1 if the pipe or the start fails, which the other methods and the destructor
  // take as "no process". A test notices the failure because firstLine() then returns no line.
  explicit StandInProcess(const std::vector<std::string>& args) {
    int fds[2];
    // Both ends close on exec, so the child keeps only the copy that adddup2 makes as its standard
    // output; duplicated descriptors do not inherit that flag.
    if (pipeCloseOnExec(fds) != 0) return;
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string exe = TAVREL_STANDIN_EXE;
    argv.push_back(exe.data());
    // argv needs writable char pointers, which the const args cannot give. This copy and exe must
    // stay alive until posix_spawn returns, because argv points into them.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Reset explicitly, since the value left in pid_ after a failed posix_spawn is not specified.
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the child holds the only one, so read() reports the end
    // of the stream when the child exits. Otherwise firstLine() would sit out its whole limit
    // after an early exit.
    close(fds[1]);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;
  ~StandInProcess() {
    // The guard is essential: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Standard output up to its first line end, or what came within limit.
  std::string firstLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      // The remaining time is worked out again for each byte, so slow output cannot stretch the
      // total beyond limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      // One byte at a time, so nothing after the line end is taken from the pipe. A result of 0
      // means the program closed its output.
      if (read(out_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  // Sends SIGTERM and waits up to limit; the exit status, or -1.
  int terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped and its number may be reused, so the destructor must not signal it
        // any more. On a timeout pid_ is kept, and the destructor kills the process.
        pid_ = -1;
        // A process ended by the signal itself, without exiting on its own, counts as -1, so a
        // result of 0 proves an orderly shutdown.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(StandInProgramTest, AdminEndpointsDriveTheProtocol) {
  const TestCertificates& certs = testCertificates();
  // Declared before the program, so it is destroyed after it: the process is gone before its state
  // directory.
  TempDir state;
  int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  StandInProcess program({"--port", std::to_string(port), "--cert", certs.certFile, "--key",
                          certs.keyFile, "--state-dir", state.path()});
  // The program prints this when it can be called; connecting earlier could hit a port nobody
  // listens on yet.
  ASSERT_EQ(program.firstLine(5s), "ready\n");

  httplib::SSLClient client("localhost", port);
  client.set_ca_cert_path(certs.caFile.c_str());
  client.enable_server_certificate_verification(true);
  auto post = [&](const std::string& path, const std::string& body = "") {
    return client.Post(path.c_str(), body, "application/octet-stream");
  };

  auto code = post("/admin/pairing-code");
  ASSERT_TRUE(code);
  ASSERT_EQ(code->body.size(), 64u) << code->body;
  auto id =
      post("/admin/jobs?file_name=%E6%8A%A5%E5%91%8A.pdf&copies=3&color=mono&duplex=1", "%PDF");
  ASSERT_TRUE(id);
  ASSERT_FALSE(id->body.empty());

  httplib::Headers auth = bearer(code->body);
  auto claim = client.Post("/api/host/jobs/next", auth, "", "");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->status, 200);
  auto job = nlohmann::json::parse(claim->body)["job"];
  EXPECT_EQ(job["id"], id->body);
  EXPECT_EQ(job["file_name"], "报告.pdf");
  EXPECT_EQ(job["copies"], 3);
  EXPECT_EQ(job["color"], "mono");
  EXPECT_EQ(job["duplex"], 1);
  auto file = client.Get(job["download_url"].get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "%PDF");
  ASSERT_TRUE(client.Post(job["complete_url"].get<std::string>(),
                          R"({"error":"纸张用尽","status":"failed"})", "application/json"));

  auto reports = client.Get("/admin/reports");
  ASSERT_TRUE(reports);
  // The reports come as one JSON object per line, so only the text up to the first line end is
  // parsed. The reported body is a string inside it, kept exactly as sent.
  auto report = nlohmann::json::parse(reports->body.substr(0, reports->body.find('\n')));
  EXPECT_EQ(report["job_id"], id->body);
  EXPECT_EQ(report["body"], R"({"error":"纸张用尽","status":"failed"})");

  // Job x was never queued, so the body "gone" is what shows that the scripted answer was used.
  ASSERT_TRUE(post("/admin/script?method=GET&path=/api/host/jobs/x/file&status=404", "gone"));
  auto scripted = client.Get("/api/host/jobs/x/file");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 404);
  EXPECT_EQ(scripted->body, "gone");

  ASSERT_TRUE(post("/admin/revoke"));
  auto revoked = client.Post("/api/host/jobs/next", auth, "", "");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 401);

  // The state files are read only after the program has ended, so nothing is still being written
  // to them.
  EXPECT_EQ(program.terminate(5s), 0);
  EXPECT_EQ(readFile(state / "tokens"), "");
  std::string requests = readFile(state / "requests.jsonl");
  // The five are the claim, the download, the report, the scripted GET and the refused claim.
  // Calls to /admin/ are left out of the record, as the next check confirms.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 5) << requests;
  EXPECT_EQ(requests.find("/admin/"), std::string::npos) << requests;
  EXPECT_EQ(readFile(state / "reports.jsonl"), reports->body);
}

}  // namespace
}  // namespace tavrel::testing
