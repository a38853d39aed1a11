#include "core/redaction/peer_addresses.h"

#include <gtest/gtest.h>

namespace brindlex::desktopclient {
namespace {

TEST(RedactPeerAddressesTest, HidesAddressLiteralsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"no dot or colon", "connection refused", "connection refused"},
      {"bracketed IPv6 with port", "dial udp [2001:db8::1]:3478: timeout", "dial udp [network-address]: timeout"},
      {"bracketed IPv6 with a hex-digit zone", "[fe80::1%25]:50000", "[network-address]"},
      {"bracketed IPv6 with a named zone: the address inside goes", "[fe80::1%en0]:50000",
       "[[network-address]]:50000"},
      {"IPv6 with zone", "bind fe80::1%eth0 failed", "bind [network-address] failed"},
      {"IPv4-mapped IPv6", "from ::ffff:192.0.2.1 rejected", "from [network-address] rejected"},
      {"two IPv6 addresses", "2001:db8::1 -> 2001:db8::2", "[network-address] -> [network-address]"},
      {"dotted quads with ports", "read 192.0.2.10:3478->10.0.0.2:50000 reset",
       "read [network-address]->[network-address] reset"},
      {"colon-separated non-address", "a:b:c", "a:b:c"},
      {"time of day", "at 12:30:45 retry", "at 12:30:45 retry"},
      {"nine groups", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"dotted quad inside a word", "build v10.0.0.1", "build v10.0.0.1"},
      {"IPv6 followed by the context colon", "dial 2001:db8::1: connection refused",
       "dial [network-address]: connection refused"},
      {"IPv6 ending a sentence", "peer at ::1.", "peer at [network-address]."},
      {"IPv6 glued to a preceding colon", "addr:fe80::1 down", "addr:[network-address] down"},
      {"byte that is not UTF-8 before an address", "\xff" "10.0.0.1", "\xff[network-address]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactPeerAddresses(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::desktopclient
