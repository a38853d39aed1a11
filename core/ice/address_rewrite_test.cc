#include "core/ice/address_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/gathered.h"
#include "core/net/udp_socket.h"

namespace brindlex::ice {
namespace {

using Rules = std::vector<AddressRewriteRule>;
using Strings = std::vector<std::string>;

// Keeps the order of the input, so comparing the result with an expected list also checks the
// order in which the mapper returns addresses.
Strings Texts(const std::vector<net::IPAddr>& ips) {
  Strings out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// Mode stays unset and Iface, CIDR and Networks stay empty, so without a local IP the result is a
// host catch-all for the family of its externals. Tests that need another type or a narrower scope
// change the returned value.
AddressRewriteRule Host(Strings external, std::string local = "") {
  AddressRewriteRule r;
  r.External = std::move(external);
  r.Local = std::move(local);
  r.AsCandidateType = CandidateType::kHost;
  return r;
}

// Checks the validator and the converter on the same entries. Both must agree on what an entry
// means, because newAgentFromConfig calls one after the other on the same list.
TEST(AddressRewriteTest, OneToOneNATList) {
  struct Case {
    const char* name;
    Strings entries;
    bool ok;
    Rules want;  // External and Local only
  };
  const Case cases[] = {
      {"a sole IPv4 entry", {"203.0.113.7"}, true, {Host({"203.0.113.7"})}},
      {"an entry for one local IP", {" 203.0.113.7 / 10.0.0.2 "}, true, {Host({"203.0.113.7"}, "10.0.0.2")}},
      {"one sole entry per family", {"203.0.113.7", "2001:db8::7", ""}, true,
       {Host({"203.0.113.7"}), Host({"2001:db8::7"})}},
      {"paired entries are not limited", {"203.0.113.7/10.0.0.2", "203.0.113.8/10.0.0.3", "203.0.113.9"}, true,
       {Host({"203.0.113.7"}, "10.0.0.2"), Host({"203.0.113.8"}, "10.0.0.3"), Host({"203.0.113.9"})}},
      {"two sole IPv4 entries", {"203.0.113.7", "203.0.113.8"}, false, {}},
      {"nothing after the slash", {"203.0.113.7/"}, false, {}},
      {"nothing before the slash", {"/10.0.0.2"}, false, {}},
      {"two slashes", {"203.0.113.7/10.0.0.2/10.0.0.3"}, false, {}},
      {"not an IP", {"nat.example"}, false, {}},
      {"an IP with a zone", {"fe80::1%eth0"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validateLegacyNAT1To1IPs(c.entries);
    ASSERT_EQ(err.ok(), c.ok) << err.text();
    // A refused list ends its case here; the converter is asked about accepted lists.
    if (!c.ok) {
      EXPECT_EQ(err.text(), "invalid address rewrite mapping");
      continue;
    }
    // The type is passed as unspecified on purpose, so that the check for kHost below proves the
    // default and not a value handed through.
    auto rules = legacyNAT1To1Rules(c.entries, CandidateType::kUnspecified);
    ASSERT_TRUE(rules.has_value());
    // Must be an ASSERT: the loop below indexes the rules by the expected count and would read
    // past the end of a shorter result.
    ASSERT_EQ(rules->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*rules)[i].External, c.want[i].External);
      EXPECT_EQ((*rules)[i].Local, c.want[i].Local);
      EXPECT_EQ((*rules)[i].AsCandidateType, CandidateType::kHost);
      // The converter leaves the mode open; a default is chosen later, when the rule is sanitised.
      EXPECT_EQ((*rules)[i].Mode, AddressRewriteMode::kUnset);
    }
  }
}

// Checks the cleaning of externals and the choice of the effective mode, one rule at a time and
// without a mapper.
TEST(AddressRewriteTest, SanitisingRules) {
  struct Case {
    const char* name;
    AddressRewriteRule rule;
    std::string error;  // empty: accepted
    Strings external;
    AddressRewriteMode mode = AddressRewriteMode::kUnset;
  };
  // Takes the rule by value, so a table entry can override the type and mode of a fresh Host()
  // rule in a single expression.
  auto with = [](AddressRewriteRule r, CandidateType type, AddressRewriteMode mode) {
    r.AsCandidateType = type;
    r.Mode = mode;
    return r;
  };
  const Case cases[] = {
      {"blanks, repeats and empty entries", Host({" 198.51.100.1 ", "198.51.100.1", ""}), "", {"198.51.100.1"},
       AddressRewriteMode::kReplace},
      {"all blank", Host({" ", ""}), "invalid address rewrite mapping", {}},
      {"a prefix as external", Host({"198.51.100.0/24"}), "invalid address rewrite mapping", {}},
      {"a bad local IP", Host({"198.51.100.1"}, "host.example"), "invalid address rewrite mapping", {}},
      {"host, mode unset", Host({"198.51.100.1"}), "", {"198.51.100.1"}, AddressRewriteMode::kReplace},
      {"unspecified type, mode unset",
       with(Host({"198.51.100.1"}), CandidateType::kUnspecified, AddressRewriteMode::kUnset), "", {"198.51.100.1"},
       AddressRewriteMode::kReplace},
      {"server-reflexive, mode unset",
       with(Host({"198.51.100.1"}), CandidateType::kServerReflexive, AddressRewriteMode::kUnset), "",
       {"198.51.100.1"}, AddressRewriteMode::kAppend},
      {"relay, mode unset", with(Host({"198.51.100.1"}), CandidateType::kRelay, AddressRewriteMode::kUnset), "",
       {"198.51.100.1"}, AddressRewriteMode::kAppend},
      {"relay, replace kept", with(Host({"198.51.100.1"}), CandidateType::kRelay, AddressRewriteMode::kReplace), "",
       {"198.51.100.1"}, AddressRewriteMode::kReplace},
      {"mode 3", with(Host({"198.51.100.1"}), CandidateType::kHost, static_cast<AddressRewriteMode>(3)),
       "invalid address rewrite mapping", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sanitizeAddressRewriteRule(c.rule);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->External, c.external);
    EXPECT_EQ(got->Mode, c.mode);
  }
}

// Checks which rule wins for a local IP and interface. One mapper serves several lookups per case,
// so a case can show both where a rule applies and where it does not.
TEST(AddressRewriteTest, MapperLookups) {
  // Allows IPv6 alone but carries an IPv4 external. The rule is therefore a match for IPv6 local
  // addresses with no address to announce, which differs from having no rule at all.
  AddressRewriteRule tcp6_only = Host({"198.51.100.1"});
  tcp6_only.Networks = {NetworkType::kTCP6};
  AddressRewriteRule en0 = Host({"198.51.100.2"});
  en0.Iface = "en0";
  AddressRewriteRule in_prefix = Host({"198.51.100.3"});
  in_prefix.CIDR = "10.0.0.0/16";
  AddressRewriteRule en0_in_prefix = Host({"198.51.100.4"});
  en0_in_prefix.Iface = "en0";
  en0_in_prefix.CIDR = "10.0.0.0/16";
  // Both the local IP and the external are IPv6, so a lookup for fd00::3 must find nothing: an
  // explicit entry does not serve as a catch-all for its family.
  AddressRewriteRule v6_local = Host({"2001:db8::9"}, "fd00::2");
  AddressRewriteRule empty_for_local = Host({"198.51.100.5"}, "10.9.0.1");
  empty_for_local.Networks = {NetworkType::kUDP6};  // the local's family is not allowed: skipped

  // The match flag and the addresses are expected separately, because a lookup can match and still
  // return an empty list.
  struct Lookup {
    std::string local;
    std::string iface;
    bool matched;
    Strings ips;
  };
  struct Case {
    const char* name;
    Rules rules;
    std::vector<Lookup> lookups;
  };
  const Case cases[] = {
      {"a sole IPv4 external leaves IPv6 alone",
       {Host({"203.0.113.7"})},
       {{"10.0.0.2", "", true, {"203.0.113.7"}}, {"fd00::2", "", false, {}}}},
      {"an explicit local IP only",
       {Host({"203.0.113.7"}, "10.0.0.2")},
       {{"10.0.0.2", "", true, {"203.0.113.7"}}, {"10.0.0.3", "", false, {}}}},
      {"an explicit entry beats an earlier catch-all",
       {Host({"203.0.113.1"}), Host({"203.0.113.2"}, "10.0.0.2")},
       {{"10.0.0.2", "", true, {"203.0.113.2"}}, {"10.0.0.3", "", true, {"203.0.113.1"}}}},
      {"networks tcp6 with an IPv4 external: an empty IPv6 catch-all",
       {tcp6_only},
       {{"fd00::2", "", true, {}}, {"10.0.0.2", "", false, {}}}},
      {"the interface rule for its interface, the general rule elsewhere",
       {Host({"198.51.100.9"}), en0},
       {{"10.0.0.2", "en0", true, {"198.51.100.2"}}, {"10.0.0.2", "eth1", true, {"198.51.100.9"}}}},
      {"equal specificity: the first rule",
       {Host({"198.51.100.7"}), Host({"198.51.100.8"})},
       {{"10.0.0.2", "", true, {"198.51.100.7"}}}},
      {"a prefix counts only without an interface name",
       {Host({"198.51.100.9"}), in_prefix},
       {{"10.0.0.2", "", true, {"198.51.100.3"}},
        {"10.0.0.2", "eth1", true, {"198.51.100.9"}},
        {"10.1.0.2", "", true, {"198.51.100.9"}}}},
      {"interface and prefix beat interface alone",
       {en0, en0_in_prefix},
       {{"10.0.0.2", "en0", true, {"198.51.100.4"}}, {"10.1.0.2", "en0", true, {"198.51.100.2"}}}},
      {"an IPv6 local entry", {v6_local}, {{"fd00::2", "", true, {"2001:db8::9"}}, {"fd00::3", "", false, {}}}},
      {"a rule whose networks exclude its local IP is skipped",
       {Host({"198.51.100.1"}), empty_for_local},
       {{"10.9.0.1", "", true, {"198.51.100.1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapper = addressRewriteMapper::New(c.rules);
    ASSERT_TRUE(mapper.has_value()) << mapper.error().text();
    // A separate check from the one above: New succeeds with a null pointer when no rule yields a
    // mapping, and the lookups dereference it.
    ASSERT_TRUE(*mapper);
    for (const Lookup& l : c.lookups) {
      SCOPED_TRACE(l.local + " on " + l.iface);
      auto got = (*mapper)->findExternalIPs(CandidateType::kHost, l.local, l.iface);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->matched, l.matched);
      EXPECT_EQ(Texts(got->ips), l.ips);
      // The mode is compared on a match alone. Replace is expected because the rules in this table
      // leave the mode of a host rule unset.
      if (l.matched) {
        EXPECT_EQ(got->mode, AddressRewriteMode::kReplace);
      }
    }
    // Text that is no IP is an error, whereas a type without rules is a successful lookup that did
    // not match.
    EXPECT_FALSE((*mapper)->findExternalIPs(CandidateType::kHost, "not-an-ip", "").has_value());
    EXPECT_FALSE((*mapper)->findExternalIPs(CandidateType::kRelay, "10.0.0.2", "")->matched);
  }
}

// Feeds bad rules, and rules that clash with other settings, through the agent's constructor,
// which must return the fixed error texts.
TEST(AddressRewriteTest, MapperAndConstructionFailures) {
  AddressRewriteRule prflx = Host({"198.51.100.1"});
  prflx.AsCandidateType = CandidateType::kPeerReflexive;
  AddressRewriteRule outside = Host({"198.51.100.1"}, "10.1.0.5");
  outside.CIDR = "10.0.0.0/16";
  AddressRewriteRule bad_prefix = Host({"198.51.100.1"});
  // An IPv4 prefix length ends at 32, so 33 makes the text malformed.
  bad_prefix.CIDR = "10.0.0.0/33";
  AddressRewriteRule srflx = Host({"198.51.100.1"});
  srflx.AsCandidateType = CandidateType::kServerReflexive;
  struct Case {
    const char* name;
    Rules rules;
    std::vector<AgentOption> options;
    std::string error;
  };
  // The mDNS and candidate type cases use well-formed rules; what fails is the combination with
  // the other options. The last case pairs a host and a server-reflexive rule with the default
  // candidate types, which include both.
  const Case cases[] = {
      {"peer-reflexive rule", {prflx}, {}, "unsupported address rewrite candidate type"},
      {"local IP outside the prefix", {outside}, {}, "invalid address rewrite mapping: Invalid local IP is outside CIDR"},
      {"malformed prefix", {bad_prefix}, {}, "invalid address rewrite mapping"},
      {"host rule with mDNS gathering", {Host({"198.51.100.1"})},
       {WithMulticastDNSMode(MulticastDNSMode::kQueryAndGather)},
       "mDNS gathering cannot be used with address rewrite for host candidate"},
      {"host rule without host gathering", {Host({"198.51.100.1"})},
       {WithCandidateTypes({CandidateType::kServerReflexive, CandidateType::kRelay})},
       "address rewrite for host candidate ineffective"},
      {"server-reflexive rule without server-reflexive gathering", {srflx},
       {WithCandidateTypes({CandidateType::kHost})}, "address rewrite for srflx candidate ineffective"},
      {"accepted", {Host({"198.51.100.1"}), srflx}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the table is const. The rules go in last, behind the options they are meant
    // to clash with.
    std::vector<AgentOption> options = c.options;
    options.push_back(WithAddressRewriteRules(c.rules));
    auto agent = NewAgentWithOptions(options);
    if (c.error.empty()) {
      ASSERT_TRUE(agent.has_value()) << agent.error().text();
      EXPECT_TRUE((*agent)->addressRewriteMapper);
      (*agent)->Close();
      continue;
    }
    ASSERT_FALSE(agent.has_value());
    EXPECT_EQ(agent.error().text(), c.error);
  }
  // The error for a local IP outside the prefix has a longer text of its own but must still be
  // recognised as the general invalid-mapping error, so callers can test for that one.
  EXPECT_TRUE(Is(addressRewriteMapper::New({outside}).error(), ErrInvalidAddressRewriteMapping()));

  // A failing option adds none of its rules.
  auto agent = NewAgentWithOptions({WithAddressRewriteRules({Host({"198.51.100.1"}), Host({""})})});
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().text(), "invalid address rewrite mapping");

  // Takes the config route: two sole IPv4 entries are refused by the NAT list validator before the
  // agent's options run.
  AgentConfig config;
  config.NAT1To1IPs = {"203.0.113.7", "203.0.113.8"};
  auto from_config = newAgentFromConfig(&config, {});
  ASSERT_FALSE(from_config.has_value());
  EXPECT_EQ(from_config.error().text(), "invalid address rewrite mapping");
}

// Checks the exact text, number and order of the overlap warnings when rules arrive through
// several options.
TEST(AddressRewriteTest, OverlapWarnings) {
  AddressRewriteRule v6 = Host({"2001:db8::1"});
  AddressRewriteRule relay = Host({"203.0.113.9"});
  relay.AsCandidateType = CandidateType::kRelay;
  // Listed in reverse so that the expected "networks=udp4,udp6" proves the scope text does not
  // depend on the order in the rule.
  relay.Networks = {NetworkType::kUDP6, NetworkType::kUDP4};
  // Differs from relay in interface and prefix and so has a scope of its own: their different
  // externals cause no warning. relay3 copies that scope with another external and does.
  AddressRewriteRule relay2 = relay;
  relay2.External = {"203.0.113.10"};
  relay2.Iface = "en0";
  relay2.CIDR = "10.0.0.0/8";
  AddressRewriteRule relay3 = relay2;
  relay3.External = {"203.0.113.11"};
  const std::string kHostScope = "candidate=host iface=* cidr=* networks=* local=family:ipv4";
  const std::string kFirst = "detected overlapping address rewrite rule (" + kHostScope +
                             "): existing external IPs [203.0.113.7], additional external IP 203.0.113.8";

  auto logs = std::make_shared<net::CapturingLoggerFactory>();
  auto agent = NewAgentWithOptions({WithLoggerFactory(logs), WithAddressRewriteRules({Host({"203.0.113.7"})}),
                                    WithAddressRewriteRules({Host({"203.0.113.8"})}),
                                    // Different local IPs of one family still share a scope.
                                    WithAddressRewriteRules({Host({"203.0.113.8"}, "10.0.0.2"), v6, relay, relay2,
                                                             relay3, Host({"203.0.113.9"}, "10.0.0.3")})});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  (*agent)->Close();
  std::vector<std::string> warnings;
  // The capture holds whatever the agent logged, so the lines are narrowed to warnings with the
  // expected beginning.
  for (const auto& line : logs->Lines()) {
    if (line.level == net::LogLevel::kWarn && line.text.starts_with("detected overlapping")) {
      warnings.push_back(line.text);
    }
  }
  const std::vector<std::string> want = {
      kFirst,  // second call
      kFirst,  // third call: the whole list again
      "detected overlapping address rewrite rule (candidate=relay iface=en0 cidr=10.0.0.0/8 networks=udp4,udp6 "
      "local=family:ipv4): existing external IPs [203.0.113.10], additional external IP 203.0.113.11",
      "detected overlapping address rewrite rule (" + kHostScope +
          "): existing external IPs [203.0.113.7, 203.0.113.8], additional external IP 203.0.113.9",
  };
  EXPECT_EQ(warnings, want);
}

// Host gathering on loopback announces what the rules say, each address on a
// socket of its own.
TEST(AddressRewriteTest, HostGathering) {
  AddressRewriteRule append = Host({"198.51.100.1", "198.51.100.2"}, "127.0.0.1");
  append.Mode = AddressRewriteMode::kAppend;
  AddressRewriteRule nothing_usable = Host({"2001:db8::1"});
  nothing_usable.Networks = {NetworkType::kUDP4};  // an IPv4 catch-all with no address
  struct Case {
    const char* name;
    Rules rules;
    Strings want;
  };
  const Case cases[] = {
      {"replace", {Host({"198.51.100.9"})}, {"198.51.100.9"}},
      {"append with two externals", {append}, {"127.0.0.1", "198.51.100.1", "198.51.100.2"}},
      {"a rule for another local IP", {Host({"198.51.100.9"}, "10.0.0.2")}, {"127.0.0.1"}},
      {"replace with nothing usable drops the address", {nothing_usable}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config;
    // UDP over IPv4, host candidates and the interface "lo" together narrow gathering to
    // 127.0.0.1. IncludeLoopback must be set as well, since that address would otherwise not be
    // considered.
    config.NetworkTypes = {NetworkType::kUDP4};
    config.CandidateTypes = {CandidateType::kHost};
    config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
    config.IncludeLoopback = true;
    auto agent = newAgentFromConfig(&config, {WithAddressRewriteRules(c.rules)});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    // Set up before gathering begins, so that early candidates are collected too.
    testing::Gathered gathered(**agent);
    ASSERT_TRUE((*agent)->GatherCandidates().ok());
    ASSERT_TRUE(gathered.WaitComplete());
    Strings got;
    std::vector<int> ports;
    for (const auto& cand : gathered.Candidates()) {
      got.push_back(cand->Address());
      ports.push_back(cand->Port());
    }
    // The order in which candidates arrive is not part of what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    std::sort(ports.begin(), ports.end());
    // After sorting, equal ports would be neighbours, so finding no such pair proves that the
    // ports differ. An empty list passes as well.
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());  // one socket each
    (*agent)->Close();
  }
}

// Server-reflexive rules: in replace mode no STUN exchange runs and the
// candidates come from the rule alone; in append mode STUN runs beside them.
TEST(AddressRewriteTest, ServerReflexiveRules) {
  for (AddressRewriteMode mode : {AddressRewriteMode::kReplace, AddressRewriteMode::kAppend}) {
    SCOPED_TRACE(mode == AddressRewriteMode::kReplace ? "replace" : "append");
    // Plays a STUN server that receives but does not reply. Port 0 lets the system pick a free
    // port, which then goes into the URL.
    auto silent = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(silent.has_value());
    auto url = stun::ParseURI("stun:127.0.0.1:" + std::to_string((*silent)->LocalAddr().port));
    ASSERT_TRUE(url.has_value());
    AddressRewriteRule rule;
    rule.External = {"203.0.113.9"};
    rule.AsCandidateType = CandidateType::kServerReflexive;
    rule.Mode = mode;
    AgentConfig config;
    config.Urls = {*url};
    config.NetworkTypes = {NetworkType::kUDP4};
    config.CandidateTypes = {CandidateType::kServerReflexive};
    // In append mode the exchange goes unanswered and has to time out before gathering completes;
    // the default of five seconds would slow the test down.
    config.STUNGatherTimeout = std::chrono::milliseconds(500);
    auto agent = newAgentFromConfig(&config, {WithAddressRewriteRules({rule})});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    testing::Gathered gathered(**agent);
    ASSERT_TRUE((*agent)->GatherCandidates().ok());
    ASSERT_TRUE(gathered.WaitComplete());
    auto srflx = gathered.Candidates();
    // One candidate in both modes: the unanswered exchange of append mode contributes none, so
    // what remains comes from the rule.
    ASSERT_EQ(srflx.size(), 1u);
    EXPECT_EQ(srflx[0]->Address(), "203.0.113.9");
    ASSERT_TRUE(srflx[0]->RelatedAddress());
    EXPECT_EQ(srflx[0]->RelatedAddress()->Address, "0.0.0.0");
    // The rule replaces the address but not the port, so the related port equals the candidate's
    // own.
    EXPECT_EQ(srflx[0]->RelatedAddress()->Port, srflx[0]->Port());
    EXPECT_EQ(srflx[0]->nativeService, "");
    // An exchange would have sent its request before gathering ended.
    std::vector<uint8_t> buf(1500);
    (void)(*silent)->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(1)));
    // In append mode the request already waits in the socket and the read returns it; in replace
    // mode nothing was sent and the read fails at the one-millisecond deadline.
    EXPECT_EQ((*silent)->ReadFrom(buf).has_value(), mode == AddressRewriteMode::kAppend);
    (*agent)->Close();
    (void)(*silent)->Close();
  }
}

}  // namespace
}  // namespace brindlex::ice
