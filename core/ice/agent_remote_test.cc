/*
 * Checks how an agent takes in remote candidates: which ones it adds, ignores or refuses, and how
 * a signalled candidate replaces a peer-reflexive one. Admission finishes on the agent's loop
 * after AddRemoteCandidate has returned, so the tests read the outcome from the events HookedNet
 * records and look at the agent's tables from inside run. The fixture tests use a single agent
 * that gathers nothing. The gathering tests build two peers, wait for both to finish gathering,
 * pass candidates across in marshalled form, then run Accept on a second thread while Dial runs on
 * the test's own.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

// Parses afresh on each call, so two calls with the same line give equal candidates in separate
// objects. The tests need that, because WaitEvent tells candidates apart by pointer.
std::shared_ptr<Candidate> Remote(std::string_view line) {
  auto c = UnmarshalCandidate(line);
  EXPECT_TRUE(c.has_value()) << line;
  return *c;
}

// Waits (bounded) until the network saw an event of this kind for c.
bool WaitEvent(const testing::HookedNet& net, std::string_view kind, const Candidate* c = nullptr, int count = 1) {
  // At most 1000 rounds of 5 ms, so about five seconds. Each round counts from zero over the whole
  // event list, so count is a total that includes events from before the call.
  for (int i = 0; i < 1000; ++i) {
    int seen = 0;
    for (const PathEvent& e : net.Events()) {
      if (e.Kind == kind && (!c || e.Remote.get() == c)) ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class AgentRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewAgentWithOptions({WithNet(net)});
    ASSERT_TRUE(made.has_value());
    agent = *made;
  }
  void TearDown() override { agent->Close(); }
  // Shared with the agent through WithNet; the fixture keeps its own handle so that the tests can
  // read the events.
  std::shared_ptr<testing::HookedNet> net = std::make_shared<testing::HookedNet>();
  std::shared_ptr<Agent> agent;
};

TEST_F(AgentRemoteTest, IntakeTable) {
  // Duplicate: added, then reported as a duplicate.
  auto host = Remote("1 1 udp 2130706431 192.0.2.7 5000 typ host");
  auto again = Remote("1 1 udp 2130706431 192.0.2.7 5000 typ host");
  ASSERT_TRUE(agent->AddRemoteCandidate(host).ok());
  ASSERT_TRUE(agent->AddRemoteCandidate(again).ok());
  EXPECT_TRUE(WaitEvent(*net, "remote_added", host.get()));
  EXPECT_TRUE(WaitEvent(*net, "remote_duplicate", again.get()));

  // Active TCP and .local names with mDNS off never enter.
  auto active = Remote("2 1 tcp 1000 192.0.2.8 9 typ host tcptype active");
  // An ignored candidate still returns ok here. The decision is visible only as an event.
  ASSERT_TRUE(agent->AddRemoteCandidate(active).ok());
  EXPECT_TRUE(WaitEvent(*net, "remote_ignored_tcp_active", active.get()));

  // Stale generation: handed in, then a restart before admission.
  std::promise<void> handed_in, on_loop;
  // This task occupies the loop, so the admission of stale has to queue behind it. It needs its
  // own thread because run returns only when the task has ended, and the task waits for the test.
  // Raising the counter by hand, instead of calling Restart, changes the generation and leaves the
  // remote table as it was.
  auto blocker = std::async(std::launch::async, [&] {
    return agent->run(Context::Background(), [&] {
      on_loop.set_value();
      handed_in.get_future().wait();
      agent->restartGeneration.fetch_add(1);
    });
  });
  auto stale = Remote("3 1 udp 2130706431 192.0.2.9 5000 typ host");
  on_loop.get_future().wait();  // the blocking step holds the loop
  // Must come before handed_in is set. If the counter went up first, stale would be handed in
  // under the new generation and would no longer be out of date.
  ASSERT_TRUE(agent->AddRemoteCandidate(stale).ok());
  handed_in.set_value();
  ASSERT_TRUE(blocker.get().ok());
  EXPECT_TRUE(WaitEvent(*net, "remote_ignored_generation", stale.get()));
  size_t remotes = 0;
  ASSERT_TRUE(agent->run(Context::Background(), [&] { remotes = agent->remoteCandidates[NetworkType::kUDP4].size(); }).ok());
  // Just host remains: again was a duplicate, stale belonged to an older generation, and a TCP
  // candidate would not be listed under kUDP4.
  EXPECT_EQ(remotes, 1u);
}

TEST_F(AgentRemoteTest, RemoteCandidatesAreCappedPerGeneration) {
  // With the limit at 256 the ports run from 1000 to 1255, so no candidate is a duplicate of
  // another and 9999 below is new as well.
  for (size_t i = 0; i < kMaxRemoteCandidatesPerGeneration; ++i) {
    ASSERT_TRUE(agent->AddRemoteCandidate(Remote("1 1 udp 100 198.51.100.1 " + std::to_string(1000 + i) + " typ host")).ok());
  }
  // Going over the limit is reported by the call itself, unlike the ignored candidates, which
  // return ok.
  Error refused = agent->AddRemoteCandidate(Remote("1 1 udp 100 198.51.100.1 9999 typ host"));
  EXPECT_EQ(refused.text(), "remote candidate refused: more than 256 in one ICE generation");
  // Waits until all of them are admitted before the restart; any still queued would then belong to
  // an old generation.
  EXPECT_TRUE(WaitEvent(*net, "remote_added", nullptr, static_cast<int>(kMaxRemoteCandidatesPerGeneration)));
  // A new generation starts a new count.
  ASSERT_TRUE(agent->Restart("", "").ok());
  EXPECT_TRUE(agent->AddRemoteCandidate(Remote("1 1 udp 100 198.51.100.1 9999 typ host")).ok());
}

// An agent that gathers host candidates on the loopback interface only, together with what its
// callback collects. The tests read gathered without the lock once done is ready, which relies on
// the null candidate coming after the last real one.
struct GatheringPeer {
  std::shared_ptr<testing::HookedNet> net = std::make_shared<testing::HookedNet>();
  std::shared_ptr<Agent> agent;
  std::mutex mu;
  std::vector<std::shared_ptr<Candidate>> gathered;  // guarded by mu
  // Set by the null candidate that ends gathering. A promise can be set once and hands out one
  // future, so each peer can gather and be waited for a single time.
  std::promise<void> done;

  GatheringPeer() {
    AgentConfig config;
    config.Net = net;
    config.IncludeLoopback = true;
    config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
    config.CandidateTypes = {CandidateType::kHost};
    config.NetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP6};
    auto made = newAgentFromConfig(&config, {});
    EXPECT_TRUE(made.has_value());
    agent = *made;
    // The callback keeps a plain pointer to this peer, so the peer must not be copied or moved,
    // and the destructor closes the agent before the members go away.
    agent->OnCandidate([this](const std::shared_ptr<Candidate>& c) {
      if (!c) {
        done.set_value();
        return;
      }
      std::lock_guard lock(mu);
      gathered.push_back(c);
    });
  }
  ~GatheringPeer() { (void)agent->GracefulClose(); }
};

TEST(AgentGatherTest, GatheredLoopbackCandidatesConnectTwoAgents) {
  GatheringPeer a, b;
  EXPECT_EQ(a.agent->GatherCandidates().text(), "");
  // The first call returns while gathering is still under way, so a second one straight after it
  // is refused.
  EXPECT_EQ(a.agent->GatherCandidates().text(), "attempting to gather candidates during gathering state");
  ASSERT_TRUE(b.agent->GatherCandidates().ok());
  ASSERT_EQ(a.done.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.done.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_FALSE(a.gathered.empty());
  for (const auto& c : a.gathered) {
    EXPECT_EQ(c->Type(), CandidateType::kHost);
    EXPECT_TRUE(c->addr()->ip.IsLoopback()) << c->String();
    ASSERT_TRUE(c->GetExtension("ufrag").has_value());
    EXPECT_EQ(c->GetExtension("ufrag")->Value, a.agent->GetLocalUserCredentials()->first);
  }
  // Marshalling and parsing again does what signalling would do: each agent gets its own candidate
  // objects and shares none with the other.
  for (const auto& c : a.gathered) ASSERT_TRUE(b.agent->AddRemoteCandidate(Remote(c->Marshal())).ok());
  for (const auto& c : b.gathered) ASSERT_TRUE(a.agent->AddRemoteCandidate(Remote(c->Marshal())).ok());
  auto [a_ufrag, a_pwd] = *a.agent->GetLocalUserCredentials();
  auto [b_ufrag, b_pwd] = *b.agent->GetLocalUserCredentials();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  // Accept and Dial each block until the connection is up, so they must run at the same time. Both
  // share the one 20 second limit.
  auto accept = std::async(std::launch::async, [&, ctx = ctx] { return b.agent->Accept(ctx, a_ufrag, a_pwd); });
  auto a_conn = a.agent->Dial(ctx, b_ufrag, b_pwd);
  auto b_conn = accept.get();
  ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
  ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
  const std::string hello = "hello over gathered candidates";
  ASSERT_TRUE((*a_conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).has_value());
  std::vector<uint8_t> buf(256);
  (*b_conn)->SetReadDeadline(net::DeadlineIn(seconds(10)));
  // The deadline set just above turns a lost datagram into a failed read instead of a test that
  // hangs.
  auto n = (*b_conn)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), hello);
  cancel(Error());
}

TEST(AgentGatherTest, PeerReflexiveRemoteIsReplacedBySignalledHostKeepingThePair) {
  // b never hears of a's candidate before the checks: it learns a as
  // peer-reflexive, then the signalled host candidate takes its place.
  GatheringPeer a, b;
  ASSERT_TRUE(a.agent->GatherCandidates().ok());
  ASSERT_TRUE(b.agent->GatherCandidates().ok());
  ASSERT_EQ(a.done.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.done.get_future().wait_for(seconds(10)), std::future_status::ready);
  std::shared_ptr<Candidate> a_local = a.gathered.front();
  // Only this direction is signalled, so a can start checks towards b, and b first meets a's
  // address in an incoming check.
  for (const auto& c : b.gathered) ASSERT_TRUE(a.agent->AddRemoteCandidate(Remote(c->Marshal())).ok());
  auto [a_ufrag, a_pwd] = *a.agent->GetLocalUserCredentials();
  auto [b_ufrag, b_pwd] = *b.agent->GetLocalUserCredentials();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  auto accept = std::async(std::launch::async, [&, ctx = ctx] { return b.agent->Accept(ctx, a_ufrag, a_pwd); });
  auto a_conn = a.agent->Dial(ctx, b_ufrag, b_pwd);
  ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
  ASSERT_TRUE(accept.get().has_value());
  // b's selected pair has a peer-reflexive remote (a's address).
  std::shared_ptr<CandidatePair> before;
  // The assignment in the condition polls and keeps the pair in one step, for at most 500 rounds
  // of 5 ms, or 2.5 seconds.
  for (int i = 0; i < 500 && !(before = b.agent->getSelectedPair()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(before);
  ASSERT_EQ(before->Remote->Type(), CandidateType::kPeerReflexive);
  // Taken before the swap to show later that the pair was carried over: a pair built anew would
  // not keep its ID and request count.
  const uint64_t id = before->ID();
  const uint64_t priority = before->priority();
  const uint64_t requests = before->RequestsReceived();

  // Loopback may yield an IPv4 and an IPv6 candidate. The one signalled must be the one b already
  // sees as its remote, so it is picked by the network type of the selected pair.
  auto signalled = Remote(before->Local->NetworkType() == a_local->NetworkType()
                              ? a_local->Marshal()
                              : a.gathered.back()->Marshal());
  ASSERT_TRUE(b.agent->AddRemoteCandidate(signalled).ok());
  ASSERT_TRUE(WaitEvent(*b.net, "pair_remote_replaced"));
  // The event comes before the replacement is selected, within one task of
  // the agent's loop: the next task sees the selection.
  std::shared_ptr<CandidatePair> after;
  ASSERT_TRUE(b.agent->run(Context::Background(), [&] { after = b.agent->getSelectedPair(); }).ok());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID(), id);
  // Compares pointers: the pair must hold the very object that was handed in.
  EXPECT_EQ(after->Remote, signalled);
  EXPECT_EQ(after->priority(), priority);
  // Not an exact match, because further checks may arrive between the two readings.
  EXPECT_GE(after->RequestsReceived(), requests);
  bool prflx_left = false;
  // The pair's state and the agent's tables belong to the agent's loop.
  ASSERT_TRUE(b.agent->run(Context::Background(), [&] {
    EXPECT_EQ(after->state, CandidatePairState::kSucceeded);
    for (const auto& [type, list] : b.agent->remoteCandidates) {
      for (const auto& c : list) prflx_left = prflx_left || c->Type() == CandidateType::kPeerReflexive;
    }
    // The index by ID must lead to the new pair object, not to the one it replaced.
    EXPECT_EQ(b.agent->pairsByID.at(id), after);
  }).ok());
  EXPECT_FALSE(prflx_left);
  cancel(Error());
}

}  // namespace
}  // namespace brindlex::ice
