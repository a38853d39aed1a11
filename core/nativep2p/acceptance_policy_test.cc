/*
 * Pins down the acceptance rules at three levels: the filtering of server lists by condition, the
 * strict check of a single URL, and the record made of a step. The first two are tables of inputs
 * with expected results, so a new rule usually means a new row. The record test feeds the real
 * output of Select into acceptanceConfiguration, so it also depends on the filter working.
 */
#include "core/nativep2p/acceptance_policy.h"

#include <gtest/gtest.h>

namespace brindlex::nativep2p {
namespace {

// The defaults give a server full credentials, so a case has to pass an empty string to test their
// absence. server_key is fixed so that a test can see it survive the filter.
protocol::P2PICEServer Server(std::vector<std::string> urls, std::string user = "u", std::string credential = "c") {
  protocol::P2PICEServer s;
  s.urls = std::move(urls);
  s.username = std::move(user);
  s.credential = std::move(credential);
  s.server_key = "key";
  return s;
}

// Reduces servers to their URL lists but keeps the order and the boundaries between servers, so a
// server that should have been dropped shows up as an extra entry.
std::vector<std::vector<std::string>> URLs(const std::vector<protocol::P2PICEServer>& servers) {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : servers) out.push_back(s.urls);
  return out;
}

const std::string kTLS = "turns:relay.example:443?transport=tcp";

TEST(AcceptancePolicyTest, SelectTable) {
  // One server with a STUN URL, a TURN URL without TLS and the TLS one: "A" keeps three, "B" two
  // and "C" one.
  const auto mixed = Server({"stun:stun.example", "turn:relay.example:3478", kTLS});
  struct Case {
    const char* name;
    std::string condition;
    std::vector<protocol::P2PICEServer> offered;
    std::vector<std::vector<std::string>> want;
    std::string error;
  };
  const std::string none = "isolated P2P condition requires an authorized TURN TLS/TCP 443 service";
  const std::vector<Case> cases = {
      {"empty keeps everything", "", {mixed}, {mixed.urls}, ""},
      {"A keeps everything", "A", {mixed, Server({"turn:x:1"}, "", "")}, {mixed.urls, {"turn:x:1"}}, ""},
      {"B keeps STUN and TLS 443", "B", {mixed}, {{"stun:stun.example", kTLS}}, ""},
      {"C keeps TLS 443 only", "C", {mixed}, {{kTLS}}, ""},
      {"443 without credential", "C", {Server({kTLS}, "u", "")}, {}, none},
      {"turns without port is 5349", "C", {Server({"turns:relay.example?transport=tcp"})}, {}, none},
      {"turns over UDP", "C", {Server({"turns:relay.example:443?transport=udp"})}, {}, none},
      {"STUN alone is not enough for B", "B", {Server({"stun:stun.example"})}, {}, none},
      {"STUN with a query is dropped", "B", {Server({"stun:stun.example?transport=udp", kTLS})}, {{kTLS}}, ""},
      {"upper-case scheme", "C", {Server({"TURNS:relay.example:443?transport=tcp"})},
       {{"TURNS:relay.example:443?transport=tcp"}}, ""},
      {"user information refused", "C", {Server({"turns:user@relay.example:443?transport=tcp"})}, {}, none},
      {"server without kept URL dropped", "B", {Server({"turn:a:3478"}), Server({kTLS})}, {{kTLS}}, ""},
      {"D", "D", {mixed}, {}, "invalid isolated P2P condition"},
      {"AB", "AB", {mixed}, {}, "invalid isolated P2P condition"},
      {"lower-case c", "c", {mixed}, {}, "invalid isolated P2P condition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AcceptancePolicy(c.condition).Select(c.offered);
    // A non-empty error marks a case that must fail, and its want list is not looked at. A failed
    // ASSERT leaves the whole test, so the rows after it do not run.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(URLs(*got), c.want);
  }
  // A kept server keeps every field but its URL list.
  auto kept = AcceptancePolicy("C").Select({mixed});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)[0].username, "u");
  EXPECT_EQ((*kept)[0].credential, "c");
  EXPECT_EQ((*kept)[0].server_key, "key");
}

// The bracket rows cover both stages of the check: "[12:zz]" fails the character pattern, while
// "[1:2:3]" passes it and fails as an address. Ports 0, 65535 and 65536 mark the ends of the valid
// range.
TEST(AcceptancePolicyTest, StrictURLCheck) {
  struct Case {
    const char* url;
    bool strict;
  };
  const std::vector<Case> cases = {
      {"turns:[2001:db8::1]:443?transport=tcp", true},
      {"turns:[::ffff:192.0.2.1]:443", true},
      {"turns:[12:zz]:443", false},
      {"turns:[1:2:3]:443", false},
      {"stun:stun.example:0", false},
      {"stun:stun.example:65536", false},
      {"stun:stun.example:65535", true},
      {"stun:stun.example/path", false},
      {"turn:relay.example?transport=TCP", false},
      {"turn:relay.example?transport=tcp&x=1", false},
      {"http://relay.example", false},
      {"turn:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(captureServiceURI(c.url).has_value(), c.strict) << c.url;
}

TEST(AcceptancePolicyTest, AcceptanceRecord) {
  const std::string request = "0123ABCD-0000-4000-8000-0123456789ab";
  // The URL with "@" fails the strict check and both servers offer kTLS, so the record must list
  // two authorized URLs and one effective URL.
  const auto a = Server({"stun:stun.example", kTLS, "turn:bad@host:1"});
  const auto b = Server({kTLS});
  const std::vector<protocol::P2PICEServer> offered{a, b};
  auto accepted = AcceptancePolicy("C").Select(offered);
  ASSERT_TRUE(accepted.has_value());

  auto ok = acceptanceConfiguration("C", request, "", offered, *accepted, std::string("relay"), {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->authorized_urls, (std::vector<std::string>{"stun:stun.example", kTLS}));
  EXPECT_EQ(ok->effective_urls, (std::vector<std::string>{kTLS}));
  EXPECT_TRUE(ok->relay_only);
  EXPECT_FALSE(ok->failed);

  // Passes a non-empty accepted list and "relay" together with an error, to show that the error
  // alone empties effective_urls and clears relay_only.
  auto failed = acceptanceConfiguration("B", request, "2", offered, *accepted, std::string("relay"),
                                        NewError("refused"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->effective_urls.empty());
  EXPECT_FALSE(failed->relay_only);
  EXPECT_TRUE(failed->failed);
  EXPECT_FALSE(acceptanceConfiguration("A", request, "", offered, offered, std::nullopt, {})->relay_only);

  // The rows fail in turn on the condition (two rows), on missing hyphens, on a last group of 11
  // digits and on a "g" among the hex digits.
  for (const auto& [condition, id] : std::vector<std::pair<std::string, std::string>>{
           {"", request}, {"D", request}, {"C", "0123abcd00004000800001234567890ab"},
           {"C", "0123abcd-0000-4000-8000-0123456789a"}, {"C", "0123abcg-0000-4000-8000-0123456789ab"}}) {
    EXPECT_FALSE(acceptanceConfiguration(condition, id, "", offered, offered, std::nullopt, {}).has_value())
        << condition << " " << id;
  }
}

}  // namespace
}  // namespace brindlex::nativep2p
