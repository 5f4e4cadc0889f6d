// A stand-in for the print service: a small HTTPS server that speaks the
// protocol the print host relies on, and that tests can script answer by
// answer. Read this file to learn what the host and the service say to each
// other:
//
//   POST /api/host/jobs/next      "Authorization: Bearer <pairing code>"
//        200 {"job":{"id":..,"file_name":..,"copies":..,"color":..,"duplex":..,
//                    "download_url":..,"complete_url":..}}   the next job
//        204                                                  no job now
//        401                                                  unknown code
//   GET  <download_url>           200 and the job's file, byte for byte
//   POST <complete_url>           {"error":"...","status":"done"|"failed"},
//                                 any 2xx accepts the report
//
// Handing out a job claims it: each queued job is answered to one claim only.
// The file and the report addresses stay valid afterwards. Only the claim
// looks at the token.
//
// The server listens on 127.0.0.1 (not ::1) and speaks HTTP/1.1 with
// kept-alive connections; any name that resolves there and that the
// certificate covers reaches it (test_ca.h: localhost, sub.localhost,
// other.localhost). It never compresses an answer on its own, whatever the
// request's Accept-Encoding says; a scripted answer asks for gzip explicitly.
// The server library adds "Content-Length: 0" to answers without a body, 204
// included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer a test scripts for a method and path.
struct Answer {
  int status = 200;
  Headers headers;   // added as given, Location included
  std::string body;  // sent as it is, or compressed when gzip is set
  // Compress the body with gzip and say so in "Content-Encoding: gzip"; the
  // "Content-Length" is that of the compressed bytes.
  bool gzip = false;
  // Wait this long before the status line and headers go out.
  std::chrono::milliseconds delay{0};
  // Trickle the body: send it in pieces of trickleBytes, sleeping trickleGap
  // before each piece (so the headers arrive at once and the body takes
  // about size / trickleBytes * trickleGap). 0 sends the body at once.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleGap{0};
  // Never answer: hold the request until the stand-in stops, then close the
  // connection. A stop during a delay or a trickle closes it as well.
  bool never = false;
  // Close the connection without any answer.
  bool hangUp = false;
  // Reset the connection (a TCP reset, no TLS goodbye) once this many bytes
  // of the body have gone out; the headers announce the whole body's length.
  // Pieces follow trickleBytes and trickleGap as usual.
  std::optional<std::size_t> resetAfter;

  // A body produced on demand rather than held: lazyBody is called once per
  // answer and returns the source of its bytes, which fills buf with up to n
  // of the next ones and returns how many, 0 at the end. Such a body goes out
  // chunked as application/octet-stream (compressed on the fly when gzip is
  // set), body and trickling are ignored, and production stops as soon as
  // the client stops reading or the stand-in stops. A source that repeats
  // whole pieces is compressed once per distinct piece, so gigabytes of a
  // repeated byte cost little.
  using BodySource = std::function<std::size_t(char* buf, std::size_t n)>;
  std::function<BodySource()> lazyBody;

  // A redirect with the given status (301, 302, 303, 307, 308) to location.
  static Answer redirect(int status, std::string location);
  // A status with a text body (none when empty), sent at once.
  static Answer plain(int status, std::string body = {});
  // A JSON body with "Content-Type: application/json".
  static Answer json(int status, std::string body);
  // A lazy body of prefix, then count copies of filler, then suffix.
  static Answer generated(int status, std::string prefix, char filler, uint64_t count,
                          std::string suffix = {});
};

// A request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;   // path and query as sent, escapes kept
  std::string path;     // the path without the query, escapes decoded
  Headers params;       // the query's name=value pairs, decoded, sorted by name
  std::string version;  // "HTTP/1.1"
  // Every header with its name as sent. The server library keeps them sorted
  // by name (ignoring case), not in the order on the wire; several headers
  // of one name keep their order.
  Headers headers;
  std::string body;
  // The client's end of the connection, "127.0.0.1:<port>": equal for two
  // requests exactly when they came on one connection (while it stays open).
  std::string connection;
  std::string host;  // the "Host" header
  // When the request had arrived in full.
  std::chrono::steady_clock::time_point at;

  // The first value of the header name (any letter case); empty if absent.
  std::string header(const std::string& name) const;
  // How many headers of that name (any letter case) arrived.
  std::size_t headerCount(const std::string& name) const;
  // The first value of the query parameter name; empty if absent.
  std::string param(const std::string& name) const;
};

// A job queued for the claim, in the terms of the claim answer.
struct QueuedJob {
  std::string id;  // chosen by the stand-in when empty
  std::string fileName;
  std::string bytes;  // the file, served at downloadURL
  int64_t copies = 1;
  std::string color = "color";
  int64_t duplex = 0;
  // Service paths or absolute URLs; when empty, "/api/host/jobs/<id>/file"
  // and "/api/host/jobs/<id>/complete". An absolute URL is served by path and
  // query, whatever host it names.
  std::string downloadURL;
  std::string completeURL;
};

// A status report received at a job's complete address.
struct Report {
  std::string jobId;
  std::string body;  // exactly as received
};

class StandIn {
 public:
  // Starts listening on 127.0.0.1:port (0 picks a free port) with the given
  // server certificate and key, serving on a thread of its own. Check ok().
  StandIn(const std::string& certFile, const std::string& keyFile, int port = 0);
  // The same with the process's test CA (testCertificates()).
  explicit StandIn(int port = 0);
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  // Stops, releasing held and trickling answers first.
  ~StandIn();

  // Whether the server listens; error() says why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // "https://localhost:<port>/"
  std::string baseURL() const;
  // "https://<host>:<port><path>", for example url("sub.localhost", "/x").
  std::string url(const std::string& host, const std::string& path) const;

  // Stops listening, ends held answers and closes kept-alive connections;
  // returns when the server thread has ended. Idempotent.
  void stop();

  // Closes every open connection from the server's side, idle ones included,
  // and keeps serving: a client's next call finds its kept connection dead.
  void dropConnections();

  // --- The default protocol ---

  // Accepts "Bearer <code>" on claims from now on, exactly as written.
  void acceptToken(const std::string& code);
  // Issues a fresh random pairing code (64 lower-case hexadecimal digits),
  // accepts it and returns it.
  std::string newPairingCode();
  // Forgets every accepted code: the next claim gets 401.
  void revokeAll();
  // The accepted codes, sorted.
  std::vector<std::string> tokens() const;

  // Queues a job for the next claim and returns its id.
  std::string queueJob(const std::string& fileName, const std::string& bytes, int64_t copies = 1,
                       const std::string& color = "color", int64_t duplex = 0);
  std::string queueJob(QueuedJob job);
  // The claim answer's job object for a queued job, as it is sent.
  static std::string jobJSON(const QueuedJob& job);

  // Reports received so far, in order of arrival.
  std::vector<Report> reports() const;
  // Waits up to limit until at least n reports have arrived.
  bool waitForReports(std::size_t n, std::chrono::milliseconds limit) const;

  // --- Scripting ---
  // A scripted answer matches on method ("*" for any) and path. A path with a
  // "?" is compared with the request's target (path and query as sent);
  // without, with the request's path only, escapes decoded. Rules are tried
  // in the order they were first scripted. Queued answers are used once
  // each, in order; when none is left, an answerAlways() rule applies;
  // otherwise the default protocol answers, and 404 where it has nothing.

  void script(const std::string& method, const std::string& path, Answer answer);
  void answerAlways(const std::string& method, const std::string& path, Answer answer);
  void clearScripts();

  // Consulted before everything else, for the stand-in executable's admin
  // endpoints: a request it answers is neither recorded nor scripted.
  using Hook = std::function<std::optional<Answer>(const RecordedRequest&)>;
  void setHook(Hook hook);

  // --- What arrived ---

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits up to limit until at least n requests have arrived (a request
  // counts once its body has been read, before any delay of its answer).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  void clearRequests();

 private:
  struct Rule {
    std::string method;
    std::string path;
    std::deque<Answer> once;
    std::optional<Answer> always;
  };

  void start(const std::string& certFile, const std::string& keyFile, int port);
  void handle(const httplib::Request& req, httplib::Response& res, std::string body);
  std::optional<Answer> scriptedAnswer(const RecordedRequest& req);
  void respond(const httplib::Request& req, const Answer& answer, httplib::Response& res);
  void respondLazily(const Answer& answer, httplib::Response& res);
  bool stopping() const;
  Answer protocolAnswer(const RecordedRequest& req);
  // Sleeps up to d; returns false if the stand-in began stopping meanwhile.
  bool sleepUnlessStopping(std::chrono::milliseconds d) const;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string error_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::set<std::string> tokens_;
  std::deque<QueuedJob> queue_;
  std::map<std::string, QueuedJob> jobs_;  // by id, claimed or not
  int nextJob_ = 1;
  std::vector<Report> reports_;
  std::vector<Rule> rules_;
  Hook hook_;
  std::vector<RecordedRequest> requests_;
  // Sockets of connections past their handshake, with the client's port, so
  // stop() can close kept-alive ones instead of waiting for them to idle out.
  std::map<int, int> sockets_;
};

}  // namespace tavrel::testing
