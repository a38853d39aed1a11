/*
 * Checks address parsing and classification, host and port splitting, network names, and the trip
 * through a socket address and back. The first three tests walk tables of inputs with expected
 * results, refused inputs included, and SCOPED_TRACE names the failing row. The socket test
 * compares what comes back with what went in, and needs no network traffic.
 */
#include "core/net/addr.h"

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

TEST(AddrTest, ParseAndClassify) {
  struct Case {
    const char* text;
    int family;  // 0: refused
    const char* printed;
    bool loopback, link_local, multicast, priv, global;
  };
  // Several rows sit on either side of a range edge: 172.31 is private and 172.32 is not, febf::
  // is link-local and fec0:: is not. Private rows also expect global to be true.
  const Case cases[] = {
      {"192.0.2.1", 4, "192.0.2.1", false, false, false, false, true},
      {"127.0.0.1", 4, "127.0.0.1", true, false, false, false, false},
      {"10.1.2.3", 4, "10.1.2.3", false, false, false, true, true},
      {"172.31.0.1", 4, "172.31.0.1", false, false, false, true, true},
      {"172.32.0.1", 4, "172.32.0.1", false, false, false, false, true},
      {"169.254.1.1", 4, "169.254.1.1", false, true, false, false, false},
      {"224.0.0.251", 4, "224.0.0.251", false, false, true, false, false},
      {"::1", 6, "::1", true, false, false, false, false},
      {"fe80::1%eth0", 6, "fe80::1%eth0", false, true, false, false, false},
      {"febf::1", 6, "febf::1", false, true, false, false, false},
      {"fec0::1", 6, "fec0::1", false, false, false, false, true},
      {"fd00::5", 6, "fd00::5", false, false, false, true, true},
      {"ff02::fb", 6, "ff02::fb", false, false, true, false, false},
      {"::ffff:127.0.0.1", 6, "::ffff:127.0.0.1", true, false, false, false, false},
      {"0.0.0.0", 4, "0.0.0.0", false, false, false, false, false},
      {"1.2.3", 0, "", false, false, false, false, false},
      {"1.2.3.4%eth0", 0, "", false, false, false, false, false},
      {"fe80::1%", 0, "", false, false, false, false, false},
      {"example.org", 0, "", false, false, false, false, false},
      {"", 0, "", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::Parse(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(ip.has_value());
      // A refused text holds no address, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->family(), c.family);
    EXPECT_EQ(ip->String(), c.printed);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(ip->IsMulticast(), c.multicast);
    EXPECT_EQ(ip->IsPrivate(), c.priv);
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global);
  }
  // Equality covers family, bytes and zone, so the unmapped address must match one built directly
  // as IPv4 in all three.
  EXPECT_EQ(IPAddr::Parse("::ffff:192.0.2.7")->Unmap(), IPAddr::V4(192, 0, 2, 7));
}

TEST(AddrTest, HostPortRoundTrip) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* error;  // null when it splits
  };
  // The row ":0" shows that an empty host is accepted. The refused rows give the whole message, so
  // a change of wording fails the test.
  const Case cases[] = {
      {"192.0.2.1:3478", "192.0.2.1", "3478", nullptr},
      {"[2001:db8::1]:443", "2001:db8::1", "443", nullptr},
      {"[fe80::1%eth0]:5353", "fe80::1%eth0", "5353", nullptr},
      {"turn.example:5349", "turn.example", "5349", nullptr},
      {":0", "", "0", nullptr},
      {"192.0.2.1", nullptr, nullptr, "address 192.0.2.1: missing port in address"},
      {"2001:db8::1:80", nullptr, nullptr, "address 2001:db8::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = SplitHostPort(c.text);
    if (c.error) {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(split.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error().text();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
    // Joining must give back the exact input, so a row that splits can have brackets only around a
    // host with a colon.
    EXPECT_EQ(JoinHostPort(split->first, split->second), c.text);
  }
  EXPECT_EQ(Addr::UDP(*IPAddr::Parse("2001:db8::1"), 3478).String(), "[2001:db8::1]:3478");
  // 65536 is the first value past the range and 65535 the last one in it; "-1" checks that a sign
  // is refused.
  EXPECT_FALSE(ParsePort("65536").has_value());
  EXPECT_FALSE(ParsePort("-1").has_value());
  EXPECT_EQ(*ParsePort("65535"), 65535);
}

TEST(AddrTest, NetworkNames) {
  struct Case {
    const char* name;
    bool ok;
    Protocol protocol;
    int family;
  };
  // "udp5" checks that only 4 and 6 count as family digits, and the empty name that the last
  // character is not read when there is none.
  const Case cases[] = {
      {"udp", true, Protocol::kUDP, 0}, {"udp4", true, Protocol::kUDP, 4}, {"tcp6", true, Protocol::kTCP, 6},
      {"ip4", true, Protocol::kIP, 4},  {"udp5", false, {}, 0},            {"sctp", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNetwork(c.name);
    // This has to stop the test on a mismatch, since the lines below read either the error or the
    // value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), std::string("unknown network ") + c.name);
      continue;
    }
    EXPECT_EQ(got->protocol, c.protocol);
    EXPECT_EQ(got->family, c.family);
  }
}

TEST(AddrTest, SockaddrRoundTripKeepsZoneAndPort) {
  // Loopback's index is 1 in every namespace; a numeric zone needs no name.
  for (const char* text : {"192.0.2.9", "2001:db8::9", "fe80::9%1"}) {
    SCOPED_TRACE(text);
    Addr addr = Addr::UDP(*IPAddr::Parse(text), 5000);
    sockaddr_storage ss;
    socklen_t len = 0;
    // An Error tests true when it holds a failure, so false here means the conversion worked.
    ASSERT_FALSE(ToSockaddr(addr, ss, len));
    Addr back = FromSockaddr(Protocol::kUDP, reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_EQ(back.port, 5000);
    EXPECT_EQ(back.ip.bytes().size(), addr.ip.bytes().size());
    EXPECT_TRUE(std::equal(back.ip.bytes().begin(), back.ip.bytes().end(), addr.ip.bytes().begin()));
    // Only the presence of a zone is compared, because its text may change: "1" goes in as an
    // index and comes back as the interface's name if it has one.
    EXPECT_EQ(back.ip.zone().empty(), addr.ip.zone().empty());
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  // The zone is not a number, so it is looked up by name. The test relies on no interface being
  // called that.
  EXPECT_TRUE(ToSockaddr(Addr::UDP(*IPAddr::Parse("fe80::1%no-such-if0"), 1), ss, len));
}

}  // namespace
}  // namespace brindlex::net
