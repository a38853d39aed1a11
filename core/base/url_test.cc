#include "core/base/url.h"

#include <gtest/gtest.h>

namespace brindlex::url {
namespace {

TEST(URLTest, ParsesEveryComponent) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* username;
    const char* password;  // nullptr: no password
    bool has_user;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* raw_query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://user:p%40ss@Example.COM:8443/a%2Fb/c?x=1&y=2#frag%20x", "https", "user", "p@ss", true,
       "Example.COM:8443", "Example.COM", "8443", "/a/b/c", "x=1&y=2", "frag x"},
      {"HTTP://[fe80::1%25en0]:8080/", "http", "", nullptr, false, "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/",
       "", ""},
      {"http://[::1]/x", "http", "", nullptr, false, "[::1]", "::1", "", "/x", "", ""},
      {"http://[::ffff:1.2.3.4]:80", "http", "", nullptr, false, "[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", "80", "", "",
       ""},
      {"db://h1:1,h2:2/x", "db", "", nullptr, false, "h1:1,h2:2", "h1:1,h2", "2", "/x", "", ""},
      {"https://user@host/", "https", "user", nullptr, true, "host", "host", "", "/", "", ""},
      {"https://:@host", "https", "", "", true, "host", "host", "", "", "", ""},
      {"http://host:/", "http", "", nullptr, false, "host:", "host", "", "/", "", ""},
      {"https://example.com/a%20b?q=%zz", "https", "", nullptr, false, "example.com", "example.com", "", "/a b",
       "q=%zz", ""},
      {"/api/v1/x?q=1#top", "", "", nullptr, false, "", "", "", "/api/v1/x", "q=1", "top"},
      {"//cdn.example/x", "", "", nullptr, false, "cdn.example", "cdn.example", "", "/x", "", ""},
      {"file:///etc/hosts", "file", "", nullptr, false, "", "", "", "/etc/hosts", "", ""},
      {"https://h/caf%C3%A9", "https", "", nullptr, false, "h", "h", "", "/caf\xC3\xA9", "", ""},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->has_user, c.has_user) << c.text;
    EXPECT_EQ(u->username, c.username) << c.text;
    EXPECT_EQ(u->has_password, c.password != nullptr) << c.text;
    EXPECT_EQ(u->password, c.password ? c.password : "") << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
}

TEST(URLTest, StringKeepsTheWrittenFormWhereItMatters) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:p%40ss@Example.COM:8443/a%2Fb/c?x=1#frag%20x",
       "https://user:p%40ss@Example.COM:8443/a%2Fb/c?x=1#frag%20x"},
      {"HTTPS://example.com", "https://example.com"},
      {"https://example.com/?", "https://example.com/?"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"https://[::%25\xa9]:8441/", "https://[::%25%A9]:8441/"},
      {"https://[::%25%A9]:8441/", "https://[::%25%A9]:8441/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"scheme:/path", "scheme:/path"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"https://h/a b", "https://h/a%20b"},
      {"https://h/x#a!b", "https://h/x#a!b"},
      {"./a:b", "./a:b"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->String(), c.want) << c.text;
    auto reread = Parse(c.want);
    ASSERT_TRUE(reread.has_value()) << c.want << ": " << reread.error().text();
    EXPECT_EQ(reread->String(), c.want) << c.want;
  }
}

TEST(URLTest, OpaqueAndRawPathAreKeptApart) {
  auto mail = Parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->opaque, "someone@example.com");
  EXPECT_FALSE(mail->has_user);
  EXPECT_TRUE(mail->host.empty());

  auto encoded = Parse("https://h/a%2Fb");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->path, "/a/b");
  EXPECT_EQ(encoded->raw_path, "/a%2Fb");
  EXPECT_EQ(encoded->EscapedPath(), "/a%2Fb");

  auto plain = Parse("https://h/a%20b");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->raw_path, "") << "the default escaping gives the written form";

  URL no_authority;
  no_authority.scheme = "http";
  no_authority.omit_host = true;
  no_authority.path = "//evil/p";
  const std::string written = no_authority.String();
  EXPECT_EQ(written, "http:%2F/evil/p");
  auto reread = Parse(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->host, "") << "a path must not turn into an authority";
}

TEST(URLTest, RefusesBadInputWithoutEchoingIt) {
  using namespace std::literals;
  struct Case {
    const char* name;
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {"port with letters", "https://user:hunter2@host:80a/", "parse URL: invalid port after host"},
      {"port made of a password", "https://user:hunter2/", "parse URL: invalid port after host"},
      {"text after IPv6 bracket", "http://[::1]hunter2/", "parse URL: invalid port after host"},
      {"missing bracket", "http://[::1/", "parse URL: missing ']' in host"},
      {"IPv4 in brackets", "http://[127.0.0.1]/", "parse URL: invalid IP-literal"},
      {"bracket inside the host", "http://a[::1]/", "parse URL: invalid IP-literal"},
      {"name in brackets", "http://[hunter2]/", "parse URL: invalid host"},
      {"empty zone", "http://[fe80::1%25]/", "parse URL: invalid host"},
      {"escaped bracket in zone", "https://[::%25en%5B0]/", "parse URL: invalid URL escape"},
      {"escaped closing bracket in zone", "https://[::%25en%5D0]/", "parse URL: invalid URL escape"},
      {"second colon in a web host", "https://a:1:2/", "parse URL: invalid port after host"},
      // Resolved against a web URL it would take a host that does not read back.
      {"second colon in a network-path reference", "//a:b:/x", "parse URL: invalid port after host"},
      {"second colon in a network-path reference with non-ASCII bytes",
       "//\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4\xe4l\xe4J;;spesthtr:ies=We;;;;;;;;;;;;;;;;;://:\xf0;;;;;;==;;;",
       "parse URL: invalid port after host"},
      {"bad escape in path", "http://host/%zz", "parse URL: invalid URL escape"},
      {"short escape at end", "http://host/%4", "parse URL: invalid URL escape"},
      {"bad escape in password", "http://user:hunter2%zz@host/", "parse URL: invalid URL escape"},
      {"bad escape in fragment", "http://host/#hunter2%g0", "parse URL: invalid URL escape"},
      {"escaped ASCII in host", "http://%41/", "parse URL: invalid URL escape"},
      {"space in host", "http://ho st/", "parse URL: invalid character in host name"},
      {"space in userinfo", "http://us er:hunter2@host/", "parse URL: invalid userinfo"},
      {"line feed", "http://user:hunter2@host/a\nb", "parse URL: invalid control character in URL"},
      {"delete", "http://host/\x7f", "parse URL: invalid control character in URL"},
      {"nul", "http://host/\0"sv, "parse URL: invalid control character in URL"},
      {"colon first", ":hunter2", "parse URL: missing protocol scheme"},
      {"colon in first relative segment", "1a:b/c", "parse URL: first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.text);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().text(), c.want) << c.name;
    EXPECT_EQ(u.error().text().find("hunter2"), std::string::npos) << c.name;
  }
}

TEST(URLTest, ResolveReferenceFollowsRFC3986) {
  auto base = Parse("http://a/b/c/d;p?q#f");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
      {"//other:8443/x", "http://other:8443/x"},
      {"//\xe4x:/y", "http://%E4x:/y"},
      {"//:/y", "http://:/y"},
      {"//@/y", "http://@/y"},
  };
  for (const Case& c : cases) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    const std::string resolved = ResolveReference(*base, *ref).String();
    EXPECT_EQ(resolved, c.want) << c.ref;
    // A resolved URL is sent on as text, so the text must read back the same.
    auto reread = Parse(resolved);
    ASSERT_TRUE(reread.has_value()) << c.ref;
    EXPECT_EQ(reread->String(), resolved) << c.ref;
  }
}

}  // namespace
}  // namespace brindlex::url
