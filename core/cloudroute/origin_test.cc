/*
 * Checks normalisation, production trust and region detection with one table each. Each row names
 * its case, gives an input and states the expected result; the name is printed on failure because
 * the loops run many rows through the same assertions. Hosts are built from the production
 * constants, so the tables follow those constants if they change.
 */
#include "core/cloudroute/origin.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cloudroute/production_domains.h"

namespace brindlex::cloudroute {
namespace {

// Held as std::string so that the tables can join literals to them with +.
const std::string kChina(kChinaProdDomain);
const std::string kGlobal(kGlobalProdDomain);
const std::string kChinaAppHostname(kChinaAppHost);
const std::string kGlobalAppHostname(kGlobalAppHost);

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(NormalizeOriginTest, Table) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: "cloud origin is invalid"
  };
  // The accepted rows show that a port is dropped only when it matches its own scheme: 80 goes
  // from http but stays on https. Each refused row carries one extra or missing part, so a failure
  // points to a single rule.
  const Case cases[] = {
      {"capitals, port 443 and trailing slashes", "  HTTPS://" + Upper(kChinaAppHostname) + ":443//  ",
       "https://" + kChinaAppHostname},
      {"http on port 80 drops the port", "http://Example.test:80", "http://example.test"},
      {"other port kept", "https://example.test:8443", "https://example.test:8443"},
      {"https on port 80 keeps it", "https://example.test:80", "https://example.test:80"},
      {"ipv6 literal keeps brackets", "http://[::1]:8080", "http://[::1]:8080"},
      {"path", "https://example.test/api", ""},
      {"query", "https://example.test?x=1", ""},
      {"fragment", "https://example.test#top", ""},
      {"percent sign", "https://ex%61mple.test", ""},
      {"user information", "https://user@example.test", ""},
      {"backslash", "https://example.test\\x", ""},
      {"other scheme", "ftp://example.test", ""},
      {"empty port", "https://example.test:", ""},
      {"no host", "https://", ""},
      {"only slashes", " // ", ""},
      {"no scheme", "example.test", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeOrigin(c.input);
    if (c.want.empty()) {
      // got is dereferenced only when the assertion fails, which is when it does hold a value.
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().text(), "cloud origin is invalid") << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(IsTrustedProdControlOriginTest, Table) {
  struct Case {
    std::string name;
    std::string origin;
    bool want;
  };
  // The longest label allowed; the row that appends "b" makes it 33 characters and must fail.
  const std::string label32(32, 'a');
  // After "app-", the host "app--eu" leaves the label "-eu", which may not begin with "-".
  // "app-eu.x" fails because a label cannot contain a dot. The row with port 443 passes because
  // normalisation removes the port, whereas 8443 stays in the normal form and is refused.
  const Case cases[] = {
      {"china application host", "https://" + kChinaAppHostname, true},
      {"second application host", "https://" + kGlobalAppHostname, true},
      {"explicit 443 and slash", "https://" + kGlobalAppHostname + ":443/", true},
      {"regional host", "https://app-eu-west1." + kChina, true},
      {"regional host, second domain", "https://app-7." + kGlobal, true},
      {"32-character regional label", "https://app-" + label32 + "." + kGlobal, true},
      {"33-character regional label", "https://app-" + label32 + "b." + kGlobal, false},
      {"label begins with -", "https://app--eu." + kChina, false},
      {"label ends with -", "https://app-eu-." + kChina, false},
      {"empty label", "https://app-." + kChina, false},
      {"two labels before the domain", "https://app-eu.x." + kChina, false},
      {"application host over http", "http://" + kChinaAppHostname, false},
      {"application host on 8443", "https://" + kGlobalAppHostname + ":8443", false},
      {"bare domain", "https://" + kGlobal, false},
      {"lookalike suffix", "https://" + kGlobalAppHostname + ".evil.test", false},
      {"with a path", "https://" + kChinaAppHostname + "/api", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTrustedProdControlOrigin(c.origin), c.want) << c.name << ": " << c.origin;
  }
}

TEST(OriginIsChinaRegionTest, Table) {
  struct Case {
    std::string name;
    std::string origin;
    bool want;
  };
  // Trust is not needed here: plain http and the bare domain both count. The row without a dot
  // ends in the right letters but has "x" just before them, and ":port" fails to parse, which
  // gives false rather than an error.
  const Case cases[] = {
      {"application host", "https://" + kChinaAppHostname, true},
      {"the domain itself, any scheme", "http://" + Upper(kChina), true},
      {"second domain", "https://" + kGlobalAppHostname, false},
      {"suffix without a dot", "https://x" + kChina, false},
      {"not a URL", "https://" + kChinaAppHostname + ":port", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginIsChinaRegion(c.origin), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::cloudroute
