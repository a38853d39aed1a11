// Server-reflexive and relay gathering against coturn in network namespaces
// made by each test: "a" behind a NAT (so server-reflexive differs from host)
// or routed, coturn and dnsmasq in "srv", silent UDP ports as black holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/gather_servers.h"
#include "core/ice/testing/gathered.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"
#include "core/net/testing/test_pki.h"
#include "core/net/tls_client.h"
#include "core/net/udp_socket.h"
#include "tests/netns/netns.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using brindlex::testing::netns::Topology;

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of Servers, whose constructor already creates namespaces.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!brindlex::testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// Bound in "srv" by Servers but not read from. An open socket that stays mute makes a client wait,
// whereas a closed UDP port would normally draw an ICMP port-unreachable and could end the
// exchange early.
constexpr uint16_t kBlackHolePort = 3999;

// Text must parse, because the expectation only records a failure and the result is used after it.
// The credentials are set beside the parsed text. Tests compare URL(c.url).String() with the
// service text of an agent that was given a user and password, so they rely on String() leaving
// those out.
stun::URI URL(const std::string& text, std::string user = "", std::string pass = "") {
  auto url = stun::ParseURI(text);
  EXPECT_TRUE(url.has_value()) << text;
  url->username = std::move(user);
  url->password = std::move(pass);
  return *url;
}

// The namespaces with coturn (TLS and DTLS on 5349 with a certificate for
// srv's IPv4 address), dnsmasq naming "stun.test", and a silent UDP port.
struct Servers {
  // Null when the topology could not be created. Each test asserts it first, and Net() needs it.
  std::unique_ptr<Topology> topo;
  net::testing::TestPKI pki;
  std::shared_ptr<net::UDPSocket> black_hole;
  // Text of srv's IPv4 address. It goes into the URLs and the server certificate alike, so a TLS
  // client that checks the host finds it there.
  std::string srv4;

  // gtest's fatal assertions can't be used in a constructor, so failures here are only recorded
  // and the test goes on. Callers detect a missing topology through topo; a server that fails to
  // start still fails the test through its EXPECT.
  explicit Servers(bool nat) {
    auto made = Topology::Create({.nat = nat});
    EXPECT_TRUE(made.has_value()) << made.error().text();
    if (!made) return;
    topo = std::move(*made);
    srv4 = topo->IPv4("srv").String();
    // Comes before StartTURN, which takes the certificate and key made here. The IP entry matters
    // because the turns: URLs name the server by address, not by "turn.test".
    pki = net::testing::MakeTestPKI({"turn.test"}, {srv4});
    Error err = topo->StartTURN({.user = "user", .password = "pass", .cert_pem = pki.server.cert_pem,
                                 .key_pem = pki.server.key_pem},
                                topo->dir() + "/turn.log");
    EXPECT_FALSE(err) << err.text();
    // One name with an address in each family lets a single stun: URL lead to an IPv4 and an IPv6
    // exchange.
    err = topo->StartDNS({{"stun.test", {topo->IPv4("srv"), topo->IPv6("srv")}}}, topo->dir() + "/dns.log");
    EXPECT_FALSE(err) << err.text();
    // A socket stays in the network namespace it was created in, so opening it inside RunIn keeps
    // it listening in "srv" after the callback has returned.
    err = topo->RunIn("srv", [&] {
      auto sock = net::ListenUDP("udp4", net::Addr::UDP(topo->IPv4("srv"), kBlackHolePort));
      EXPECT_TRUE(sock.has_value());
      if (sock) black_hole = *sock;
    });
    EXPECT_FALSE(err) << err.text();
  }
  ~Servers() {
    if (black_hole) (void)black_hole->Close();
  }
  // A new network for each call, so that Listened() and Events() report on just the agent it was
  // given to. Its resolver asks dnsmasq in "srv", the one place that knows "stun.test".
  std::shared_ptr<testing::HookedNet> Net() const {
    return std::make_shared<testing::HookedNet>(
        net::StdNetOptions{.resolver = {.servers = {net::Addr::UDP(topo->IPv4("srv"), 53)}}});
  }
};

// TURN over TCP and TLS carried for the agent, as the native network does:
// a plain TCP stream, or one that completed TLS against the test authority.
class ProxyStandIn : public net::ProxyDialer {
 public:
  // An empty ca_pem selects the plain TCP behaviour; a non-empty one makes Dial complete TLS
  // before returning.
  ProxyStandIn(std::shared_ptr<net::Net> network, std::string ca_pem) : net_(std::move(network)), ca_(std::move(ca_pem)) {}
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override {
    // Counted before the attempt, so a dial that fails counts as well.
    ++dials;
    auto stream = net_->Dial(network, address);
    if (!stream || ca_.empty()) return stream;
    const std::string host(address.substr(0, address.rfind(':')));
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10)).first;
    // Verification stays on here whatever the agent's own InsecureSkipVerify says, since this
    // handshake takes place outside the agent. It succeeds only with a certificate that chains to
    // ca_ and names the host.
    auto tls = net::TLSClient(ctx, *stream, {.server_name = host, .root_ca_pem = ca_, .insecure_skip_verify = false});
    if (!tls) return Fail(tls.error());
    return std::shared_ptr<net::Conn>(*tls);
  }
  // Atomic, so the test may read it regardless of the thread on which the agent dials.
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<net::Net> net_;
  std::string ca_;
};

// Tests fill this with designated initializers and name only what differs from the defaults. C++
// requires those names in declaration order, so moving a field here can break the callers.
struct AgentSetup {
  std::vector<stun::URI> urls = {};
  std::vector<NetworkType> types = {NetworkType::kUDP4};
  std::vector<CandidateType> candidate_types = {};
  std::shared_ptr<net::ProxyDialer> proxy = nullptr;
  // Left false, the agent rejects a certificate from the test authority, which the failed TLS case
  // depends on. The DTLS case sets it, because no authority is handed to the agent.
  bool insecure = false;
  // Unset keeps the agent's own default, which the silent server test measures.
  std::optional<Duration> stun_timeout = std::nullopt;
  std::vector<AddressRewriteRule> rules = {};
};

// Gives null after a recorded failure, so callers assert the result before using it. The rewrite
// rules travel as an option beside the config, and an empty list is passed in the same way.
std::shared_ptr<Agent> MakeAgent(const std::shared_ptr<testing::HookedNet>& network, const AgentSetup& s,
                                 std::shared_ptr<net::LoggerFactory> logs = nullptr) {
  AgentConfig config;
  config.Urls = s.urls;
  config.NetworkTypes = s.types;
  config.CandidateTypes = s.candidate_types;
  config.Net = network;
  config.ProxyDialer = s.proxy;
  config.InsecureSkipVerify = s.insecure;
  config.STUNGatherTimeout = s.stun_timeout;
  config.LoggerFactory = std::move(logs);
  auto agent = newAgentFromConfig(&config, {WithAddressRewriteRules(s.rules)});
  EXPECT_TRUE(agent.has_value()) << agent.error().text();
  return agent ? *agent : nullptr;
}

// Keeps the order of the candidates. Callers sort the result when that order is not fixed, or
// compare it directly when the order is part of the expectation.
std::vector<std::string> Addresses(const std::vector<std::shared_ptr<Candidate>>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c->Address());
  return out;
}

// The result points into events, so the vector must outlive it. Passing a temporary is fine only
// when the result is merely tested for null, as the polling loop of the restart test does.
const PathEvent* FindEvent(const std::vector<PathEvent>& events, std::string_view kind) {
  for (const PathEvent& e : events) {
    if (e.Kind == kind) return &e;
  }
  return nullptr;
}

// Behind the NAT the IPv4 server-reflexive address is the NAT's; one
// exchange per family and URL runs on a socket bound to the unspecified
// address, and a TURN URL over UDP answers Binding requests too.
TEST(ServerReflexiveGatheringTest, OneExchangePerFamilyAndURLBehindTheNAT) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/true);
  ASSERT_TRUE(servers.topo);
  // wan4 is the address the server sees for IPv4 traffic from "a"; host4 is the address "a" has
  // itself. The test needs them to differ to tell the two candidate types apart.
  const std::string wan4 = "10.77.1.2", host4 = servers.topo->IPv4("a").String();
  // Expected as the IPv6 server-reflexive address too, since only IPv4 is translated on the way to
  // the server.
  const std::string host6 = servers.topo->IPv6("a").String();
  struct Case {
    const char* name;
    std::vector<stun::URI> urls;
    std::vector<NetworkType> types;
    std::vector<std::string> unspecified;  // sockets bound to the unspecified address
    std::vector<std::string> srflx;
    // Empty in the case without candidates, where the loop that compares it has nothing to visit.
    std::string service;
  };
  const Case cases[] = {
      {"a STUN name with both families", {URL("stun:stun.test:3478")}, {NetworkType::kUDP4, NetworkType::kUDP6},
       {"udp4 0.0.0.0:0", "udp6 [::]:0"}, {wan4, host6}, "stun:stun.test:3478"},
      {"a TURN URL over UDP", {URL("turn:" + servers.srv4 + ":3478?transport=udp", "user", "pass")},
       {NetworkType::kUDP4}, {"udp4 0.0.0.0:0"}, {wan4}, "turn:" + servers.srv4 + ":3478?transport=udp"},
      {"a TURN URL over TCP is not asked", {URL("turn:" + servers.srv4 + ":3478?transport=tcp", "user", "pass")},
       {NetworkType::kUDP4}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the callback leaves only the callback; the outer one checks the error of
    // RunIn itself. After an inner failure the loop therefore goes on with the next case.
    ASSERT_FALSE(servers.topo->RunIn("a", [&] {
      auto network = servers.Net();
      auto agent = MakeAgent(network, {.urls = c.urls, .types = c.types,
                                       .candidate_types = {CandidateType::kHost, CandidateType::kServerReflexive}});
      ASSERT_TRUE(agent);
      // Attached before gathering starts, so that no early candidate or completion is missed.
      testing::Gathered gathered(*agent);
      ASSERT_TRUE(agent->GatherCandidates().ok());
      ASSERT_TRUE(gathered.WaitComplete());
      std::vector<std::string> unspecified;
      for (const std::string& l : network->Listened()) {
        if (l.find(" 0.0.0.0:") != std::string::npos || l.find(" [::]:") != std::string::npos) unspecified.push_back(l);
      }
      std::sort(unspecified.begin(), unspecified.end());
      EXPECT_EQ(unspecified, c.unspecified);
      auto srflx = gathered.OfType(CandidateType::kServerReflexive);
      std::vector<std::string> got = Addresses(srflx);
      // The families run their own exchanges, so the order in which candidates arrive is not
      // fixed.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.srflx);
      for (const auto& cand : srflx) {
        EXPECT_EQ(cand->nativeService, c.service);
        // The related address is that of the socket the exchange ran on, hence the unspecified
        // address of either family.
        ASSERT_TRUE(cand->RelatedAddress());
        EXPECT_TRUE(cand->RelatedAddress()->Address == "0.0.0.0" || cand->RelatedAddress()->Address == "::");
      }
      auto hosts = Addresses(gathered.OfType(CandidateType::kHost));
      // The NAT's address must show up only as server-reflexive, while the host candidate keeps
      // the address of "a".
      EXPECT_NE(std::find(hosts.begin(), hosts.end(), host4), hosts.end());
      EXPECT_EQ(std::find(hosts.begin(), hosts.end(), wan4), hosts.end());
      agent->Close();
    }));
  }
}

// An unanswered exchange ends at the gathering timeout (5 s by default), and
// closing the agent ends a pending one at once.
TEST(ServerReflexiveGatheringTest, SilentServerTimesOutAndCloseUnblocks) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  const stun::URI silent = URL("stun:" + servers.srv4 + ":" + std::to_string(kBlackHolePort));
  ASSERT_FALSE(servers.topo->RunIn("a", [&] {
    auto logs = std::make_shared<net::CapturingLoggerFactory>();
    // With host candidates left out, an empty result can only mean that the exchange yielded
    // nothing.
    auto agent = MakeAgent(servers.Net(), {.urls = {silent}, .candidate_types = {CandidateType::kServerReflexive}},
                           logs);
    ASSERT_TRUE(agent);
    testing::Gathered gathered(*agent);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent->GatherCandidates().ok());
    ASSERT_TRUE(gathered.WaitComplete());
    // A lower bound 100 ms under the five-second default. It shows that the exchange was waited
    // for and did not fail at once; an upper bound would depend on the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_TRUE(gathered.Candidates().empty());
    bool logged = false;
    for (const auto& line : logs->Lines()) {
      // Only the part before the cause is compared, so the wording of the timeout error may
      // change.
      logged |= line.text.starts_with("failed to get server reflexive address udp4 " + silent.String() + ": ");
    }
    EXPECT_TRUE(logged);
    agent->Close();
  }));

  ASSERT_FALSE(servers.topo->RunIn("a", [&] {
    auto network = servers.Net();
    // Ten minutes is far beyond the 60 seconds allowed for Close below, so the timeout can't be
    // what lets Close return.
    auto agent = MakeAgent(network, {.urls = {silent}, .candidate_types = {CandidateType::kServerReflexive},
                                     .stun_timeout = seconds(600)});
    ASSERT_TRUE(agent);
    testing::Gathered gathered(*agent);
    ASSERT_TRUE(agent->GatherCandidates().ok());
    // Waits up to 1000 × 10 ms, about ten seconds, for the exchange's socket. Closing earlier
    // would not test a pending exchange.
    for (int i = 0; i < 1000 && network->Listened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(network->Listened().empty());
    // Without the watcher Close would wait for the ten-minute exchange.
    auto closed = std::async(std::launch::async, [&] { agent->Close(); });
    EXPECT_EQ(closed.wait_for(seconds(60)), std::future_status::ready);
  }));
}

// Relay candidates over every TURN transport, with their facts.
TEST(RelayGatheringTest, EveryTransportGivesARelayCandidate) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  const std::string& srv = servers.srv4;
  struct Case {
    const char* name;
    std::string url;
    bool proxy;      // through the proxy stand-in
    bool proxy_tls;  // the stand-in makes TLS itself
    std::string protocol;
    // Compared with the ready event, while protocol is compared with the candidate. The two agree
    // in each row but come from different places.
    std::string event_transport;
    bool tls_events;
  };
  // coturn takes plain UDP and TCP on 3478 and TLS and DTLS on 5349, so scheme, port and transport
  // have to change together.
  const Case cases[] = {
      {"UDP", "turn:" + srv + ":3478?transport=udp", false, false, "udp", "udp", false},
      {"plain TCP", "turn:" + srv + ":3478?transport=tcp", false, false, "tcp", "tcp", false},
      {"TCP through the proxy dialer", "turn:" + srv + ":3478?transport=tcp", true, false, "tcp", "tcp", false},
      {"TLS through the proxy dialer", "turns:" + srv + ":5349?transport=tcp", true, true, "tls", "tls", false},
      {"DTLS", "turns:" + srv + ":5349?transport=udp", false, false, "dtls", "dtls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(servers.topo->RunIn("a", [&] {
      auto network = servers.Net();
      auto proxy = c.proxy ? std::make_shared<ProxyStandIn>(network, c.proxy_tls ? servers.pki.ca.cert_pem : "")
                           : nullptr;
      auto agent = MakeAgent(network, {.urls = {URL(c.url, "user", "pass")},
                                       .candidate_types = {CandidateType::kRelay}, .proxy = proxy,
                                       .insecure = true});
      ASSERT_TRUE(agent);
      testing::Gathered gathered(*agent);
      ASSERT_TRUE(agent->GatherCandidates().ok());
      ASSERT_TRUE(gathered.WaitComplete());
      auto relays = gathered.OfType(CandidateType::kRelay);
      ASSERT_EQ(relays.size(), 1u);
      auto* relay = dynamic_cast<CandidateRelay*>(relays[0].get());
      ASSERT_TRUE(relay);
      // coturn relays from the address it is reached on, so only the port tells the relayed
      // address from the control address. The event checks below compare Source by port for that
      // reason.
      EXPECT_EQ(relay->Address(), srv);
      EXPECT_EQ(relay->RelayProtocol(), c.protocol);
      EXPECT_EQ(relay->nativeService, URL(c.url).String());
      EXPECT_FALSE(relay->nativeControlAddress.empty());
      if (proxy) {
        EXPECT_EQ(proxy->dials.load(), 1);
      }
      // Held in a local because started and ready point into it.
      auto events = network->Events();
      const PathEvent* started = FindEvent(events, "turn_allocation_started");
      const PathEvent* ready = FindEvent(events, "turn_allocation_ready");
      ASSERT_TRUE(started && ready);
      EXPECT_EQ(ready->Transport, c.event_transport);
      EXPECT_EQ(ready->ServiceURL, relay->nativeService);
      ASSERT_TRUE(ready->Source && ready->ControlAddr);
      EXPECT_EQ(ready->Source->port, relay->Port());
      EXPECT_EQ(ready->ControlAddr->ip.String(), srv);
      EXPECT_TRUE(ready->RelayControl.has_value());
      EXPECT_EQ(FindEvent(events, "turn_tls_started") != nullptr, c.tls_events);
      for (const PathEvent& e : events) EXPECT_FALSE(e.Kind.ends_with("_failed")) << e.Kind;
      agent->Close();
    }));
  }
}

// Each failing attempt ends in its last stage followed by "_failed".
TEST(RelayGatheringTest, FailedStagesAndEvents) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  const std::string& srv = servers.srv4;
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    std::vector<std::string> kinds;  // every turn_ event, in order
    std::string log_prefix;
  };
  // The TLS row has no proxy and leaves insecure false, so the agent does the handshake itself and
  // rejects the unknown authority. The finished event is expected after a failed handshake too. An
  // empty password stops the attempt before its first event, hence the empty list.
  const Case cases[] = {
      {"bad password", "turn:" + srv + ":3478?transport=udp", "wrong",
       {"turn_allocation_started", "turn_allocation_failed"}, "failed to allocate on TURN client"},
      {"silent server", "turn:" + srv + ":" + std::to_string(kBlackHolePort) + "?transport=udp", "pass",
       {"turn_allocation_started", "turn_allocation_failed"}, "failed to allocate on TURN client"},
      {"TLS with a certificate from another authority", "turns:" + srv + ":5349?transport=tcp", "pass",
       {"turn_tls_started", "turn_tls_finished", "turn_socket_attempt_failed"}, "Failed to connect to relay: "},
      {"no password", "turn:" + srv + ":3478?transport=udp", "", {},
       "Failed to gather relay candidates: password is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(servers.topo->RunIn("a", [&] {
      auto network = servers.Net();
      auto logs = std::make_shared<net::CapturingLoggerFactory>();
      auto agent = MakeAgent(network, {.urls = {URL(c.url, "user", c.password)},
                                       .candidate_types = {CandidateType::kRelay}},
                             logs);
      ASSERT_TRUE(agent);
      testing::Gathered gathered(*agent);
      ASSERT_TRUE(agent->GatherCandidates().ok());
      ASSERT_TRUE(gathered.WaitComplete());
      EXPECT_TRUE(gathered.Candidates().empty());
      std::vector<std::string> kinds;
      // Both point into events, which is declared outside the loop below for that reason. They
      // stay null when no such event came, as in the row without a password.
      const PathEvent* failed = nullptr;
      const PathEvent* tls_finished = nullptr;
      auto events = network->Events();
      for (const PathEvent& e : events) {
        if (!e.Kind.starts_with("turn_")) continue;
        kinds.push_back(e.Kind);
        if (e.Kind.ends_with("_failed")) failed = &e;
        if (e.Kind == "turn_tls_finished") tls_finished = &e;
      }
      EXPECT_EQ(kinds, c.kinds);
      if (failed) {
        // The TLS row expects "tcp" here, not "tls": the attempt failed before TLS was
        // established. Successful attempts report "tls" in their ready event.
        EXPECT_EQ(failed->Transport, c.url.find("transport=udp") != std::string::npos ? "udp" : "tcp");
        EXPECT_TRUE(failed->Socket.has_value());
        ASSERT_TRUE(failed->ControlAddr);
        EXPECT_EQ(failed->ControlAddr->ip.String(), srv);
      }
      if (tls_finished) {
        // The finished event marks the end of the handshake, not its success; the outcome is in
        // its Error.
        EXPECT_FALSE(tls_finished->Error.ok());
      }
      bool logged = false;
      for (const auto& line : logs->Lines()) logged |= line.text.starts_with(c.log_prefix);
      EXPECT_TRUE(logged) << c.log_prefix;
      agent->Close();
    }));
  }
}

// A restart while Allocate waits ends the attempt as cancelled and closes
// the socket to the server.
TEST(RelayGatheringTest, RestartDuringAllocationCancels) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  ASSERT_FALSE(servers.topo->RunIn("a", [&] {
    auto network = servers.Net();
    // The black hole leaves Allocate without an answer, so the attempt is still pending when
    // Restart is called.
    auto agent = MakeAgent(network, {.urls = {URL("turn:" + servers.srv4 + ":" + std::to_string(kBlackHolePort) +
                                                      "?transport=udp",
                                                  "user", "pass")},
                                     .candidate_types = {CandidateType::kRelay}});
    ASSERT_TRUE(agent);
    testing::Gathered gathered(*agent);
    ASSERT_TRUE(agent->GatherCandidates().ok());
    // Restarting before this event would cancel the attempt at an earlier stage, with a different
    // event at its end.
    for (int i = 0; i < 1000 && !FindEvent(network->Events(), "turn_allocation_started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(FindEvent(network->Events(), "turn_allocation_started"));
    ASSERT_TRUE(agent->Restart("", "").ok());
    const PathEvent* cancelled = nullptr;
    // The cancelled event may come after Restart has returned, so it is polled for up to about ten
    // seconds.
    for (int i = 0; i < 1000; ++i) {
      auto events = network->Events();
      if ((cancelled = FindEvent(events, "turn_allocation_cancelled_failed"))) {
        // any_cast needs the exact type stored and throws on another one, so the event must carry
        // the socket as a PacketConn pointer. The write to the server then has to fail, which
        // shows that the socket was closed by the time the event was seen.
        auto socket = std::any_cast<std::shared_ptr<net::PacketConn>>(cancelled->Socket);
        const uint8_t byte = 0;
        EXPECT_FALSE(socket->WriteTo(std::span(&byte, 1), *cancelled->ControlAddr).has_value());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The events it pointed into went away with the loop body, so here it may only be tested for
    // null.
    EXPECT_TRUE(cancelled);
    agent->Close();
    EXPECT_TRUE(gathered.Candidates().empty());
  }));
}

// Address rewriting in one gathering run: a host replace rule and a relay
// append rule.
TEST(RelayGatheringTest, RewriteRulesInGathering) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  // Neither rule names a mode, so the outcome rests on the defaults for each candidate type: the
  // host address is replaced, and the relay address is kept with the external one added.
  AddressRewriteRule host;
  host.External = {"203.0.113.5"};
  host.AsCandidateType = CandidateType::kHost;
  AddressRewriteRule relay;
  relay.External = {"198.51.100.7"};
  relay.AsCandidateType = CandidateType::kRelay;
  ASSERT_FALSE(servers.topo->RunIn("a", [&] {
    auto network = servers.Net();
    auto agent = MakeAgent(network, {.urls = {URL("turn:" + servers.srv4 + ":3478?transport=udp", "user", "pass")},
                                     .candidate_types = {CandidateType::kHost, CandidateType::kRelay},
                                     .rules = {host, relay}});
    ASSERT_TRUE(agent);
    testing::Gathered gathered(*agent);
    ASSERT_TRUE(agent->GatherCandidates().ok());
    ASSERT_TRUE(gathered.WaitComplete());
    EXPECT_EQ(Addresses(gathered.OfType(CandidateType::kHost)), std::vector<std::string>{"203.0.113.5"});
    auto relays = gathered.OfType(CandidateType::kRelay);
    // Not sorted, since the order is part of the expectation: the allocated address first, then
    // the appended one.
    EXPECT_EQ(Addresses(relays), (std::vector<std::string>{servers.srv4, "198.51.100.7"}));
    ASSERT_EQ(relays.size(), 2u);
    // Both candidates stand for the same allocation, so rewriting changes the address but not the
    // port.
    EXPECT_EQ(relays[0]->Port(), relays[1]->Port());
    agent->Close();
  }));
}

// Two relay-only agents connect through coturn, over UDP and over TLS.
TEST(RelayGatheringTest, RelayOnlyAgentsConnect) {
  SKIP_WITHOUT_NAMESPACES();
  Servers servers(/*nat=*/false);
  ASSERT_TRUE(servers.topo);
  struct Case {
    const char* name;
    std::string url;
    bool tls;
  };
  const Case cases[] = {
      {"UDP", "turn:" + servers.srv4 + ":3478?transport=udp", false},
      {"TLS through the proxy dialer", "turns:" + servers.srv4 + ":5349?transport=tcp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(servers.topo->RunIn("a", [&] {
      std::shared_ptr<Agent> agents[2];
      // Declared after agents and so destroyed before them, as each one was built on a reference
      // to its agent.
      std::shared_ptr<testing::Gathered> gathered[2];
      for (auto& a : agents) {
        auto network = servers.Net();
        auto proxy = c.tls ? std::make_shared<ProxyStandIn>(network, servers.pki.ca.cert_pem) : nullptr;
        a = MakeAgent(network, {.urls = {URL(c.url, "user", "pass")}, .candidate_types = {CandidateType::kRelay},
                                .proxy = proxy});
        ASSERT_TRUE(a);
      }
      for (int i = 0; i < 2; ++i) {
        gathered[i] = std::make_shared<testing::Gathered>(*agents[i]);
        ASSERT_TRUE(agents[i]->GatherCandidates().ok());
      }
      for (int i = 0; i < 2; ++i) {
        // Each side must have its complete set before the exchange below, which hands over a
        // single candidate and does not repeat.
        ASSERT_TRUE(gathered[i]->WaitComplete());
        ASSERT_EQ(gathered[i]->Candidates().size(), 1u);
      }
      for (int i = 0; i < 2; ++i) {
        // 1 - i is the other agent: 0 takes the candidate of 1 and 1 that of 0. Going through the
        // marshalled text covers what real signalling would carry.
        auto remote = UnmarshalCandidate(gathered[1 - i]->Candidates()[0]->Marshal());
        ASSERT_TRUE(remote.has_value());
        ASSERT_TRUE(agents[i]->AddRemoteCandidate(*remote).ok());
      }
      // Each side connects with the other's credentials: agent 0 uses creds(1) and agent 1 uses
      // creds(0).
      auto creds = [&](int i) { return *agents[i]->GetLocalUserCredentials(); };
      // Dial and Accept each wait for the peer's checks, so they have to run at the same time; one
      // after the other, the first would wait until its 30 seconds were over.
      auto dial = std::async(std::launch::async, [&] {
        auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
        return agents[0]->Dial(ctx, creds(1).first, creds(1).second);
      });
      auto accept = std::async(std::launch::async, [&] {
        auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
        return agents[1]->Accept(ctx, creds(0).first, creds(0).second);
      });
      auto a_conn = dial.get();
      auto b_conn = accept.get();
      ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
      ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
      const std::string text = "through the relay";
      ASSERT_TRUE((*a_conn)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value());
      (*b_conn)->SetReadDeadline(net::DeadlineIn(seconds(10)));
      std::vector<uint8_t> buf(256);
      // The deadline set above turns a lost message into an error after ten seconds instead of a
      // test that hangs.
      auto n = (*b_conn)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), text);
      auto fact = agents[0]->NativePathSnapshot();
      // This is the transport between the agent and the TURN server, so it is "tls" in the second
      // case although the relayed traffic itself is UDP.
      EXPECT_EQ(fact.LocalTransport, c.tls ? "tls" : "udp");
      EXPECT_EQ(fact.Local.Type, CandidateType::kRelay);
      EXPECT_EQ(fact.LocalService, URL(c.url).String());
      for (auto& a : agents) a->Close();
    }));
  }
}

}  // namespace
}  // namespace brindlex::ice
