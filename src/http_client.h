// The HTTPS client of the process, on libcurl: one handle kept for the life of
// the process so one kept-alive connection serves every call; redirects,
// proxies and the total time limit decided by our own code.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "http_types.h"

namespace tavrel {

class HttpClient;

// The final answer of one call. Its body streams from the connection as the
// caller reads it, and the call's time limit keeps running meanwhile. Only one
// Response of a client is open at a time; destroying or closing it abandons
// whatever is left of the body.
class Response {
 public:
  Response() = default;
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  bool isOpen() const { return client_ != nullptr; }
  int status() const { return status_; }

  // Reads up to n bytes of the decoded body into buf and stores the count in
  // *got; *got is 0 only at the end of the body. Fails when the body cannot be
  // read to its end, for example when the time limit strikes meanwhile.
  Error read(char* buf, std::size_t n, std::size_t* got);

  // Writes the rest of the decoded body into fd as it arrives, without
  // holding it, until the body ends. Fails as read does, or with the write's
  // error naming path; the body is then abandoned.
  Error writeTo(int fd, const std::string& path);

  // Abandons the rest of the body. Idempotent.
  void close();

 private:
  friend class HttpClient;
  HttpClient* client_ = nullptr;
  int status_ = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends req and follows redirects until a final answer's headers have
  // arrived. On success *response is open on that answer. On failure the text
  // is the method with only its first letter in capitals, the failing hop's
  // URL quoted, ": " and the cause, and *response is closed. A request goes
  // out again, once and on a fresh connection, only when a kept connection
  // proves closed before any byte of the answer came, and then only a GET
  // or a request of which nothing had been written (a kept connection found
  // closed before the request is written is such a case), or when an HTTP/2
  // server declares the request's stream unprocessed (refused, or left out
  // of a GOAWAY), whatever the method. A gzip answer is decoded before the
  // caller reads it; any other encoding reaches the caller as it came.
  Error send(const HttpRequest& req, Response* response);

 private:
  friend class Response;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
