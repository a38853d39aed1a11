/*
 * Exercises the address, hint and identity checks through tables and single calls. Hint texts are
 * assembled from JSON fragments and read against one server URL and one expected revision, so a
 * case can vary a single part.
 */
#include "core/protocol/p2p_service_hints.h"

#include <gtest/gtest.h>

namespace brindlex::protocol {
namespace {

TEST(PublicP2PServiceIPTest, RangesThatAreNoPublicListener) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"203.0.114.9", true},  {"2606:4700::1", true},   {"198.18.0.1", false}, {"198.19.255.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"100.64.1.1", false}, {"192.0.2.7", false},
      {"240.0.0.1", false},   {"0.1.2.3", false},        {"127.0.0.1", false},  {"169.254.1.1", false},
      {"fd00::1", false},     {"2001:db8::1", false},    {"224.0.0.1", false},  {"172.16.5.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PublicP2PServiceIP(*net::IPAddr::Parse(c.ip)), c.is_public) << c.ip;
  }
}

// Splices its arguments in unchecked. The revision is text so that out-of-range numbers can be
// written, and its default of 3 equals the expected revision passed in the loop below.
std::string Hints(const std::string& services, const std::string& revision = "3") {
  return R"({"cloud_instance_id":"cloud-1","config_revision":)" + revision + R"(,"services":[)" + services + "]}";
}

TEST(P2PServiceHintIPsTest, ChecksScopeLifetimeAndAddresses) {
  const std::string url = "turns:turn.example.com:443?transport=tcp";
  const std::string good = R"({"url":")" + url + R"(","ips":["203.0.114.9","::ffff:203.0.114.10"],"resolved_at_unix":100,"expires_at_unix":200})";
  // Expired at time 150 and holding a private address, this entry would fail if it were examined;
  // it is passed over because its URL differs.
  const std::string other = R"({"url":"turn:other:3478","ips":["10.0.0.1"],"resolved_at_unix":1,"expires_at_unix":2})";
  struct Case {
    const char* name;
    std::string raw;
    std::string instance;
    int64_t now;
    std::string want_error;  // empty: success
    size_t want_count;
  };
  // An empty instance skips the configuration check and leaves the later checks to decide. The
  // fake-IP case uses a window of 1 to 300 so that time 150 passes and the address itself fails.
  // The 65537 spaces are one byte past the bound and get the bound's error, not a parse error.
  const Case cases[] = {
      {"empty raw gives none", "", "", 150, "", 0},
      {"matching service, mapped address unmapped", Hints(good + "," + other), "cloud-1", 150, "", 2},
      {"other URLs are not checked", Hints(other), "", 150, "", 0},
      {"revision past 2^53-1", Hints(good, "9007199254740992"), "", 150, "p2p service address scope is invalid", 0},
      {"revision 0", Hints(good, "0"), "", 150, "p2p service address scope is invalid", 0},
      {"another configuration", Hints(good), "cloud-2", 150,
       "p2p service addresses belong to a different configuration", 0},
      {"expired", Hints(good), "", 200, "p2p service address lifetime or count is invalid", 0},
      {"not yet resolved", Hints(good), "", 99, "p2p service address lifetime or count is invalid", 0},
      {"fake-IP listener", Hints(R"({"url":")" + url + R"(","ips":["198.18.0.1"],"resolved_at_unix":1,"expires_at_unix":300})"),
       "", 150, "p2p service address is not a public listener", 0},
      {"missing instance", R"({"config_revision":1})", "", 150, "p2p service_address_cloud_instance is required", 0},
      {"over its bound", std::string(65537, ' '), "", 150, "p2p service address extension exceeds its bound", 0},
  };
  for (const Case& c : cases) {
    auto got = P2PServiceHintIPs(c.raw, url, c.instance, 3, c.now);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.want_count) << c.name;
      for (const net::IPAddr& ip : *got) EXPECT_TRUE(ip.Is4()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
    }
  }
}

TEST(RequireP2PIdentityTest, Rules) {
  EXPECT_FALSE(RequireP2PIdentity("x", "ok"));
  EXPECT_EQ(RequireP2PIdentity("x", " ok").text(), "p2p x is required");
  // With the next check this fixes the limit as inclusive: 256 letters pass, 257 fail.
  EXPECT_EQ(RequireP2PIdentity("x", std::string(257, 'a')).text(), "p2p x exceeds 256 runes");
  EXPECT_FALSE(RequireP2PIdentity("x", std::string(256, 'a')));
  // The length of 3 keeps the NUL and the b; without it the string would be just "a" and pass.
  EXPECT_EQ(RequireP2PIdentity("x", std::string("a\0b", 3)).text(), "p2p x contains control characters");
}

}  // namespace
}  // namespace brindlex::protocol
