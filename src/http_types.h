// The plain records that describe a call of the HTTP client: what it is told
// at construction and one request as the caller hands it over. Both the
// client's request rules and its libcurl driver depend on them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct HttpClientOptions {
  // Total time of one call: from its start until the body has been read to
  // its end, across every redirect.
  std::chrono::milliseconds timeout{45000};
  // Time to open a connection (name resolution, TCP and TLS), within timeout.
  std::chrono::milliseconds connectTimeout{30000};
  // Time for the TLS handshake on a new connection, within connectTimeout;
  // counted from the start of the handshake, so behind a proxy from the
  // moment its tunnel is open.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

struct HttpRequest {
  std::string method;                // "GET", "POST", ...
  std::string url;                   // absolute http or https URL
  std::vector<std::string> headers;  // "Name: value", sent as given
  std::optional<std::string> body;   // sent with its exact length when given
};

}  // namespace tavrel
