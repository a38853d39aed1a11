#include "core/protocol/address_prefix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

namespace brindlex::protocol {
namespace {

std::vector<uint8_t> Address(const char* text) {
  std::vector<uint8_t> bytes(16);
  if (inet_pton(AF_INET, text, bytes.data()) == 1) {
    bytes.resize(4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  }
  return bytes;
}

TEST(AddressPrefixTest, ParseRefusesMalformedPrefixes) {
  for (const char* text : {"198.51.100.0", "198.51.100.0/33", "2001:db8::/129", "198.51.100.0/024", "198.51.100.0/",
                           "198.51.100.0/+8", "host/8", "/8"}) {
    EXPECT_FALSE(AddressPrefix::Parse(text)) << text;
  }
}

TEST(AddressPrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"198.51.100.0/24", "198.51.100.7", true},         {"198.51.100.0/24", "198.51.101.7", false},
      {"100.64.0.0/10", "100.127.255.255", true},        {"100.64.0.0/10", "100.128.0.0", false},
      {"240.0.0.0/4", "255.255.255.255", true},          {"0.0.0.0/0", "8.8.8.8", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},       {"2001:db8::/32", "2001:db9::1", false},
      {"198.51.100.0/24", "::ffff:198.51.100.7", false}, {"2001:db8::/32", "198.51.100.7", false},
  };
  for (const Case& c : cases) {
    Result<AddressPrefix> prefix = AddressPrefix::Parse(c.prefix);
    ASSERT_TRUE(prefix) << c.prefix << ": " << prefix.error().text();
    EXPECT_EQ(prefix->Contains(Address(c.address)), c.contained) << c.prefix << " " << c.address;
  }
}

}  // namespace
}  // namespace brindlex::protocol
