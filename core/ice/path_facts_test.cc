// Native path facts driven by scripted pair selection, and the path events of
// a two-agent connect.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

// The result is dereferenced without a check, so the address must be one NewCandidateHost accepts.
// Port 0 marks a candidate whose real port is still to come from its socket.
std::shared_ptr<Candidate> FactsHost(const std::string& ip, int port) {
  CandidateHostConfig config;
  config.Network = "udp";
  config.Address = ip;
  config.Port = port;
  config.Component = 1;
  return *NewCandidateHost(config);
}

// One agent on a hooked network with three local candidates, two remote ones and three ready
// pairs. No connectivity check is needed: the test selects pairs and reports inbound packets by
// calling the agent directly.
struct Script {
  std::shared_ptr<testing::HookedNet> net = std::make_shared<testing::HookedNet>();
  std::shared_ptr<Agent> agent;
  std::map<std::string, std::shared_ptr<Candidate>> c;
  std::map<std::string, std::shared_ptr<CandidatePair>> pairs;

  Script() {
    agent = *NewAgentWithOptions({WithNet(net)});
    // The socket is opened before the candidate is added because the agent takes both together. A
    // failed ASSERT leaves only this lambda, not the constructor.
    auto add_local = [&](const std::string& name, std::shared_ptr<Candidate> cand, const char* network,
                         const net::IPAddr& ip) {
      auto sock = net->ListenUDP(network, net::Addr::UDP(ip, 0));
      ASSERT_TRUE(sock.has_value());
      // Listening on port 0 lets the system choose, so a host candidate is rebuilt with the port
      // its socket got. The relay candidate has port 40000 and keeps it, whatever port its own
      // socket has.
      if (cand->Port() == 0) cand = FactsHost(ip.String(), (*sock)->LocalAddr().port);
      ASSERT_TRUE(agent->addCandidate(Context::Background(), cand, *sock).ok());
      c[name] = cand;
    };
    const auto v4 = net::IPAddr::V4(127, 0, 0, 1);
    const auto v6 = *net::IPAddr::Parse("::1");
    add_local("host4", FactsHost("127.0.0.1", 0), "udp4", v4);
    add_local("host6", FactsHost("::1", 0), "udp6", v6);
    CandidateRelayConfig relay;
    relay.Network = "udp";
    relay.Address = "127.0.0.1";
    relay.Port = 40000;
    relay.Component = 1;
    relay.RelatedAddress = "0.0.0.0";
    relay.RelatedPort = 50000;
    relay.RelayProtocol = "tls";
    auto made = *NewCandidateRelay(relay);
    made->nativeService = "turns:turn.test:5349?transport=tcp";
    made->nativeControlAddress = "192.0.2.10:50000";
    made->nativeControlInterface = 7;
    add_local("relay", made, "udp4", v4);
    c["remote4"] = FactsHost("127.0.0.1", 9);
    c["remote6"] = FactsHost("::1", 9);
    // Pairs belong to the agent's loop state, so they are added there. Run returns after the
    // closure has finished, which makes the references it captures and the filled map usable
    // afterwards.
    Run([&] {
      agent->addRemoteCandidate(c["remote4"]);
      agent->addRemoteCandidate(c["remote6"]);
      for (auto [name, local, remote] : {std::tuple{"host4-remote4", "host4", "remote4"},
                                         std::tuple{"host4-remote6", "host4", "remote6"},
                                         std::tuple{"relay-remote4", "relay", "remote4"}}) {
        pairs[name] = agent->addPair(c[local], c[remote]);
      }
    });
  }
  ~Script() { agent->Close(); }
  void Run(const std::function<void()>& op) { ASSERT_TRUE(agent->run(Context::Background(), op).ok()); }
};

// Each step of a script and the fact it leaves.
TEST(NativePathFactTest, RevisionAndCertaintyFollowSelectionIngressAndRestart) {
  Script s;
  // The network holds the very agent built on it, which shows that the agent found the hook and
  // handed itself over as the source of path facts.
  ASSERT_EQ(s.net->Source().get(), s.agent.get());
  NativePathSnapshot initial = s.agent->NativePathSnapshot();
  EXPECT_EQ(initial.Revision, 1u);  // the construction's restart
  EXPECT_EQ(initial.Generation, 1u);
  EXPECT_FALSE(initial.Certain);

  // The stranger shares port 9 with the expected remote and differs only in its IP, so a
  // comparison of ports alone would miss it.
  const net::Addr remote4 = *s.c["remote4"]->addr(), stranger = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 2), 9);
  struct Step {
    const char* name;
    std::function<void()> act;
    uint64_t revision_delta;
    int family;
    bool certain;
    std::string transport;
  };
  // The pair name is copied into the returned closure because the parameter is gone once select
  // returns. Selection itself runs on the task loop.
  auto select = [&](const char* pair) { return [&s, pair] { s.Run([&] { s.agent->setSelectedPair(s.pairs[pair]); }); }; };
  auto inbound = [&](const char* base, net::Addr from) {
    return [&s, base, from] { s.agent->observeInbound(*s.c[base], from); };
  };
  // The order matters, since each step starts from the state the previous one left. The deltas add
  // up to 7, so a revision of 1 at the start ends at 8. Packets that repeat what is already known
  // add 0, and a packet on the wrong local socket removes certainty even when its sender is the
  // expected remote.
  const Step steps[] = {
      {"restart with nothing selected", [&] { ASSERT_TRUE(s.agent->Restart("", "").ok()); }, 1, 0, false, ""},
      {"a UDP4 host pair", select("host4-remote4"), 1, 4, true, "direct"},
      {"the same pair again", select("host4-remote4"), 0, 4, true, "direct"},
      {"a packet from another address", inbound("host4", stranger), 1, 4, false, "direct"},
      {"another one", inbound("host4", stranger), 0, 4, false, "direct"},
      {"a packet over the selected pair", inbound("host4", remote4), 1, 4, true, "direct"},
      {"further packets over it", inbound("host4", remote4), 0, 4, true, "direct"},
      {"a packet on another local socket", inbound("host6", remote4), 1, 4, false, "direct"},
      {"a mixed-family pair", select("host4-remote6"), 1, 0, false, "direct"},
      {"a relay pair", select("relay-remote4"), 1, 4, true, "tls"},
  };
  // Read after construction, so the steps are checked by their difference and not by an absolute
  // number.
  uint64_t revision = s.agent->NativePathSnapshot().Revision;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    NativePathSnapshot fact = s.agent->NativePathSnapshot();
    EXPECT_EQ(fact.Revision, revision + step.revision_delta);
    EXPECT_EQ(fact.Family, step.family);
    EXPECT_EQ(fact.Certain, step.certain);
    EXPECT_EQ(fact.LocalTransport, step.transport);
    revision = fact.Revision;
  }

  NativePathSnapshot relay = s.agent->NativePathSnapshot();
  // Generation counts restarts: one from construction and one from the first step. Selecting pairs
  // and receiving packets moves only the revision.
  EXPECT_EQ(relay.Generation, 2u);
  EXPECT_EQ(relay.LocalSocketAddress, "192.0.2.10:50000");
  EXPECT_EQ(relay.LocalInterface, 7);
  EXPECT_EQ(relay.LocalService, "turns:turn.test:5349?transport=tcp");
  EXPECT_EQ(relay.Local.Type, CandidateType::kRelay);
  EXPECT_EQ(relay.Remote.Port, 9);

  // Going back from the relay to a host pair shows that no relay fact lingers: the service text
  // must be empty again and the socket address must be the host's own.
  s.Run([&] { s.agent->setSelectedPair(s.pairs["host4-remote4"]); });
  NativePathSnapshot host = s.agent->NativePathSnapshot();
  EXPECT_EQ(host.LocalSocketAddress, "127.0.0.1:" + std::to_string(s.c["host4"]->Port()));
  EXPECT_EQ(host.LocalService, "");
  EXPECT_EQ(host.Local.ID, s.c["host4"]->ID());

  // A restart with a pair selected: the reset moves the fact, then the
  // cleared selection moves it again; the ingress observation is gone.
  s.agent->observeInbound(*s.c["host4"], stranger);
  // Taken after the stranger's packet, so the difference checked below comes from the restart
  // alone.
  revision = s.agent->NativePathSnapshot().Revision;
  ASSERT_TRUE(s.agent->Restart("", "").ok());
  NativePathSnapshot after = s.agent->NativePathSnapshot();
  EXPECT_EQ(after.Revision, revision + 2);
  EXPECT_EQ(after.Generation, 3u);
  EXPECT_EQ(after.Family, 0);
  EXPECT_FALSE(after.Certain);
}

// Events of the controlling agent of a loopback connect, each kind at its
// first occurrence, in order; the path observer is the agent's network.
TEST(PathEventTest, TwoAgentConnectSequence) {
  // Members are initialised in declaration order, so net must stay above agent, which is built on
  // it. Each peer has a network of its own, which keeps the two event lists apart.
  struct Peer {
    std::shared_ptr<testing::HookedNet> net = std::make_shared<testing::HookedNet>();
    std::shared_ptr<Agent> agent = *NewAgentWithOptions({WithNet(net)});
    std::shared_ptr<Candidate> local;
    Peer() {
      auto sock = net->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
      local = FactsHost("127.0.0.1", (*sock)->LocalAddr().port);
      EXPECT_TRUE(agent->addCandidate(Context::Background(), local, *sock).ok());
    }
  } a, b;
  // Passing the candidates as text gives each agent its own remote object, as signalling would,
  // instead of sharing one object between two agents.
  ASSERT_TRUE(a.agent->AddRemoteCandidate(*UnmarshalCandidate(b.local->Marshal())).ok());
  ASSERT_TRUE(b.agent->AddRemoteCandidate(*UnmarshalCandidate(a.local->Marshal())).ok());
  // Admission runs on a task of its own: start once both pairs exist.
  for (Peer* p : {&a, &b}) {
    auto has_pair = [p] {
      auto kinds = p->net->Kinds();
      return std::find(kinds.begin(), kinds.end(), "pair_added") != kinds.end();
    };
    // Polls up to 1000 times with 10 ms between tries, about 10 seconds, and the assertion then
    // reports a pair that never came.
    for (int i = 0; i < 1000 && !has_pair(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_pair());
  }
  auto [a_ufrag, a_pwd] = *a.agent->GetLocalUserCredentials();
  auto [b_ufrag, b_pwd] = *b.agent->GetLocalUserCredentials();
  // Accept and Dial each block until connected, so one of them needs its own thread. The 20 second
  // contexts bound both; if Dial fails, the future's destructor still waits for Accept to return.
  auto accept = std::async(std::launch::async, [&] {
    auto ctx = Context::WithTimeout(Context::Background(), seconds(20)).first;
    return b.agent->Accept(ctx, a_ufrag, a_pwd);
  });
  auto ctx = Context::WithTimeout(Context::Background(), seconds(20)).first;
  ASSERT_TRUE(a.agent->Dial(ctx, b_ufrag, b_pwd).has_value());
  ASSERT_TRUE(accept.get().has_value());
  // Both agents are closed before the events are read, because the last two expected kinds,
  // pair_unselected and ice_Closed, come from closing.
  ASSERT_TRUE(a.agent->GracefulClose().ok());
  ASSERT_TRUE(b.agent->GracefulClose().ok());

  // Kinds whose order a connect fixes: each follows from the one before.
  const std::vector<std::string> golden = {
      "local_added", "remote_added", "pair_added", "ice_Checking", "pair_scheduled", "request_prepared",
      "binding_written", "response_received", "response_matched", "pair_selected", "ice_Connected",
      "pair_unselected", "ice_Closed"};
  // Keeps each kind once, where it first appears. Kinds outside the expected list are skipped, so
  // extra events do not break the order check.
  std::vector<std::string> firsts;
  const auto events = a.net->Events();
  for (const PathEvent& e : events) {
    if (std::find(golden.begin(), golden.end(), e.Kind) == golden.end()) continue;
    // Answers to the peer's checks may be written before the first request.
    if (e.Kind == "binding_written" && e.BindingClass != stun::Class::kRequest) continue;
    if (std::find(firsts.begin(), firsts.end(), e.Kind) == firsts.end()) firsts.push_back(e.Kind);
  }
  EXPECT_EQ(firsts, golden);
  for (const PathEvent& e : events) {
    SCOPED_TRACE(e.Kind);
    // Which fields are filled depends on the kind: state changes name no pair, pair events name
    // both candidates and the ID, and among pair events only pair_selected carries a socket.
    if (e.Kind.starts_with("ice_")) {
      EXPECT_FALSE(e.Local || e.Remote || e.PairID);
    } else if (e.Kind.starts_with("pair_")) {
      EXPECT_TRUE(e.Local && e.Remote && e.PairID);
      EXPECT_EQ(e.Socket.has_value(), e.Kind == "pair_selected");
    } else if (e.Kind == "binding_written") {
      EXPECT_TRUE(e.Local && e.Remote && e.BindingClass);
    } else if (e.Kind == "remote_added") {
      EXPECT_TRUE(e.Remote && !e.Local);
    } else if (e.Kind == "local_added") {
      EXPECT_TRUE(e.Local && e.Socket.has_value());
    }
  }
  // The initial state is not announced as an event; the first state change reported is
  // ice_Checking.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const PathEvent& e) { return e.Kind == "ice_New"; }), 0);
}

}  // namespace
}  // namespace brindlex::ice
