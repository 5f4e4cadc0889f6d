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
  std::string fragment;   // decoded; an empty one is not written back
  std::string rawFragment;  // as written, when that is a valid encoding
};

// Parses text as a URL reference. On failure the error's text is the cause
// alone, for example "invalid control character in URL", and *out is empty.
// Fails on a control character anywhere (the fragment included), a leading
// ":", a malformed or (in the host) disallowed %-escape, a colon in the first
// segment of a path without scheme, a port that is not digits, a character a
// host may not hold, and a userinfo with characters it may not hold.
// The dot segments toString adds to keep a path a path are read back
// without them: without an authority, "/." before a "/" and text that begins
// with "//" once decoded; without a scheme, "./" before a first segment that
// holds ":".
Error parseURL(std::string_view text, URL* out);

// Writes a parsed URL back as text: the lower-case scheme, "//" and the
// authority exactly as written when there was one, the path and fragment as
// written when that is a valid encoding and otherwise escaped anew with
// upper-case hexadecimal, the query byte for byte. A URL without authority
// whose path begins with "//" gets "/." before the path, so the text never
// names a host: parseURL(toString(u)) gives u's parts again.
std::string toString(const URL& url);

// The full URL for a service path (base URL followed by the text without its
// leading slashes) or an absolute URL written back. Never fails.
std::string absoluteURL(std::string_view text);

// Resolves the reference ref against base (RFC 3986, section 5.2, with dot
// segments removed and ".." above the root dropped). A reference without path
// and query keeps the base's query, and the base's fragment too when it has
// none of its own. On failure the error is ref's parse error and *out is empty.
Error resolveReference(const URL& base, std::string_view ref, URL* out);

// The host name without port or IPv6 brackets, its %XX escapes decoded; and
// the port alone (what follows the last ":" of the host text when that is
// digits only, else empty).
std::string hostname(const URL& url);
std::string port(const URL& url);

// True when sub equals parent or is a sub-domain of it (ASCII case ignored).
// A sub that holds ":" or "%" (an IPv6 literal or zone) matches only parent
// itself.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// The text between double quotes, with quotes, backslashes and non-printable
// characters written as backslash escapes, for error messages: \a \b \f \n
// \r \t \v, \xHH for other controls and for each byte that is not valid
// UTF-8, \uHHHH or \UHHHHHHHH for other characters that are not letters,
// marks, numbers, punctuation, symbols or the ASCII blank. A text longer than
// kExcerptBytes is quoted only up to there, followed by its excerptTail.
std::string quote(std::string_view text);

}  // namespace tavrel
