/*
 * Builds agents through NewAgentWithOptions and newAgentFromConfig and reads their fields directly
 * to pin down how defaults, a configuration record and options combine. A configuration that
 * breaks a rule has to come back as an error with an exact text and no agent. Options are
 * callables applied to an Agent, so the tests also call some on a finished agent to see which are
 * still accepted then. The last test fixes the texts of the state and policy enumerations,
 * including those for values outside them.
 */
#include "core/ice/agent.h"

#include <gtest/gtest.h>

#include "core/ice/agent_options.h"

namespace brindlex::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AgentConfigTest, DefaultsOfAnEmptyConfiguration) {
  auto agent = NewAgentWithOptions({});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  const Agent& a = **agent;
  EXPECT_EQ(a.maxBindingRequests, 7);
  EXPECT_EQ(a.checkInterval, milliseconds(200));
  EXPECT_EQ(a.keepaliveInterval, seconds(2));
  EXPECT_EQ(a.disconnectedTimeout, seconds(5));
  EXPECT_EQ(a.failedTimeout, seconds(25));
  EXPECT_EQ(a.stunGatherTimeout, seconds(5));
  // Host candidates may be accepted at once, while the waits grow from 500 ms for server-reflexive
  // through 1 s for peer-reflexive to 2 s for relay, so more direct paths get a head start.
  EXPECT_EQ(a.hostAcceptanceMinWait, Duration{0});
  EXPECT_EQ(a.srflxAcceptanceMinWait, milliseconds(500));
  EXPECT_EQ(a.prflxAcceptanceMinWait, seconds(1));
  EXPECT_EQ(a.relayAcceptanceMinWait, seconds(2));
  EXPECT_EQ(a.tcpPriorityOffset, 27);
  EXPECT_EQ(a.candidateTypes, (std::vector<CandidateType>{CandidateType::kHost, CandidateType::kServerReflexive,
                                                          CandidateType::kRelay}));
  EXPECT_EQ(a.mDNSMode, MulticastDNSMode::kQueryOnly);
  EXPECT_EQ(a.phaseMDNSMode, MulticastDNSMode::kQueryOnly);
  EXPECT_EQ(a.localUfrag.size(), 16u);
  EXPECT_EQ(a.localPwd.size(), 32u);
  // Generated fragments consist of letters alone, so a digit or symbol anywhere would give a
  // position other than npos.
  EXPECT_EQ(a.localUfrag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_EQ(a.nominationAttribute, 0xC001);
  EXPECT_EQ(a.connectionState, ConnectionState::kNew);
  EXPECT_EQ(a.gatheringState, GatheringState::kNew);
  EXPECT_EQ(a.restartGeneration.load(), 1u);
  EXPECT_TRUE(a.constructed);
  // A generated mDNS name: a version-4 UUID and ".local".
  ASSERT_EQ(a.mDNSName.size(), 36u + 6u);
  // Index 14 is the first character of the third UUID group, after 8 characters, a hyphen, 4 more
  // and another hyphen; the version digit stands there.
  EXPECT_EQ(a.mDNSName[14], '4');
  EXPECT_TRUE(a.mDNSName.ends_with(".local"));
}

// Table of builds that each combine one record with a list of options. The relay cases show that
// the two routes differ: relay as the sole type in the record drops its wait to 0, while the same
// choice made by option leaves the 2 s default in place.
TEST(AgentConfigTest, ConfigurationRecordAndOptions) {
  struct Case {
    const char* name;
    AgentConfig config;
    std::vector<AgentOption> options;
    const char* error;  // null: built
    // A null check on a case that builds means that success alone is being tested.
    std::function<void(const Agent&)> check;
  };
  AgentConfig relay_only;
  relay_only.CandidateTypes = {CandidateType::kRelay};
  AgentConfig relay_host;
  relay_host.CandidateTypes = {CandidateType::kRelay, CandidateType::kHost};
  // An explicit zero has to stay distinguishable from a timeout left unset, which would become 25
  // s.
  AgentConfig zero_timeout;
  zero_timeout.FailedTimeout = Duration{0};
  AgentConfig dup_types;
  dup_types.NetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP4, NetworkType::kTCP4};
  AgentConfig bad_types;
  bad_types.NetworkTypes = {static_cast<NetworkType>(5)};
  AgentConfig bad_ports;
  bad_ports.PortMin = 6000;
  bad_ports.PortMax = 5000;
  AgentConfig two_dots;
  two_dots.MulticastDNSHostName = "a.b.local";
  AgentConfig lite;
  lite.Lite = true;
  // The default URL only matters together with host_only: host candidates need no server, so the
  // pair is refused as a contradiction.
  AgentConfig with_url;
  with_url.Urls.push_back(stun::URI{});
  const std::vector<CandidateType> host_only = {CandidateType::kHost};
  const Case cases[] = {
      {"relay alone in the record waits 0", relay_only, {}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.relayAcceptanceMinWait, Duration{0}); }},
      {"relay and host wait 2 s", relay_host, {}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.relayAcceptanceMinWait, seconds(2)); }},
      {"relay alone through the option waits 2 s", {}, {WithCandidateTypes({CandidateType::kRelay})}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.relayAcceptanceMinWait, seconds(2)); }},
      {"explicit 0 stays 0", zero_timeout, {}, nullptr, [](const Agent& a) { EXPECT_EQ(a.failedTimeout, Duration{0}); }},
      {"options run after the defaults", {}, {WithMaxBindingRequests(0)}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.maxBindingRequests, 0); }},
      {"duplicate network types dropped", dup_types, {}, nullptr,
       [](const Agent& a) {
         // The first occurrence of each type stays in its place, so UDP4, UDP4, TCP4 becomes UDP4,
         // TCP4.
         EXPECT_EQ(a.networkTypes, (std::vector<NetworkType>{NetworkType::kUDP4, NetworkType::kTCP4}));
       }},
      {"network type 5", bad_types, {}, "invalid transport protocol type", nullptr},
      {"network type 5 by option", {}, {WithNetworkTypes({static_cast<NetworkType>(5)})},
       "invalid transport protocol type", nullptr},
      {"port range reversed", bad_ports, {}, "invalid port", nullptr},
      {"mdns name with two dots", two_dots, {}, "invalid mDNS HostName, must end with .local and can only contain a single '.'",
       nullptr},
      {"mdns name option with two dots", {}, {WithMulticastDNSHostName("a.b.local")},
       "invalid mDNS HostName, must end with .local and can only contain a single '.'", nullptr},
      {"mdns name of one label", {}, {WithMulticastDNSHostName("peer.local")}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.mDNSName, "peer.local"); }},
      {"mdns name .local alone", {}, {WithMulticastDNSHostName(".local")}, nullptr, nullptr},
      {"mdns mode option reaches the phase mode", {}, {WithMulticastDNSMode(MulticastDNSMode::kDisabled)}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.phaseMDNSMode, MulticastDNSMode::kDisabled); }},
      {"ufrag of 2", {}, {WithLocalCredentials("ab", "")}, "local username fragment is less than 24 bits long",
       nullptr},
      {"ufrag of 3", {}, {WithLocalCredentials("abc", "")}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.localUfrag, "abc"); }},
      {"ufrag of 3 characters in 6 bytes", {}, {WithLocalCredentials("\xc3\xa9\xc3\xa9\xc3\xa9", "")}, nullptr, nullptr},
      {"password of 15", {}, {WithLocalCredentials("", std::string(15, 'p'))}, "local password is less than 128 bits long",
       nullptr},
      {"password of 16", {}, {WithLocalCredentials("", std::string(16, 'p'))}, nullptr,
       [](const Agent& a) { EXPECT_EQ(a.localPwd, std::string(16, 'p')); }},
      {"lite with all types", lite, {}, "lite agents must only use host candidates", nullptr},
      {"lite with host only", lite, {WithCandidateTypes(host_only)}, nullptr, nullptr},
      {"url without server types", with_url, {WithCandidateTypes(host_only)},
       "agent does not need URL with selected candidate types", nullptr},
      {"nomination attribute 0", {}, {WithNominationAttribute(0)}, "invalid nomination attribute type", nullptr},
      {"renomination without generator", {}, {WithRenomination(nullptr)}, "nomination value generator cannot be nil",
       nullptr},
      {"automatic renomination interval", {}, {WithAutomaticRenomination(seconds(9))}, nullptr,
       [](const Agent& a) {
         EXPECT_TRUE(a.automaticRenomination);
         EXPECT_EQ(a.renominationInterval, seconds(9));
       }},
      {"first failing option aborts", {}, {WithMaxBindingRequests(3), WithNominationAttribute(0), WithRenomination(nullptr)},
       "invalid nomination attribute type", nullptr},
  };
  for (const Case& c : cases) {
    // The trace puts the case name into failure messages. A failing ASSERT below leaves the whole
    // test, so the cases after it do not run.
    SCOPED_TRACE(c.name);
    auto agent = newAgentFromConfig(&c.config, c.options);
    if (c.error) {
      ASSERT_FALSE(agent.has_value());
      // The full text is compared, so rewording an error message in the agent breaks the matching
      // rows here.
      EXPECT_EQ(agent.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    if (c.check) c.check(**agent);
  }
}

// Calls options directly on a built agent. Each construction-time option must return the
// not-updatable error and leave the agent as it was, whereas URLs may still be set.
TEST(AgentConfigTest, OptionsAfterConstructionFailExceptUrls) {
  auto agent = NewAgentWithOptions({});
  ASSERT_TRUE(agent.has_value());
  Agent& a = **agent;
  // Values such as the 4-character fragment would pass the length rule during construction, so it
  // is the timing that gets them refused.
  const AgentOption late[] = {WithMaxBindingRequests(1), WithCandidateTypes({}), WithICELite(true),
                              WithLocalCredentials("abcd", ""), WithPortRange(1, 2), WithLoggerFactory(nullptr)};
  for (const AgentOption& option : late) {
    Error err = option(a);
    EXPECT_TRUE(Is(err, ErrAgentOptionNotUpdatable()));
    EXPECT_EQ(err.text(), "option can only be set during agent construction");
  }
  // The first late option asked for 1, so reading 7 here shows that the refusal came before the
  // assignment.
  EXPECT_EQ(a.maxBindingRequests, 7);
  stun::URI url;
  url.host = "stun.example.org";
  EXPECT_TRUE(WithUrls({url})(a).ok());
  ASSERT_EQ(a.urls.size(), 1u);
}

// Each enumeration has its own style and fallback: connection states are capitalised with Invalid,
// gathering states fall back to Unknown and policies to lower-case unknown. Connection state 0 is
// not a valid state, so a zero-initialised value prints as Invalid.
TEST(AgentConfigTest, EnumerationTexts) {
  EXPECT_EQ(String(ConnectionState::kDisconnected), "Disconnected");
  EXPECT_EQ(String(static_cast<ConnectionState>(0)), "Invalid");
  EXPECT_EQ(String(GatheringState::kComplete), "complete");
  EXPECT_EQ(String(static_cast<GatheringState>(9)), "Unknown");
  EXPECT_EQ(String(ContinualGatheringPolicy::kGatherContinually), "gather_continually");
  EXPECT_EQ(String(static_cast<ContinualGatheringPolicy>(2)), "unknown");
}

}  // namespace
}  // namespace brindlex::ice
