// URL parsing and writing back, service-path resolution, and reference
// resolution for redirects.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// A parsed URL reference. Texts are kept as written unless noted.
struct URL {
  std::string scheme;     // lower case; empty when the text has none
  std::string opaque;     // for "scheme:text" without a leading "/"
  std::string userinfo;   // before the last "@" of the authority
  bool hasUserinfo = false;
  std::string host;       // host and ":port" as written
  bool hasAuthority = false;  // "//" was present
  std::string path;       // decoded
  std::string rawPath;    // as written, when that is a valid encoding
  std::string rawQuery;   // byte for byte
  bool forceQuery = false;    // a lone "?"
  std::string fragment;   // decoded
  std::string rawFragment;
};

// Parses text as a URL reference. On failure the error's text is the cause
// alone, for example "invalid control character in URL".
Error parseURL(std::string_view text, URL* out);

// Writes a parsed URL back as text.
std::string toString(const URL& url);

// The full URL for a service path (base URL followed by the text without its
// leading slashes) or an absolute URL written back. Never fails.
std::string absoluteURL(std::string_view text);

// Resolves the reference ref against base (RFC 3986, section 5.2).
Error resolveReference(const URL& base, std::string_view ref, URL* out);

// The host name without port or IPv6 brackets, and the port alone.
std::string hostname(const URL& url);
std::string port(const URL& url);

// True when sub equals parent or is a sub-domain of it (ASCII case ignored).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// The text between double quotes, with quotes, backslashes and non-printable
// characters written as backslash escapes, for error messages.
std::string quote(std::string_view text);

}  // namespace tavrel
