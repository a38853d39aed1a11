/*
 * Checks the fake-IP filters at both edges of the range and in IPv4-mapped form, and that a
 * service reference follows what a URL names rather than how it is spelled.
 */
#include "core/nativep2p/fake_ip.h"

#include <gtest/gtest.h>

#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {
namespace {

std::vector<net::IPAddr> IPs(std::initializer_list<const char*> texts) {
  std::vector<net::IPAddr> out;
  // The parse result is dereferenced unchecked, so each text given here must be a valid address.
  for (const char* t : texts) out.push_back(*net::IPAddr::Parse(t));
  return out;
}

TEST(FakeIPTest, UsableAnswers) {
  struct Case {
    const char* name;
    std::vector<net::IPAddr> answers;
    std::vector<net::IPAddr> usable;
  };
  const Case cases[] = {
      {"fake dropped, real kept", IPs({"198.18.0.5", "192.0.2.7"}), IPs({"192.0.2.7"})},
      {"unspecified and multicast dropped", IPs({"0.0.0.0", "224.0.0.1"}), {}},
      {"IPv6 never usable", IPs({"2001:db8::1"}), {}},
      {"mapped IPv4 unmapped, duplicates dropped", IPs({"::ffff:192.0.2.9", "192.0.2.9", "192.0.2.8"}),
       IPs({"192.0.2.9", "192.0.2.8"})},
      {"edge of the range", IPs({"198.19.255.255", "198.20.0.1", "198.17.255.255"}),
       IPs({"198.20.0.1", "198.17.255.255"})},
  };
  // Vector equality also checks the order of the answers, and the name tells which row failed,
  // since EXPECT lets the loop go on.
  for (const Case& c : cases) EXPECT_EQ(usableDNSIPs(c.answers), c.usable) << c.name;
}

TEST(FakeIPTest, Predicates) {
  EXPECT_FALSE(hostCandidateAllowed(IPs({"198.18.0.1"})[0].bytes()));
  EXPECT_FALSE(hostCandidateAllowed(IPs({"::ffff:198.19.0.1"})[0].bytes()));
  EXPECT_TRUE(hostCandidateAllowed(IPs({"198.20.0.1"})[0].bytes()));
  EXPECT_TRUE(hostCandidateAllowed(IPs({"fe80::1"})[0].bytes()));
  // Three bytes are neither IPv4 nor IPv6, so they are allowed although they begin like a fake
  // address.
  const uint8_t odd[3] = {198, 18, 0};
  EXPECT_TRUE(hostCandidateAllowed(odd));

  EXPECT_FALSE(allFakeIPv4({}));
  EXPECT_TRUE(allFakeIPv4(IPs({"198.18.0.1", "198.19.3.3"})));
  EXPECT_FALSE(allFakeIPv4(IPs({"198.18.0.1", "2001:db8::1"})));
  EXPECT_EQ(firstNonFakeIPv4(IPs({"2001:db8::1", "198.18.0.1", "::ffff:192.0.2.1"})), IPs({"192.0.2.1"})[0]);
  EXPECT_FALSE(firstNonFakeIPv4(IPs({"198.18.0.1"})).has_value());
}

TEST(ServiceReferenceTest, StableDigests) {
  // The fixed digest pins how the parts are fed to the hash; a change there would alter every
  // reference already stored or compared.
  EXPECT_EQ(stableReference({"interface", "en0"}), "9204c33bfc129b7534932ad4a13a974f8717e70df4717a1b453be36ff242fd82");
  // Defaults and letter case do not change what the URL names.
  EXPECT_EQ(iceServiceReference("turns:TURN.example.com"), iceServiceReference("turns:turn.example.com:5349?transport=tcp"));
  // Leaving the transport out of a turn URL does not mean TCP, so these are two services.
  EXPECT_NE(iceServiceReference("turn:turn.example.com"), iceServiceReference("turn:turn.example.com?transport=tcp"));
  EXPECT_EQ(iceServiceReference("stun:host?transport=udp"), "");
  EXPECT_EQ(iceServiceReference("http://x"), "");
}

}  // namespace
}  // namespace brindlex::nativep2p
