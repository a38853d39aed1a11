/*
 * Puts the proxy choice through one table, where each row builds its own selector and asks it
 * about a single request. Environments are made by hand and not read from the process, so the
 * machine's own proxy settings cannot change a result. An empty answer means a direct connection,
 * which is why the exception rows keep a proxy configured: only a matching exception can then make
 * the answer empty.
 */
#include "core/http/internal/proxy.h"

#include <gtest/gtest.h>

namespace brindlex::http::internal {
namespace {

// The defaults leave a row with no exceptions and outside CGI, so it spells out only what it is
// about.
ProxyEnvironment Env(std::string http_proxy, std::string https_proxy, std::string no_proxy = "", bool cgi = false) {
  ProxyEnvironment env;
  env.http_proxy = std::move(http_proxy);
  env.https_proxy = std::move(https_proxy);
  env.no_proxy = std::move(no_proxy);
  env.cgi = cgi;
  return env;
}

TEST(ProxySelectorTest, Table) {
  struct Case {
    std::string name;
    ProxyEnvironment env;
    std::string scheme;
    std::string host;
    std::string port;
    std::string want;  // empty: direct
  };
  // With only the https proxy set, the http row must come out direct: one scheme does not borrow
  // the other's proxy.
  const ProxyEnvironment https_only = Env("", "http://proxy.test:3128");
  auto with_no_proxy = [](std::string no_proxy) { return Env("", "http://proxy.test:3128", std::move(no_proxy)); };
  const std::string kProxy = "http://proxy.test:3128";
  // " Example.TEST " is trimmed and lower-cased and then kept as the suffix ".example.test", which
  // fits api.example.test but not badexample.test. Rows without a port ask as 443, so the
  // exception for port 443 applies and the one for 8443 does not. In the last row the blank first
  // entry is skipped without ending the list.
  const Case cases[] = {
      {"https through HTTPS_PROXY", https_only, "https", "api.example.test", "", kProxy},
      {"http does not use HTTPS_PROXY", https_only, "http", "api.example.test", "", ""},
      {"http through HTTP_PROXY", Env("proxy.test:8080", ""), "http", "a.test", "", "http://proxy.test:8080"},
      {"HTTP_PROXY ignored under CGI", Env("proxy.test:8080", "", "", true), "http", "a.test", "", ""},
      {"nothing set", Env("", ""), "https", "api.example.test", "", ""},
      {"bare host:port is an HTTP proxy", Env("", "proxy.test:3128"), "https", "a.test", "", kProxy},
      {"socks5 resolves names at the proxy", Env("", "socks5://proxy.test:1080"), "https", "a.test", "",
       "socks5h://proxy.test:1080"},
      {"localhost never proxied", https_only, "https", "localhost", "8443", ""},
      {"IPv4 loopback never proxied", https_only, "https", "127.0.0.1", "8443", ""},
      {"other 127/8 address never proxied", https_only, "https", "127.3.4.5", "", ""},
      {"IPv6 loopback never proxied", https_only, "https", "::1", "", ""},
      {"star bypasses all", with_no_proxy("*"), "https", "api.example.test", "", ""},
      {"domain matches itself", with_no_proxy("example.test"), "https", "example.test", "", ""},
      {"domain matches below", with_no_proxy(" Example.TEST "), "https", "api.example.test", "", ""},
      {"domain is not a plain suffix", with_no_proxy("example.test"), "https", "badexample.test", "", kProxy},
      {"leading dot only below", with_no_proxy(".example.test"), "https", "example.test", "", kProxy},
      {"star-dot only below", with_no_proxy("*.example.test"), "https", "a.example.test", "", ""},
      {"domain with matching port", with_no_proxy("example.test:443"), "https", "example.test", "", ""},
      {"domain with another port", with_no_proxy("example.test:8443"), "https", "example.test", "", kProxy},
      {"exact address", with_no_proxy("10.1.2.3"), "https", "10.1.2.3", "", ""},
      {"address with another port", with_no_proxy("10.1.2.3:80"), "https", "10.1.2.3", "", kProxy},
      {"CIDR range", with_no_proxy("10.0.0.0/8"), "https", "10.200.0.1", "", ""},
      {"outside the CIDR range", with_no_proxy("10.0.0.0/8"), "https", "11.0.0.1", "", kProxy},
      {"IPv6 CIDR range", with_no_proxy("fd00::/8"), "https", "fd12::1", "", ""},
      {"bracketed IPv6 with port", with_no_proxy("[fd00::1]:443"), "https", "fd00::1", "", ""},
      {"list with blanks", with_no_proxy(" , other.test,example.test"), "https", "example.test", "", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ProxySelector(c.env).ProxyFor(c.scheme, c.host, c.port), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::http::internal
