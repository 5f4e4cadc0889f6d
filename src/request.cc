#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "host.h"
#include "platform.h"
#include "url.h"

namespace tavrel {

Error host::request(std::string_view method, std::string_view target,
                    std::optional<std::string> body, Response* response) {
  response->close();
  HttpRequest req;
  req.method = std::string(method);
  req.url = absoluteURL(target);
  URL parsed;
  if (Error e = parseURL(req.url, &parsed); e.failed()) {
    return Error("parse " + quote(req.url) + ": " + e.text());
  }
  // The client refuses a header value with a line break, so a token can
  // never add headers of its own.
  req.headers.push_back("Authorization: Bearer " + token);
  req.headers.push_back(std::string("User-Agent: TavrelHost/") + kVersion + " (" +
                        kUserAgentPlatform + ")");
  if (body.has_value()) req.headers.push_back("Content-Type: application/json");
  req.body = std::move(body);
  return client.send(req, response);
}

}  // namespace tavrel
