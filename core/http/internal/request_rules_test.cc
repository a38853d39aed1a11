/*
 * Runs tables of URLs, environments and paths through the request rules and the credential
 * functions that depend on them. Owners are built by Configure, which passes the base URL through
 * OwnerOrigin, so the rules are tried against a canonical origin and not against the text as
 * written. The owners stay unchanged while a table runs, which keeps its rows independent of each
 * other.
 */
#include "core/http/internal/request_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cloudroute/production_domains.h"
#include "core/http/internal/refresh_credential.h"

namespace brindlex::http::internal {
namespace {

const std::string kChinaApp = "https://" + std::string(cloudroute::kChinaAppHost);
const std::string kGlobalApp = "https://" + std::string(cloudroute::kGlobalAppHost);

// An owner's facts for base_url, as construction sets them.
void Configure(OwnerState& owner, const std::string& base_url, bool prod_realm) {
  // A fatal assertion returns from Configure alone: if the base URL fails to parse, the calling
  // test carries on with the owner's fields as they were.
  Result<url::URL> origin = OwnerOrigin(base_url);
  ASSERT_TRUE(origin.has_value()) << origin.error().text();
  owner.origin = *origin;
  owner.origin_text = origin->String();
  owner.prod_realm = prod_realm;
}

TEST(OwnerOriginTest, CanonicalHost) {
  struct Case {
    std::string name;
    std::string base_url;
    std::string want;
  };
  const Case cases[] = {
      {"auto is the China-region origin", " Auto ", kChinaApp + "/api/v1"},
      {"empty is the China-region origin", "", kChinaApp + "/api/v1"},
      {"lower case, port 443 and trailing slashes dropped", "https://API.Example.TEST:443//",
       "https://api.example.test/api/v1"},
      {"another port kept", "https://api.example.test:8443", "https://api.example.test:8443/api/v1"},
      {"IPv6 literal in brackets", "https://[::1]:8443", "https://[::1]:8443/api/v1"},
  };
  for (const Case& c : cases) {
    Result<url::URL> origin = OwnerOrigin(c.base_url);
    ASSERT_TRUE(origin.has_value()) << c.name;
    EXPECT_EQ(origin->String(), c.want) << c.name;
    EXPECT_EQ(origin->path, "/api/v1") << c.name;
  }
  // The bracket is never closed, so parsing fails. Just the prefix is compared, since the cause
  // after it is worded by the URL parser.
  Result<url::URL> bad = OwnerOrigin("https://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse Desktop Cloud origin: ")) << bad.error().text();
}

TEST(AllowsRequestURLTest, CustomOrigin) {
  OwnerState owner;
  Configure(owner, "https://api.example.test", false);
  struct Case {
    std::string name;
    std::string url;
    bool want;
  };
  // Accepted rows differ from the origin in query, depth or letter case of the host. The escaped
  // dot-dot row holds because the clean-path check sees the decoded path, where "%2e%2e" is "..".
  // Port 443 written out is refused here: the origin's host has dropped it while the request's
  // host still carries ":443", and the two are compared as text.
  const Case cases[] = {
      {"the API path itself", "https://api.example.test/api/v1", true},
      {"below the API path", "https://api.example.test/api/v1/items/7", true},
      {"query allowed", "https://api.example.test/api/v1/items?page=2", true},
      {"host in other letter case", "https://API.Example.test/api/v1/items", true},
      {"trailing slash", "https://api.example.test/api/v1/", false},
      {"empty element", "https://api.example.test/api/v1//x", false},
      {"dot-dot element", "https://api.example.test/api/v1/a/../b", false},
      {"escaped dot-dot element", "https://api.example.test/api/v1/%2e%2e/x", false},
      {"dot element", "https://api.example.test/api/v1/./x", false},
      {"other API version", "https://api.example.test/api/v2/x", false},
      {"prefix without slash", "https://api.example.test/api/v1x", false},
      {"above the API path", "https://api.example.test/api", false},
      {"empty path", "https://api.example.test", false},
      {"fragment", "https://api.example.test/api/v1/x#top", false},
      {"user information", "https://me@api.example.test/api/v1/x", false},
      {"written default port", "https://api.example.test:443/api/v1/x", false},
      {"other port", "https://api.example.test:8443/api/v1/x", false},
      {"plain http", "http://api.example.test/api/v1/x", false},
      {"other host", "https://evil.example.test/api/v1/x", false},
      {"production host outside the production realm", kGlobalApp + "/api/v1/x", false},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = url::Parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(AllowsRequestURL(owner, *u), c.want) << c.name;
  }
}

TEST(AllowsRequestURLTest, ProductionRealmAllowsEveryTrustedHost) {
  OwnerState owner;
  Configure(owner, "auto", true);
  struct Case {
    std::string name;
    std::string url;
    bool want;
  };
  // Inside the production realm the host need not be the owner's own, so the China-region owner
  // may reach the global and regional hosts. A written port 443 passes here, unlike for a custom
  // origin, because the trusted-origin check replaces the text comparison. The path rule is the
  // same in both realms, hence the refusal of "/api/v2/x".
  const Case cases[] = {
      {"the origin itself", kChinaApp + "/api/v1/x", true},
      {"another trusted production host", kGlobalApp + "/api/v1/x", true},
      {"a regional host", "https://app-eu1." + std::string(cloudroute::kGlobalProdDomain) + "/api/v1/x", true},
      {"written port 443 still trusted", kGlobalApp + ":443/api/v1/x", true},
      {"an untrusted host", "https://api.example.test/api/v1/x", false},
      {"trusted host over plain http", "http://" + std::string(cloudroute::kGlobalAppHost) + "/api/v1/x", false},
      {"trusted host outside the API path", kGlobalApp + "/api/v2/x", false},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = url::Parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(AllowsRequestURL(owner, *u), c.want) << c.name;
  }
}

TEST(ValidateRequestTest, ChecksInOrder) {
  OwnerState owner;
  Configure(owner, "https://api.example.test", false);
  const std::string env = "https://api.example.test/api/v1";
  struct Case {
    std::string name;
    std::string url;
    std::string request_id;
    uint64_t generation;
    std::string environment;
    std::string want;  // the failure text, or its start when it ends in ": "
  };
  // The first three failing rows also break later checks, so the error text proves which check ran
  // first. The unparsable URL, for example, comes with an empty identity, generation 0 and an
  // empty environment, yet the parse error must win. The last two rows break one half of the
  // identity check each and expect the same text.
  const Case cases[] = {
      {"valid", env + "/x", "r1", 1, env, ""},
      {"URL does not parse, before everything else", "https://api.example.test:bad/x", "", 0, "", "parse native Cloud URL: "},
      {"outside the origin before the environment", "https://other.test/api/v1", "", 0, "",
       "native Cloud URL is outside the configured origin"},
      {"environment before identity", env + "/x", "", 0, "https://API.example.test/api/v1",
       "native credential environment differs from configured Cloud origin"},
      {"empty identity", env + "/x", "", 1, env, "native request identity and positive generation are required"},
      {"zero generation", env + "/x", "r1", 0, env, "native request identity and positive generation are required"},
  };
  for (const Case& c : cases) {
    Result<url::URL> got = ValidateRequest(owner, c.url, c.request_id, c.generation, c.environment);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a URL.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(CredentialKeyTest, Table) {
  OwnerState custom;
  // Capitals and a trailing slash are given on purpose: the key is matched against the canonical
  // origin text, so the lower-case environment is accepted and the spelling used here is not.
  Configure(custom, "https://API.example.test:8443/", false);
  OwnerState prod;
  Configure(prod, "auto", true);
  struct Case {
    std::string name;
    const OwnerState* owner;
    std::string environment;
    std::string want;  // the key, or the failure text
    bool ok;
  };
  const std::string kProdMismatch = "native credential environment differs from production realm";
  const std::string kOriginMismatch = "native credential environment differs from configured Cloud origin";
  // A custom origin takes its own text as key and wants the environment to equal it byte for byte.
  // In the production realm the realm name and a trusted origin's API URL both lead to the single
  // key "realm:prod", so credentials are shared between production hosts. An extra path element
  // after "/api/v1" still fails.
  const Case cases[] = {
      {"custom origin text exactly", &custom, "https://api.example.test:8443/api/v1",
       "https://api.example.test:8443/api/v1", true},
      {"custom origin in other letter case", &custom, "https://API.example.test:8443/api/v1", kOriginMismatch, false},
      {"custom origin with a trailing slash", &custom, "https://api.example.test:8443/api/v1/", kOriginMismatch,
       false},
      {"realm name outside production", &custom, "realm:prod", kOriginMismatch, false},
      {"realm name", &prod, "realm:prod", "realm:prod", true},
      {"another trusted production origin", &prod, kGlobalApp + "/api/v1", "realm:prod", true},
      {"trusted origin with another path", &prod, kGlobalApp + "/api/v1/x", kProdMismatch, false},
      {"untrusted origin", &prod, "https://api.example.test/api/v1", kProdMismatch, false},
  };
  for (const Case& c : cases) {
    Result<std::string> key = CredentialKey(*c.owner, c.environment);
    // This must be fatal: the next line reads either the key or the error according to c.ok, and
    // the wrong one would not be there.
    ASSERT_EQ(key.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *key : key.error().text(), c.want) << c.name;
  }
}

TEST(PathUnderOriginTest, AuthenticationPaths) {
  OwnerState owner;
  Configure(owner, "https://api.example.test", false);
  struct Case {
    std::string url;
    bool attaches;
    bool authentication;
  };
  // The two answers differ for login: it counts as an authentication path but gets no credential
  // attached, while refresh and logout have both. "/auth/refresh/x" and "/auth" have neither,
  // which shows that a known path does not cover what lies below or above it.
  const Case cases[] = {
      {"https://api.example.test/api/v1/auth/login", false, true},
      {"https://api.example.test/api/v1/auth/login/totp", false, true},
      {"https://api.example.test/api/v1/auth/refresh", true, true},
      {"https://api.example.test/api/v1/auth/logout", true, true},
      {"https://api.example.test/api/v1/auth/refresh/x", false, false},
      {"https://api.example.test/api/v1/auth", false, false},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = url::Parse(c.url);
    ASSERT_TRUE(u.has_value());
    // The view points into u, so u has to stay alive until both expectations have run.
    const std::string_view path = PathUnderOrigin(owner, *u);
    EXPECT_EQ(AttachesCredential(path), c.attaches) << c.url;
    EXPECT_EQ(IsAuthenticationPath(path), c.authentication) << c.url;
  }
}

}  // namespace
}  // namespace brindlex::http::internal
