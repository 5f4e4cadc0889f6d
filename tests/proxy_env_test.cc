// The proxy choice from the environment and the NO_PROXY rules. That curl
// takes exactly this choice is tested against a real proxy in
// http_client_test.cc.
#include "proxy_env.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scoped_env.h"
#include "url.h"

namespace tavrel {
namespace {

// The upper-case name is asked first, and an empty value counts as unset, so the lower-case one
// then applies. The scheme of the URL picks the pair of names, with no fallback between http and
// https. A host covered by NO_PROXY goes direct. A URL without a port is matched with its scheme's
// default, so "a.test:443" covers an https URL for a.test but not one with port 8443.
TEST(ProxyFor, TakesOnlyTheNamedVariables) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url;
    std::string want;  // empty: direct
  } cases[] = {
      {"nothing set", {}, "https://a.test/", ""},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "https://a.test/", "http://p:1"},
      {"https_proxy", {{"https_proxy", "http://p:2"}}, "https://a.test/", "http://p:2"},
      {"upper case first", {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:2"}},
       "https://a.test/", "http://p:1"},
      {"an empty upper case falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p:2"}},
       "https://a.test/", "http://p:2"},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", "http://p:3"}, {"http_proxy", "http://p:4"}},
       "https://a.test/", ""},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://p:3"}}, "http://a.test/", "http://p:3"},
      {"http_proxy for http", {{"http_proxy", "http://p:4"}}, "http://a.test/", "http://p:4"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "http://p:1"}}, "http://a.test/", ""},
      {"ALL_PROXY is not ours", {{"ALL_PROXY", "http://p:5"}, {"all_proxy", "http://p:5"}},
       "https://a.test/", ""},
      {"NO_PROXY", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}}, "https://a.test/", ""},
      {"no_proxy", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "x.a.test"}},
       "https://x.a.test/", ""},
      {"NO_PROXY before no_proxy",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "b.test"}, {"no_proxy", "a.test"}},
       "https://a.test/", "http://p:1"},
      {"the default port of https",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:443"}}, "https://a.test/", ""},
      {"the default port of http",
       {{"HTTP_PROXY", "http://p:3"}, {"NO_PROXY", "a.test:80"}}, "http://a.test/", ""},
      {"an explicit port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:443"}},
       "https://a.test:8443/", "http://p:1"},
      {"a bracketed IPv6 host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}},
       "https://[::1]:8443/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and destroyed at its end, so one row's variables are gone before the
    // next row starts.
    testing::ScopedEnv env;
    // Cleared before the row's own values are set; otherwise a proxy configured on the machine
    // running the tests could decide the result, above all in the rows that expect a direct
    // connection.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.unset(v);
    }
    for (const auto& [name, value] : c.vars) env.set(name, value);
    URL u;
    ASSERT_TRUE(parseURL(c.url, &u).ok());
    // The same URL must give different answers from row to row, so proxyFor has to follow the
    // environment as it is at the time of the call.
    EXPECT_EQ(proxyFor(u), c.want);
  }
}

TEST(NoProxy, CoversNamesAddressesAndPorts) {
  const struct {
    // The host comes without brackets even for IPv6, and the port is given as text even when it is
    // the scheme's default.
    std::string list, host, port;
    bool want;
  } cases[] = {
      {"", "a.test", "443", false},
      {" , ,", "a.test", "443", false},
      {"*", "a.test", "443", true},
      {"*", "127.0.0.1", "80", true},
      {"a.test", "a.test", "443", true},
      {"a.test", "x.y.a.test", "443", true},
      {".a.test", "x.a.test", "443", true},
      {".a.test", "a.test", "443", false},
      {"*.a.test", "x.a.test", "443", true},
      {"*.a.test", "a.test", "443", false},
      {"a.test", "xa.test", "443", false},
      {"a.test", "a.test.evil", "443", false},
      {"x.a.test", "a.test", "443", false},
      {"A.Test", "x.a.TEST", "443", true},
      {"b.test , a.test", "a.test", "443", true},
      {"a.test:8443", "a.test", "8443", true},
      {"a.test:8443", "a.test", "443", false},
      {".a.test:443", "x.a.test", "443", true},
      {"127.0.0.1", "127.0.0.1", "443", true},
      {"127.0.0.1", "127.0.0.2", "443", false},
      {"127.0.0.1:8080", "127.0.0.1", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/31", "192.168.1.1", "443", true},
      {"192.168.1.0/31", "192.168.1.2", "443", false},
      {"::1", "::1", "443", true},
      {"[::1]", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]:443", "::1", "80", false},
      {"fe80::/10", "fe80::1", "443", true},
      {"fe80::/10", "fec0::1", "443", false},
      {"localhost", "127.0.0.1", "443", false},
      {"127.0.0.1", "localhost", "443", false},
      {"1", "0.0.0.1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyCovers(c.list, c.host, c.port), c.want)
        << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port " << c.port;
  }
}

}  // namespace
}  // namespace tavrel
