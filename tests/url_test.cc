/*
 * Checks how URL texts are parsed into parts, written back, put behind the built-in base, resolved
 * as redirect locations and quoted for error messages. Tables pair an input with the exact text
 * expected, and expectRoundTrip adds a second demand on the results: written text must read back
 * as the same parts. The thread through the rows is that a path must never turn into a host on the
 * way, whether by decoding %2F, by removing dot segments or by writing out and reading again. The
 * tests share only the constant base, so they may run in any order.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "terminal_text.h"

namespace tavrel {
namespace {

// The rows below append to this with no slash of their own, so any separator must already stand at
// its end.
const std::string kBase = kBaseURL;

// The URL that reading u's text back gives has u's parts (the raw forms of
// path and fragment aside, which are only a choice of spelling), and is
// written as the same text again.
void expectRoundTrip(const URL& u, const std::string& where) {
  // Written once and compared again at the end: the part-by-part checks skip the raw spellings,
  // and only the second toString shows that these have settled too.
  const std::string text = toString(u);
  URL back;
  const Error e = parseURL(text, &back);
  // A failed ASSERT leaves only this helper, not the calling test, so the caller's loop goes on to
  // its next row.
  ASSERT_TRUE(e.ok()) << where << ": " << quote(text) << ": " << e.text();
  EXPECT_EQ(back.scheme, u.scheme) << where;
  EXPECT_EQ(back.opaque, u.opaque) << where;
  EXPECT_EQ(back.userinfo, u.userinfo) << where;
  // The text alone cannot tell an empty userinfo from none at all, hence the separate flag.
  EXPECT_EQ(back.hasUserinfo, u.hasUserinfo) << where;
  EXPECT_EQ(back.host, u.host) << where << ": " << quote(text);
  EXPECT_EQ(back.hasAuthority, u.hasAuthority) << where << ": " << quote(text);
  EXPECT_EQ(back.path, u.path) << where << ": " << quote(text);
  EXPECT_EQ(back.rawQuery, u.rawQuery) << where;
  EXPECT_EQ(back.forceQuery, u.forceQuery) << where;
  EXPECT_EQ(back.fragment, u.fragment) << where;
  EXPECT_EQ(toString(back), text) << where;
}

// The same for the URL that text parses to, when it parses.
void expectRoundTrip(const std::string& text) {
  URL u;
  // A text that does not parse passes without a check, so callers may hand in rows such as the
  // base followed by "%zz".
  if (parseURL(text, &u).ok()) expectRoundTrip(u, quote(text));
}

TEST(AbsoluteURL, ServicePathsGoBehindTheBaseURL) {
  // One literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // "b" is one.
  const struct {
    std::string in, want;
  } cases[] = {
      {"/api/host/jobs/next", kBase + "api/host/jobs/next"},
      {"/api/test", kBase + "api/test"},
      {"api/host/jobs/next", kBase + "api/host/jobs/next"},
      {"///api/host/jobs/next", kBase + "api/host/jobs/next"},
      {"", kBase},
      {"/", kBase},
      // No scheme, so never another host.
      {"//evil.example/x", kBase + "evil.example/x"},
      // Taken as they are: no escaping, no dot segments removed.
      {"/a b/./../c?x=1 2#f g", kBase + "a b/./../c?x=1 2#f g"},
      {"/中文", kBase + "中文"},
      // Texts that do not parse.
      {"/api/x\n", kBase + "api/x\n"},
      {"a\x7f" "b", kBase + "a\x7f" "b"},
      {"/%zz", kBase + "%zz"},
      {":7", kBase + ":7"},
      {"7:x", kBase + "7:x"},
      {"https://host:x/p", kBase + "https://host:x/p"},
      {"https://bad host/p", kBase + "https://bad host/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absoluteURL(c.in), c.want) << quote(c.in);
    expectRoundTrip(absoluteURL(c.in));
  }
}

// A scheme is enough to keep a text away from the base, even without an authority, as "job:7"
// shows. The scheme is lowercased, while the case of the host, default ports and dot segments stay
// as written.
TEST(AbsoluteURL, AbsoluteURLsAreWrittenBack) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"HTTPS://Host/p", "https://Host/p"},
      {"https://files.example/j/7?X-Sig=a%2Bb%2f+c&sig=Zz%3D%3D&e=1",
       "https://files.example/j/7?X-Sig=a%2Bb%2f+c&sig=Zz%3D%3D&e=1"},
      {"https://h/a b/c", "https://h/a%20b/c"},
      {"https://h/打印/文件.pdf",
       "https://h/%E6%89%93%E5%8D%B0/%E6%96%87%E4%BB%B6.pdf"},
      {"job:7", "job:7"},
      {"https://h:99999/p", "https://h:99999/p"},
      {"https://h:443/p", "https://h:443/p"},
      {"http://h:80/p", "http://h:80/p"},
      {"https://h/a/./b/../c", "https://h/a/./b/../c"},
      {"https://MiXeD.Example.COM/p", "https://MiXeD.Example.COM/p"},
      // No authority: a path that would read as one stays a path.
      {"https:/.//evil.example/x", "https:/.//evil.example/x"},
      {"https:/%2Flocalhost:48443/x", "https:/./%2Flocalhost:48443/x"},
      {"HTTPS:/.//evil.example/a b", "https:/.//evil.example/a%20b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absoluteURL(c.in), c.want) << quote(c.in);
    // Starts from the input, not from the result, so the parts compared are those of the original
    // spelling.
    expectRoundTrip(c.in);
  }
}

TEST(ParseURL, WritesBackAsTheRulesSay) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      // Authority and its absence.
      {"http://", "http://"},
      {"http:", "http:"},
      {"http:/x", "http:/x"},
      {"http:///x", "http:///x"},
      {"///x", "/.///x"},
      {"//h/x", "//h/x"},
      {"https://h", "https://h"},
      {"https://h:/", "https://h:/"},
      {"https://u:p%40w@h/", "https://u:p%40w@h/"},
      {"https://a@b@h/", "https://a@b@h/"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"https://b%c3%bccher.example/", "https://b%c3%bccher.example/"},
      {"https://bücher.example/", "https://bücher.example/"},
      {"https://h:1:2/", "https://h:1:2/"},
      // Opaque.
      {"mailto:a@b", "mailto:a@b"},
      {"Job:7?x#y", "job:7?x#y"},
      // Query byte for byte, a lone "?" kept.
      {"https://h?", "https://h?"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p??", "https://h/p??"},
      {"https://h/p?a?b", "https://h/p?a?b"},
      {"https://h/p?q=a b&x=中&%zz", "https://h/p?q=a b&x=中&%zz"},
      // Path: as written when a valid encoding, else escaped anew.
      {"https://h/%41", "https://h/%41"},
      {"https://h/%e4%b8%ad", "https://h/%e4%b8%ad"},
      {"https://h/a[b]!$&'()*+,;=:@~_-.", "https://h/a[b]!$&'()*+,;=:@~_-."},
      {"https://h/%41 ", "https://h/A%20"},
      {"https://h/a{b}|^`\"<>\\", "https://h/a%7Bb%7D%7C%5E%60%22%3C%3E%5C"},
      {"https://h/a%2Fb c", "https://h/a/b%20c"},
      {"https://h/é!*", "https://h/%C3%A9%21%2A"},
      {"a/b:c", "a/b:c"},
      {"./a:b", "./a:b"},
      {"./ab", "./ab"},
      // Re-escaping leaves ":" alone, so a relative path needs "./".
      {"a%3Ab c", "./a:b%20c"},
      // Fragment: like the path, but "?" and "/" may stand in it.
      {"https://h/p#a?b/c", "https://h/p#a?b/c"},
      {"https://h/p#frag ment", "https://h/p#frag%20ment"},
      {"https://h/p#%41", "https://h/p#%41"},
      {"https://h/p#", "https://h/p"},
      {"#x", "#x"},
      // A path that begins with "//" without an authority is written after
      // "/.", which reading drops again; other dot segments stay.
      {"/.//h/x", "/.//h/x"},
      {"%2F%2Fh/x", "/.//h/x"},
      {"https:/.//evil.example/x", "https:/.//evil.example/x"},
      {"https:/%2Fh:48443/x", "https:/./%2Fh:48443/x"},
      {"https:/./%2Fh/x", "https:/./%2Fh/x"},
      {"https:/.%2F/x", "https:/.%2F/x"},
      {"https:/./x", "https:/./x"},
      {"https:/.///x", "https:/.///x"},
      {"https://h/.//x", "https://h/.//x"},
      // A path that itself begins with such a marker, escaped anew: its dot
      // is written escaped so that reading keeps it.
      {"/.%2F/ x", "/%2E//%20x"},
      {"%2e/a:b c", "%2E/a:b%20c"},
  };
  for (const auto& c : cases) {
    URL u;
    const Error e = parseURL(c.in, &u);
    ASSERT_TRUE(e.ok()) << quote(c.in) << ": " << e.text();
    EXPECT_EQ(toString(u), c.want) << quote(c.in);
    expectRoundTrip(u, quote(c.in));
    // What was written back reads back as itself.
    URL again;
    // Parses the expected text itself, so a row whose want is not stable is reported even when
    // toString gave something else above.
    ASSERT_TRUE(parseURL(c.want, &again).ok()) << quote(c.want);
    EXPECT_EQ(toString(again), c.want);
  }
}

// A scheme must start with a letter and cannot hold a space, so "1a:b" and "a b:c/d" have none and
// their colon falls in the first path segment. Escapes in a host are narrower than in a path: %41
// is refused here, though %c3%bc passes in the table above. The row with a NUL passes its length,
// as the text would otherwise end at that byte.
TEST(ParseURL, RejectsWithTheCause) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://h/a\nb", "invalid control character in URL"},
      {std::string("/a\0b", 4), "invalid control character in URL"},
      {"https://h/p?\t", "invalid control character in URL"},
      {"https://h/p#a\x7f", "invalid control character in URL"},
      {":x", "missing protocol scheme"},
      {"://h/", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"a b:c/d", "first path segment in URL cannot contain colon"},
      {"/%zz", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"/a%", "invalid URL escape \"%\""},
      {"https://h/p#%g1", "invalid URL escape \"%g1\""},
      {"https://h:x/", "invalid port \":x\" after host"},
      {"https://h:8x", "invalid port \":8x\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1]:8:9/", "invalid port \":8:9\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"https://h%41/", "invalid URL escape \"%41\""},
      {"https://exa mple/", "invalid character \" \" in host name"},
      {"https://h{x}/", "invalid character \"{\" in host name"},
      {"http://[fe80::1%25%0A]/", "invalid URL escape \"%0A\""},
      {"https://u ser@h/", "invalid userinfo"},
      {"https://ü@h/", "invalid userinfo"},
      {"https://u:%zz@h/", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    URL u;
    // Planted so that the last check can tell a cleared result from an untouched one: a failed
    // parse must not leave the old host behind.
    u.host = "stale";
    const Error e = parseURL(c.in, &u);
    ASSERT_TRUE(e.failed()) << quote(c.in);
    EXPECT_EQ(e.text(), c.want) << quote(c.in);
    EXPECT_EQ(u.host, "") << quote(c.in);
  }
}

TEST(ParseURL, SplitsIntoParts) {
  URL u;
  ASSERT_TRUE(parseURL("HTTPS://u:p@Host:8443/a%20b/%E4%B8%AD?q=1+2#f%20g", &u).ok());
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasAuthority);
  EXPECT_TRUE(u.hasUserinfo);
  EXPECT_EQ(u.userinfo, "u:p");
  // The port stays part of host; hostname() and port() split it on demand.
  EXPECT_EQ(u.host, "Host:8443");
  // Path and fragment are decoded, but the query is not: its "+" stays a plus sign.
  EXPECT_EQ(u.path, "/a b/中");
  EXPECT_EQ(u.rawQuery, "q=1+2");
  EXPECT_FALSE(u.forceQuery);
  EXPECT_EQ(u.fragment, "f g");
  EXPECT_EQ(u.opaque, "");

  // The same URL is parsed into again, so the authority flag, true a moment ago, must be reset and
  // not merely left unset.
  ASSERT_TRUE(parseURL("job:7", &u).ok());
  EXPECT_EQ(u.scheme, "job");
  EXPECT_EQ(u.opaque, "7");
  EXPECT_FALSE(u.hasAuthority);

  ASSERT_TRUE(parseURL("/p?", &u).ok());
  EXPECT_EQ(u.scheme, "");
  EXPECT_EQ(u.path, "/p");
  EXPECT_TRUE(u.forceQuery);
  EXPECT_EQ(u.rawQuery, "");
}

// For "../g" the base path "/b/c/d;p" is cut after its last slash to "/b/c/", joined to
// "/b/c/../g" and reduced to "/b/g". The base's query survives only when the reference has neither
// path nor query. Dots inside a query or fragment are left alone, and "http:g" is not merged
// although its scheme equals the base's.
TEST(ResolveReference, FollowsRFC3986Examples) {
  URL base;
  ASSERT_TRUE(parseURL("http://a/b/c/d;p?q", &base).ok());
  const struct {
    std::string ref, want;
  } cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples: ".." above the root goes nowhere.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    URL out;
    const Error e = resolveReference(base, c.ref, &out);
    ASSERT_TRUE(e.ok()) << quote(c.ref) << ": " << e.text();
    EXPECT_EQ(toString(out), c.want) << quote(c.ref);
    expectRoundTrip(out, quote(c.ref));
  }
}

// Dot segments are removed from the path as written, not as decoded: in "/x%2Fy/../z" the ".."
// takes away the single segment "x%2Fy" and leaves "/z", where the decoded path would have given
// "/x/z". An empty reference keeps the base's query and fragment, "?" alone replaces the query
// with an empty one, and a base without a path gains the slash before "c".
TEST(ResolveReference, RedirectLocations) {
  const struct {
    std::string base, ref, want;
  } cases[] = {
      // An absolute location loses its own dot segments, nothing else.
      {"https://svc/a", "HTTPS://Other.Example:8443/x/../y/./z?s=%2B+",
       "https://Other.Example:8443/y/z?s=%2B+"},
      {"https://svc/a", "http://h", "http://h"},
      {"https://svc:8443/a", "//cdn.example/f?x", "https://cdn.example/f?x"},
      {"https://u@svc:8443/a/b?q", "/c", "https://u@svc:8443/c"},
      {"https://svc", "c", "https://svc/c"},
      {"https://svc/a/b?q#f", "", "https://svc/a/b?q#f"},
      {"https://svc/a/b?q#f", "#g", "https://svc/a/b?q#g"},
      {"https://svc/a/b?q#f", "?", "https://svc/a/b?"},
      {"https://svc/a/b?", "", "https://svc/a/b?"},
      {"https://svc/a/b?q", "c", "https://svc/a/c"},
      {"https://svc/a/b", "/x y/中", "https://svc/x%20y/%E4%B8%AD"},
      {"https://svc/a/b", "/x%2Fy/../z", "https://svc/z"},
      {"https://svc/a/b", "/%41/../%e4", "https://svc/%e4"},
      {"https://svc/a/b", "/..", "https://svc/"},
      {"https://svc/a/b", "job:7", "job:7"},
      // Removing dot segments leaves a path that begins with "//" and no
      // authority: it must not come out naming the host in that path.
      {"https://svc/a", "https:/.//evil.example/x", "https:/.//evil.example/x"},
      {"https://svc/a", "https:/x/..//evil.example/x", "https:/.//evil.example/x"},
      {"https://svc/a", "https:/%2Fevil.example/x", "https:/./%2Fevil.example/x"},
      {"https://svc/a", "https:/./%2Fevil.example/x", "https:/./%2Fevil.example/x"},
      // With the service's authority kept, such a path is harmless.
      {"https://svc/a", "/.//evil.example/x", "https://svc//evil.example/x"},
  };
  for (const auto& c : cases) {
    URL base, out;
    ASSERT_TRUE(parseURL(c.base, &base).ok()) << c.base;
    const Error e = resolveReference(base, c.ref, &out);
    ASSERT_TRUE(e.ok()) << quote(c.ref) << ": " << e.text();
    EXPECT_EQ(toString(out), c.want) << c.base << " + " << quote(c.ref);
    // Resolved URLs are the likeliest to gain a leading "//" in their path, so the round trip also
    // checks that no authority appears on reading back.
    expectRoundTrip(out, c.base + " + " + quote(c.ref));
  }
}

TEST(ResolveReference, ReturnsTheParseErrorOfTheReference) {
  URL base, out;
  ASSERT_TRUE(parseURL("https://svc/a", &base).ok());
  // As with parseURL, a failed call must clear the result, so that the host of an earlier use does
  // not survive.
  out.host = "stale";
  Error e = resolveReference(base, "https://h:x/", &out);
  EXPECT_EQ(e.text(), "invalid port \":x\" after host");
  EXPECT_EQ(out.host, "");
  e = resolveReference(base, "/a\r\nb", &out);
  EXPECT_EQ(e.text(), "invalid control character in URL");
  e = resolveReference(base, "/%z", &out);
  EXPECT_EQ(e.text(), "invalid URL escape \"%z\"");
}

// The port follows the last colon outside the brackets, so "h:1:2" gives "h:1" and "2" while the
// colons of "[::1]" are not taken for one. The brackets are dropped and %25 is decoded to "%".
// "h:" and "h" give the same empty port.
TEST(HostnameAndPort, SplitTheHostText) {
  const struct {
    std::string url, host, port;
  } cases[] = {
      {"https://example.com/", "example.com", ""},
      {"https://Example.com:8443/", "Example.com", "8443"},
      {"https://h:/", "h", ""},
      {"https://u:p@h:1/", "h", "1"},
      {"http://[::1]/", "::1", ""},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"https://b%C3%BCcher.example:9/", "bücher.example", "9"},
      {"https://h:1:2/", "h:1", "2"},
      {"/p", "", ""},
  };
  for (const auto& c : cases) {
    URL u;
    ASSERT_TRUE(parseURL(c.url, &u).ok()) << c.url;
    EXPECT_EQ(hostname(u), c.host) << c.url;
    EXPECT_EQ(port(u), c.port) << c.url;
  }
}

// Case is ignored, and a subdomain needs a dot right before the parent: "badexample.com" ends in
// "example.com" but has "d" there. A name with ":" or "%" matches only as a whole, since
// "::1%.example.com" is an IPv6 address whose zone merely ends like the domain. An empty parent
// does not match "x.", although that ends in a dot.
TEST(IsDomainOrSubdomain, DecidesWhetherCredentialsMayFollow) {
  const struct {
    std::string sub, parent;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com", true},
      {"a.example.com", "example.com", true},
      {"A.B.Example.Com", "EXAMPLE.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "a.example.com", false},
      {"example.com.evil", "example.com", false},
      {"evil.test", "example.com", false},
      {"", "example.com", false},
      {"x.", "", false},
      {"::1", "::1", true},
      {"fe80::1", "::1", false},
      {"::1%.example.com", "example.com", false},
      {"fe80::1%en0.example.com", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDomainOrSubdomain(c.sub, c.parent), c.want) << c.sub << " under " << c.parent;
  }
}

TEST(Quote, ShowsAnExcerptOfAHugeText) {
  // A service can hand out a URL as long as its answer; the error text that
  // names it stays one short line.
  const std::string url = "https://h/" + std::string(1 << 20, 'a') + "\n";
  const std::string q = quote(url);
  EXPECT_EQ(q, "\"https://h/" + std::string(kExcerptBytes - 10, 'a') + "\"... (1048587 bytes)");
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"https://h/p?a=1", R"("https://h/p?a=1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"中文 é", "\"中文 é\""},
      {"\U0001F600", "\"\U0001F600\""},
      // Invalid UTF-8 byte by byte: stray, truncated, overlong, surrogate.
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Valid but not printable: separators, format and private use.
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u0085", R"("\u0085")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  // The message names the expected text, as the input may hold raw control bytes or invalid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tavrel
