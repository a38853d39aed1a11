// Agents in network namespaces of their own: host candidates across a routed
// veth path, and ".local" candidates resolved on a shared link.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/testing/loopback_peer.h"
#include "core/ice/transport.h"
#include "tests/netns/netns.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using testing::HookedNet;
using testing::ReadOne;
namespace netns = brindlex::testing::netns;

// One agent living in one namespace; everything that opens sockets or starts
// its threads runs there.
struct NsAgent {
  // Not owned: the fixture holds the topology, and the agents are locals of the test body, so they
  // are gone before it is.
  const netns::Topology* topo = nullptr;
  std::string role;
  std::shared_ptr<HookedNet> net;
  std::shared_ptr<Agent> agent;
  std::vector<std::string> lines;  // gathered local candidates, as signalled

  // A fatal assertion inside fn ends fn alone; the test that called the helper carries on, which
  // is why the tests check lines and connections again themselves.
  void In(const std::function<void()>& fn) const { ASSERT_TRUE(topo->RunIn(role, fn).ok()); }

  // Builds the agent and gathers its host candidates to the end.
  void Make(std::vector<AgentOption> options) {
    In([&] {
      // Created inside the namespace, along with the agent, so that the sockets it opens belong to
      // this role.
      net = std::make_shared<HookedNet>();
      options.push_back(WithNet(net));
      auto made = NewAgentWithOptions(options);
      ASSERT_TRUE(made.has_value()) << made.error().text();
      agent = *made;
      // The promise and the mutex are shared with the handler because the handler stays on the
      // agent after Make returns, even when the wait below times out.
      auto done = std::make_shared<std::promise<void>>();
      auto mu = std::make_shared<std::mutex>();
      // The handler keeps this, so an NsAgent must stay at its address once made. A null candidate
      // marks the end of gathering and releases the wait; lines is complete from then on.
      agent->OnCandidate([this, done, mu](const std::shared_ptr<Candidate>& c) {
        std::lock_guard lock(*mu);
        if (c) {
          lines.push_back(c->Marshal());
        } else {
          done->set_value();
        }
      });
      // Gathering starts after the handler is set, or early candidates could be missed.
      ASSERT_TRUE(agent->GatherCandidates().ok());
      ASSERT_EQ(done->get_future().wait_for(seconds(30)), std::future_status::ready);
    });
  }

  // Success here means that the intake took the candidate, not that it is in the tables: admission
  // and name resolution run later on workers. Tests that depend on the outcome wait for an event.
  void Learn(const std::vector<std::string>& remote_lines) {
    In([&] {
      for (const std::string& line : remote_lines) {
        auto c = UnmarshalCandidate(line);
        ASSERT_TRUE(c.has_value()) << line;
        ASSERT_TRUE(agent->AddRemoteCandidate(*c).ok());
      }
    });
  }

  // Reads the other side's credentials on the calling thread, then connects on a thread of its
  // own, since dialling and accepting need each other to make progress. The thread uses this, so
  // the future must finish before the agent goes.
  std::future<Result<std::shared_ptr<Conn>>> Start(const NsAgent& other, bool controlling) {
    auto credentials = *other.agent->GetLocalUserCredentials();
    return std::async(std::launch::async, [this, credentials, controlling] {
      // Stays in place if the namespace switch fails and the lambda does not run, so the caller
      // gets an error and not an unset result.
      Result<std::shared_ptr<Conn>> out = Fail(NewError("not run"));
      In([&] {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
        out = controlling ? agent->Dial(ctx, credentials.first, credentials.second)
                          : agent->Accept(ctx, credentials.first, credentials.second);
        cancel(Error());
      });
      return out;
    });
  }

  // Polls for at least 10 seconds, 2000 rounds of 5 ms. Each round rescans the whole list, so an
  // event recorded before the call counts too.
  bool SawEvent(std::string_view kind) const {
    for (int i = 0; i < 2000; ++i) {
      for (const PathEvent& e : net->Events()) {
        if (e.Kind == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ~NsAgent() {
    if (agent) (void)agent->GracefulClose();
  }
};

// Both sides write before either reads, so the two directions overlap. The prefix and the index in
// the text tell a swapped direction, a loss or a reordering apart from the expected datagram.
void ExchangeDatagrams(Conn& a, Conn& b, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string ab = "a to b " + std::to_string(i), ba = "b to a " + std::to_string(i);
    ASSERT_EQ(*a.Write(std::span(reinterpret_cast<const uint8_t*>(ab.data()), ab.size())), ab.size());
    ASSERT_EQ(*b.Write(std::span(reinterpret_cast<const uint8_t*>(ba.data()), ba.size())), ba.size());
    ASSERT_EQ(ReadOne(b), ab);
    ASSERT_EQ(ReadOne(a), ba);
  }
}

class AgentNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so topo is not used while null.
    if (!netns::Available()) GTEST_SKIP() << "network namespaces need root";
    auto made = netns::Topology::Create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    topo = std::move(*made);
  }
  // Returned as a temporary and built directly in the caller's variable. The agent starts null,
  // which the destructor allows for if Make fails early.
  NsAgent At(std::string role) { return NsAgent{topo.get(), std::move(role), nullptr, nullptr, {}}; }
  std::unique_ptr<netns::Topology> topo;
};

TEST_F(AgentNetnsTest, AgentsInTwoNamespacesConnectOverHostCandidatesPerFamily) {
  for (NetworkType type : {NetworkType::kUDP4, NetworkType::kUDP6}) {
    SCOPED_TRACE(String(type));
    NsAgent a = At("a"), b = At("b");
    a.Make({WithNetworkTypes({type})});
    b.Make({WithNetworkTypes({type})});
    ASSERT_FALSE(a.lines.empty());
    ASSERT_FALSE(b.lines.empty());
    // Exchanged after both sides have gathered to the end, so each learns the other's full list.
    a.Learn(b.lines);
    b.Learn(a.lines);
    // Both futures are started before either get, because waiting on the first alone would leave
    // it without a partner until its 30 second limit.
    auto dial = a.Start(b, true);
    auto accept = b.Start(a, false);
    auto a_conn = dial.get();
    auto b_conn = accept.get();
    ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
    ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
    const net::Addr remote = (*a_conn)->RemoteAddr();
    // Shows that the selected pair leads to b's own address in the family under test.
    EXPECT_EQ(remote.ip, type == NetworkType::kUDP4 ? topo->IPv4("b") : topo->IPv6("b"));
    ExchangeDatagrams(**a_conn, **b_conn, 100);
  }
}

TEST_F(AgentNetnsTest, MulticastDNSNamesAreAnsweredAndResolvedOnTheLink) {
  // "srv" shares a's link, so multicast reaches it.
  NsAgent a = At("a"), srv = At("srv");
  a.Make({WithNetworkTypes({NetworkType::kUDP4}), WithMulticastDNSMode(MulticastDNSMode::kQueryAndGather),
          WithMulticastDNSHostName("brindlex-peer.local")});
  // The short gather timeout also bounds each name query, so the unanswered name at the end fails
  // after about 2 seconds, well inside the wait of SawEvent.
  srv.Make({WithNetworkTypes({NetworkType::kUDP4}), WithSTUNGatherTimeout(std::chrono::seconds(2))});
  ASSERT_FALSE(a.lines.empty());
  // The spaces on both sides make the name match the whole address field; a line showing a plain
  // IP fails.
  for (const std::string& line : a.lines) EXPECT_NE(line.find(" brindlex-peer.local "), std::string::npos) << line;
  EXPECT_EQ(a.agent->mDNSMode, MulticastDNSMode::kQueryAndGather);
  // No mode was given to srv, so this checks the default: it resolves names but signals its own
  // candidates by address.
  EXPECT_EQ(srv.agent->mDNSMode, MulticastDNSMode::kQueryOnly);

  srv.Learn(a.lines);
  a.Learn(srv.lines);
  // Resolution runs on a worker after Learn returns, so the test waits for it before dialling.
  ASSERT_TRUE(srv.SawEvent("remote_mdns_resolved"));
  for (const PathEvent& e : srv.net->Events()) {
    if (e.Kind != "remote_mdns_resolved") continue;
    // Source carries the address that the query returned, which must be a's.
    ASSERT_TRUE(e.Source.has_value());
    EXPECT_EQ(e.Source->ip, topo->IPv4("a"));
  }
  auto dial = srv.Start(a, true);
  auto accept = a.Start(srv, false);
  auto srv_conn = dial.get();
  auto a_conn = accept.get();
  ASSERT_TRUE(srv_conn.has_value()) << srv_conn.error().text();
  ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
  EXPECT_EQ((*srv_conn)->RemoteAddr().ip, topo->IPv4("a"));
  ExchangeDatagrams(**srv_conn, **a_conn, 10);

  // A name nobody answers fails after the gather timeout.
  srv.Learn({"9 1 udp 2130706431 nobody-here.local 5000 typ host"});
  // Learn itself succeeded for this name: a failed query reaches the observer as an event and is
  // not returned to the caller.
  EXPECT_TRUE(srv.SawEvent("remote_mdns_failed"));
}

}  // namespace
}  // namespace brindlex::ice
