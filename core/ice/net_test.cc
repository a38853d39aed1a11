/*
 * Checks network type detection, address parsing, equality and the cache key through tables of
 * cases and single expectations. The cases centre on forms that look different but must be treated
 * alike, such as IPv4 and its mapped form, and on zones, which count only for link-local IPv6.
 * Addresses come from the reserved documentation ranges or are private or link-local, and no
 * socket is opened.
 */
#include "core/ice/net.h"

#include <gtest/gtest.h>

namespace brindlex::ice {
namespace {

// The result is dereferenced unchecked, so the text must be a valid address; an invalid IP in the
// tables is a default-built net::IPAddr instead.
net::IPAddr IP(const char* text) { return *net::IPAddr::Parse(text); }

TEST(NetworkTypeTest, FromTransportAndIP) {
  struct Case {
    const char* transport;
    const char* ip;
    NetworkType want;  // kUnspecified: refused
  };
  // The cases pin that letter case and anything after the third letter are ignored, and that the
  // IP alone decides the family: "udp6" with an IPv4 address is still udp4. "ud" is too short to
  // match.
  const Case cases[] = {
      {"UDP", "192.0.2.7", NetworkType::kUDP4},    {"udp", "::ffff:192.0.2.7", NetworkType::kUDP4},
      {"udp6", "192.0.2.7", NetworkType::kUDP4},   {"udp", "2001:db8::1", NetworkType::kUDP6},
      {"tcp", "2001:db8::1", NetworkType::kTCP6},  {"tcpanything", "192.0.2.7", NetworkType::kTCP4},
      {"sctp", "192.0.2.7", NetworkType::kUnspecified}, {"ud", "192.0.2.7", NetworkType::kUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.ip);
    auto got = determineNetworkType(c.transport, IP(c.ip));
    if (c.want == NetworkType::kUnspecified) {
      ASSERT_FALSE(got.has_value());
      // Both sides of the error matter: callers can match the shared error, and the message names
      // the transport and the IP.
      EXPECT_TRUE(Is(got.error(), ErrDetermineNetworkType()));
      EXPECT_EQ(got.error().text(), std::string("unable to determine networkType from ") + c.transport + " " + c.ip);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(String(NetworkType::kTCP6), "tcp6");
  EXPECT_EQ(String(static_cast<NetworkType>(0)), "Unknown");
  EXPECT_EQ(NetworkShort(NetworkType::kUDP6), "udp");
  EXPECT_EQ(String(TCPType::kUnspecified), "");
  // A value outside the enum must give a text, while the unspecified TCP type gives an empty one.
  EXPECT_EQ(String(static_cast<TCPType>(7)), "Unknown");
}

TEST(AddressTest, Equality) {
  struct Case {
    const char* name;
    net::Addr a, b;
    bool equal;
  };
  // The zone cases form a pair: en0 and en1 separate two link-local addresses, but a zone on a
  // global address is dropped before comparing. The last case shows that an address that fails to
  // parse does not even equal itself.
  const Case cases[] = {
      {"udp and tcp of one IP and port", net::Addr::UDP(IP("192.0.2.7"), 5000), net::Addr::TCP(IP("192.0.2.7"), 5000),
       false},
      {"ipv4 and its mapped form", net::Addr::UDP(IP("192.0.2.7"), 5000),
       net::Addr::UDP(IP("::ffff:192.0.2.7"), 5000), true},
      {"link-local zones differ", net::Addr::UDP(IP("fe80::1%en0"), 5000), net::Addr::UDP(IP("fe80::1%en1"), 5000),
       false},
      {"zone of a global address ignored", net::Addr::UDP(IP("2001:db8::1%en0"), 5000),
       net::Addr::UDP(IP("2001:db8::1"), 5000), true},
      {"ports differ", net::Addr::TCP(IP("192.0.2.7"), 1), net::Addr::TCP(IP("192.0.2.7"), 2), false},
      {"invalid IP", net::Addr::UDP(net::IPAddr(), 1), net::Addr::UDP(net::IPAddr(), 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addrEqual(c.a, c.b), c.equal);
  }
}

TEST(AddressTest, Parse) {
  struct Case {
    const char* name;
    net::Addr addr;
    const char* ip;  // null: refused
    uint16_t port;
    NetworkType type;
  };
  const Case cases[] = {
      {"udp mapped", net::Addr::UDP(IP("::ffff:10.0.0.1"), 9), "10.0.0.1", 9, NetworkType::kUDP4},
      {"tcp6 link-local keeps zone", net::Addr::TCP(IP("fe80::1%eth0"), 9), "fe80::1%eth0", 9, NetworkType::kTCP6},
      {"plain ip record", net::Addr{net::Protocol::kIP, IP("192.0.2.7"), 80}, "192.0.2.7", 0,
       NetworkType::kUnspecified},
      {"invalid IP", net::Addr::UDP(net::IPAddr(), 9), nullptr, 0, NetworkType::kUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAddr(c.addr);
    if (!c.ip) {
      ASSERT_FALSE(got.has_value());
      // Checks the error's type as well, since an unknown protocol would fail with a different
      // one.
      EXPECT_NE(As<ipConvertError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ip.String(), c.ip);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->network_type, c.type);
  }
  // The interface name becomes the zone for link-local fe80::2 but not for the global 2001:db8::2.
  auto iface = parseAddrFromIface(net::Addr{net::Protocol::kIP, IP("fe80::2"), 0}, "wlan0");
  EXPECT_EQ(iface->ip.String(), "fe80::2%wlan0");
  auto global = parseAddrFromIface(net::Addr{net::Protocol::kIP, IP("2001:db8::2"), 0}, "wlan0");
  EXPECT_EQ(global->ip.String(), "2001:db8::2");
  EXPECT_EQ(createAddr(NetworkType::kTCP4, IP("192.0.2.7"), 1).protocol, net::Protocol::kTCP);
  EXPECT_EQ(createAddr(NetworkType::kUnspecified, IP("192.0.2.7"), 1).protocol, net::Protocol::kUDP);
}

TEST(AddressTest, Key) {
  const AddrPort v4 = toAddrPort(net::Addr::UDP(IP("192.0.2.7"), 5000));
  // Ten zeros and two 255 bytes form the mapped prefix, then come the four IPv4 bytes, then the
  // port: 19 * 256 + 136 = 5000.
  const AddrPort want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 0, 2, 7, 19, 136};
  EXPECT_EQ(v4, want);
  // TCP and UDP share a key, although addrEqual tells them apart.
  EXPECT_EQ(toAddrPort(net::Addr::TCP(IP("::ffff:192.0.2.7"), 5000)), want);
  EXPECT_EQ(toAddrPort(net::Addr::UDP(IP("fe80::1%eth0"), 1)), toAddrPort(net::Addr::UDP(IP("fe80::1"), 1)));
  EXPECT_EQ(toAddrPort(net::Addr{net::Protocol::kIP, IP("192.0.2.7"), 5000}), AddrPort{});
}

}  // namespace
}  // namespace brindlex::ice
