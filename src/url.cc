#include "url.h"

#include <cstdint>

#include "build_config.h"
#include "terminal_text.h"
#include "text.h"
#include "unicode_tables.h"

namespace tavrel {

namespace {

// Which part of a URL a byte belongs to; each part allows different bytes.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when c has to be written as %XX in the given part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    switch (c) {
      // Sub-delimiters of a registered name, plus ":" and "[]" because the
      // host text includes the port and IPv6 brackets.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (part == Part::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Decodes the %XX escapes of s into *out after checking that every escape is
// well formed and allowed in the part.
Error unescape(std::string_view s, Part part, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes; "%25" introduces an IPv6 zone.
      if (part == Part::kHost && v < 0x80 && esc != "%25") {
        return Error("invalid URL escape " + quote(esc));
      }
      // A zone may escape only what it could also write directly.
      if (part == Part::kZone && esc != "%25" && v != ' ' && shouldEscape(v, Part::kHost)) {
        return Error("invalid URL escape " + quote(esc));
      }
      *out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part)) {
      return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    *out += static_cast<char>(c);
    ++i;
  }
  return Error();
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, part)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// True when s is acceptable as written: only bytes allowed in the part, the
// remaining sub-delimiters, brackets (browsers leave them alone) and escapes.
bool validEncoded(std::string_view s, Part part) {
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

// The part's text as it is written back: as written when that is a valid
// encoding of the decoded text, else escaped anew from the decoded text.
std::string escaped(const std::string& decoded, const std::string& raw, Part part) {
  if (!raw.empty() && validEncoded(raw, part)) {
    std::string check;
    if (unescape(raw, part, &check).ok() && check == decoded) return raw;
  }
  return escape(decoded, part);
}

// Sets the decoded path and, when it is a valid encoding, the raw one.
Error setPath(std::string_view raw, URL* u) {
  Error e = unescape(raw, Part::kPath, &u->path);
  if (e.failed()) return e;
  u->rawPath = validEncoded(raw, Part::kPath) ? std::string(raw) : std::string();
  return Error();
}

Error setFragment(std::string_view raw, URL* u) {
  Error e = unescape(raw, Part::kFragment, &u->fragment);
  if (e.failed()) return e;
  u->rawFragment = validEncoded(raw, Part::kFragment) ? std::string(raw) : std::string();
  return Error();
}

// An empty port, or ":" followed by digits only; the range is not checked.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (const char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error invalidPort(std::string_view colonPort) {
  return Error("invalid port " + quote(colonPort) + " after host");
}

Error checkHost(std::string_view host) {
  std::string ignored;
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Error e = unescape(host.substr(0, zone), Part::kHost, &ignored);
      if (e.ok()) e = unescape(host.substr(zone, close - zone), Part::kZone, &ignored);
      if (e.ok()) e = unescape(host.substr(close), Part::kHost, &ignored);
      return e;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Part::kHost, &ignored);
}

bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    if (isAlnum(static_cast<unsigned char>(ch))) continue;
    switch (ch) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL* u) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  Error e = checkHost(host);
  if (e.failed()) return e;
  u->host = std::string(host);
  u->hasAuthority = true;
  if (at == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("invalid userinfo");
  std::string ignored;
  const std::size_t colon = userinfo.find(':');
  e = unescape(userinfo.substr(0, colon), Part::kUserPassword, &ignored);
  if (e.ok() && colon != std::string_view::npos) {
    e = unescape(userinfo.substr(colon + 1), Part::kUserPassword, &ignored);
  }
  if (e.failed()) return e;
  u->userinfo = std::string(userinfo);
  u->hasUserinfo = true;
  return Error();
}

// Splits off a leading "scheme:". *rest is the whole text when there is none.
Error splitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  *rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme->assign(text.substr(0, i));
      for (char& s : *scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      *rest = text.substr(i + 1);
    }
    return Error();
  }
  return Error();
}

// RFC 3986 section 5.2.3 merge followed by section 5.2.4 remove_dot_segments.
// A ".." above the root is dropped; the result starts with "/" unless empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const std::size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return full;

  std::string out = "/";
  bool first = true;
  std::string_view rest = full;
  std::string_view elem;
  bool more = true;
  while (more) {
    const std::size_t slash = rest.find('/');
    more = slash != std::string_view::npos;
    elem = rest.substr(0, slash);
    rest = more ? rest.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::size_t last = out.rfind('/');
      if (last == 0) {
        out = "/";
        first = true;
      } else {
        out.resize(last);
      }
      continue;
    }
    if (!first) out += '/';
    out += elem;
    first = false;
  }
  if (elem == "." || elem == "..") out += '/';
  // The leading "/" written above doubles the one of an absolute path.
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

std::string escapedPath(const URL& u) { return escaped(u.path, u.rawPath, Part::kPath); }

std::string_view stripLeadingSlashes(std::string_view s) {
  const std::size_t start = s.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// Host and port of the host text: the port is the digits after the last ":"
// when only digits follow it.
void splitHostPort(std::string_view hostPort, std::string_view* host, std::string_view* port) {
  *host = hostPort;
  *port = std::string_view();
  const std::size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(hostPort.substr(colon))) {
    *host = hostPort.substr(0, colon);
    *port = hostPort.substr(colon + 1);
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

// Printable as the quoter understands it: letters, marks, numbers,
// punctuation and symbols; of the separators only the ASCII blank.
bool isPrintable(int32_t c) {
  return c == ' ' || unicode::isPrintableCategory(static_cast<char32_t>(c));
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 15];
}

}  // namespace

Error parseURL(std::string_view text, URL* out) {
  *out = URL();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  std::string_view fragment;
  bool hasFragment = false;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }

  Error e = splitScheme(rest, &u.scheme, &rest);
  if (e.failed()) return e;

  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  bool opaque = false;
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // "scheme:text" without a slash: a rootless path, kept opaque.
      u.opaque = std::string(rest);
      opaque = true;
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // It would read as a scheme when written back.
      return Error("first path segment in URL cannot contain colon");
    } else if (rest.starts_with("./")) {
      // The "./" that toString puts before a first segment with a colon.
      const std::string_view after = rest.substr(2);
      if (after.substr(0, after.find('/')).find(':') != std::string_view::npos) rest = after;
    }
  }

  if (!opaque) {
    if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
      std::string_view authority = rest.substr(2);
      rest = std::string_view();
      if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      e = parseAuthority(authority, &u);
      if (e.failed()) return e;
    } else if (rest.starts_with("/./")) {
      // The "/." that toString puts before a path beginning with "//".
      std::string decoded;
      if (unescape(rest.substr(2), Part::kPath, &decoded).ok() && decoded.starts_with("//")) {
        rest.remove_prefix(2);
      }
    }
    e = setPath(rest, &u);
    if (e.failed()) return e;
  }

  if (hasFragment && !fragment.empty()) {
    e = setFragment(fragment, &u);
    if (e.failed()) return e;
  }
  *out = std::move(u);
  return Error();
}

std::string toString(const URL& url) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    const bool authority = url.hasAuthority || url.hasUserinfo || !url.host.empty();
    if (authority) {
      out += "//";
      if (url.hasUserinfo) {
        out += url.userinfo;
        out += '@';
      }
      out += url.host;
    }
    std::string path = escapedPath(url);
    if (!path.empty() && path[0] != '/' && authority) out += '/';
    // Without an authority a path that begins with "//" would be read back
    // as one, naming a host the URL never had; "/." keeps it a path, and
    // parseURL drops it again when a "/" follows.
    if (!authority && url.path.starts_with("//")) {
      if (!path.starts_with('/')) path = escape(url.path, Part::kPath);
      out += "/.";
    }
    // A path that itself begins with one of the markers parseURL drops
    // keeps it: its dot goes escaped, which parseURL does not take for one.
    if (!authority && url.path.starts_with("/.//") && path.starts_with("/./")) {
      path.replace(1, 1, "%2E");
    }
    // A colon in the first segment of a relative path would read as a scheme.
    const auto colonFirst = [](std::string_view p) {
      return p.substr(0, p.find('/')).find(':') != std::string_view::npos;
    };
    if (out.empty() && colonFirst(path)) {
      out += "./";
    } else if (out.empty() && path.starts_with("./") && colonFirst(std::string_view(path).substr(2))) {
      path.replace(0, 1, "%2E");
    }
    out += path;
  }
  if (url.forceQuery || !url.rawQuery.empty()) {
    out += '?';
    out += url.rawQuery;
  }
  if (!url.fragment.empty()) {
    out += '#';
    out += escaped(url.fragment, url.rawFragment, Part::kFragment);
  }
  return out;
}

std::string absoluteURL(std::string_view text) {
  URL u;
  if (parseURL(text, &u).failed() || u.scheme.empty()) {
    return std::string(kBaseURL) + std::string(stripLeadingSlashes(text));
  }
  return toString(u);
}

Error resolveReference(const URL& base, std::string_view ref, URL* out) {
  *out = URL();
  URL r;
  Error e = parseURL(ref, &r);
  if (e.failed()) return e;
  URL t = r;
  if (r.scheme.empty()) t.scheme = base.scheme;
  if (!r.scheme.empty() || r.hasAuthority) {
    // Absolute or network-path reference: only its own dot segments go.
    e = setPath(resolvePath(escapedPath(r), ""), &t);
  } else {
    if (r.path.empty() && !r.forceQuery && r.rawQuery.empty()) {
      t.rawQuery = base.rawQuery;
      t.forceQuery = base.forceQuery;
      if (r.fragment.empty()) {
        t.fragment = base.fragment;
        t.rawFragment = base.rawFragment;
      }
    }
    if (r.path.empty() && !base.opaque.empty()) {
      t.opaque = base.opaque;
    } else {
      t.userinfo = base.userinfo;
      t.hasUserinfo = base.hasUserinfo;
      t.host = base.host;
      t.hasAuthority = base.hasAuthority;
      e = setPath(resolvePath(escapedPath(base), escapedPath(r)), &t);
    }
  }
  if (e.failed()) return e;
  *out = std::move(t);
  return Error();
}

std::string hostname(const URL& url) {
  std::string_view host, portText;
  splitHostPort(url.host, &host, &portText);
  // A host may carry %XX for non-ASCII bytes; compare names in their bytes.
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
      decoded += static_cast<char>(unhex(host[i + 1]) << 4 | unhex(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  return decoded;
}

std::string port(const URL& url) {
  std::string_view host, portText;
  splitHostPort(url.host, &host, &portText);
  return std::string(portText);
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (asciiEqualFold(sub, parent)) return true;
  // An IPv6 literal (or its zone) is never a sub-domain of anything.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (parent.empty() || sub.size() <= parent.size()) return false;
  return sub[sub.size() - parent.size() - 1] == '.' &&
         asciiEqualFold(sub.substr(sub.size() - parent.size()), parent);
}

std::string quote(std::string_view whole) {
  const std::string_view text = whole.substr(0, excerptLength(whole));
  std::string out = "\"";
  std::size_t len;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const int32_t c = decodeUTF8(text, i, &len);
    if (c < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      out += text.substr(i, len);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHex(out, static_cast<uint32_t>(c), 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(c), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(c), 8);
    }
  }
  out += '"';
  out += excerptTail(whole, text.size());
  return out;
}

}  // namespace tavrel
