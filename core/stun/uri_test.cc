/*
 * Checks ParseURI and URI::String together through two tables, one of texts that must parse and
 * one of texts that must fail. Each accepted text is also compared with its canonical form, which
 * has to parse back to an equal URI.
 */
#include "core/stun/uri.h"

#include <gtest/gtest.h>

namespace brindlex::stun {
namespace {

TEST(URITest, ParsesWithDefaults) {
  struct Case {
    std::string text;
    Scheme scheme;
    std::string host;
    uint16_t port;
    Transport transport;
    std::string canonical;
  };
  // The rows cover the defaults of each scheme, a query that overrides the default transport in
  // both directions, an upper-case scheme and bracketed hosts with and without a port.
  const std::vector<Case> cases = {
      {"stun:stun.example.org", Scheme::kStun, "stun.example.org", 3478, Transport::kUDP,
       "stun:stun.example.org:3478"},
      {"stuns:h", Scheme::kStuns, "h", 5349, Transport::kTCP, "stuns:h:5349"},
      {"turn:10.0.0.1", Scheme::kTurn, "10.0.0.1", 3478, Transport::kUDP, "turn:10.0.0.1:3478?transport=udp"},
      {"turns:t.test", Scheme::kTurns, "t.test", 5349, Transport::kTCP, "turns:t.test:5349?transport=tcp"},
      {"TURN:h:80?transport=tcp", Scheme::kTurn, "h", 80, Transport::kTCP, "turn:h:80?transport=tcp"},
      {"turns:h?transport=udp", Scheme::kTurns, "h", 5349, Transport::kUDP, "turns:h:5349?transport=udp"},
      {"turn:[2001:db8::1]:3479", Scheme::kTurn, "2001:db8::1", 3479, Transport::kUDP,
       "turn:[2001:db8::1]:3479?transport=udp"},
      {"stun:[::1]", Scheme::kStun, "::1", 3478, Transport::kUDP, "stun:[::1]:3478"},
  };
  for (const Case& c : cases) {
    auto uri = ParseURI(c.text);
    // Stops here on a failure, because the lines below dereference the result.
    ASSERT_TRUE(uri) << c.text << ": " << uri.error().text();
    EXPECT_EQ(uri->scheme, c.scheme) << c.text;
    EXPECT_EQ(uri->host, c.host) << c.text;
    EXPECT_EQ(uri->port, c.port) << c.text;
    EXPECT_EQ(uri->transport, c.transport) << c.text;
    EXPECT_EQ(uri->String(), c.canonical) << c.text;
    EXPECT_EQ(ParseURI(uri->String()).value(), *uri) << c.text;
  }
}

TEST(URITest, RefusesMalformedText) {
  // Only the scheme ignores case, so "?transport=TCP" is refused. 65536 is one above the port
  // range, and 123456 has too many digits.
  for (std::string_view text : {
           "", "stun", "http://h", "stun:", "stun:?transport=udp", "stun:h?transport=udp", "stuns:h?x",
           "turn:h?transport=sctp", "turn:h?transport=TCP", "turn:h:", "turn:h:0", "turn:h:65536", "turn:h:123456",
           "turn:h:12a", "turn:u@h", "turn:h/path", "turn:[2001:db8::1", "turn:[nothex]", "turn:[::1]x",
           "turn:2001:db8::1"}) {
    EXPECT_FALSE(ParseURI(text)) << text;
  }
}

}  // namespace
}  // namespace brindlex::stun
