/*
 * Tests what closing an agent promises: which state comes last, who may call which kind of close,
 * and whether pending handlers are waited for. State changes are made by calling
 * updateConnectionState inside run, so no peer is needed; the notifications then reach the handler
 * on another thread, where promises or a condition variable hand the results back. Close may
 * return while handlers are still pending, whereas GracefulClose returns after they have finished.
 * The last test covers construction instead, namely how the agent picks up hooks from its network.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

struct StateLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> states;
  void Add(ConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  // Looks at the newest state alone, so it suits a state that nothing follows, such as Closed; one
  // that is quickly replaced could be missed.
  bool WaitFor(ConnectionState s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return !states.empty() && states.back() == s; });
  }
};

TEST(AgentCloseTest, CloseTwiceEndsInClosedOnceAndLast) {
  auto net = std::make_shared<testing::HookedNet>();
  auto agent = NewAgentWithOptions({WithNet(net)});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  auto a = *agent;
  StateLog log;
  a->OnConnectionStateChange([&](ConnectionState s) { log.Add(s); });
  // Some traffic through the loop first: a pass through Checking.
  ASSERT_TRUE(a->run(Context::Background(), [&] { a->updateConnectionState(ConnectionState::kChecking); }).ok());
  a->Close();
  a->Close();
  ASSERT_TRUE(log.WaitFor(ConnectionState::kClosed));
  // After closing, run turns new work away with this error.
  EXPECT_EQ(a->run(Context::Background(), [] {}).text(), "the agent is closed");
  // Leaves time for a stray second Closed notification to arrive, which the exact comparison below
  // would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.states, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kClosed}));
  auto kinds = net->Kinds();
  // The network's hooks must agree with the handler: the second Close adds no event, and nothing
  // is reported after Closed.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ice_Closed"), 1);
  EXPECT_EQ(kinds.back(), "ice_Closed");
}

TEST(AgentCloseTest, GracefulCloseFromOwnHandlerIsRefusedCloseIsNot) {
  auto agent = NewAgentWithOptions({});
  ASSERT_TRUE(agent.has_value());
  auto a = *agent;
  std::promise<Error> graceful;
  std::promise<void> closed_from_handler;
  // The handler is held by the agent, so it captures a raw pointer; a shared_ptr would make the
  // agent own itself. GracefulClose waits for handlers, so from inside one it would wait for
  // itself, which is why it returns an error here while Close goes through.
  a->OnConnectionStateChange([&, raw = a.get()](ConnectionState s) {
    if (s == ConnectionState::kChecking) {
      graceful.set_value(raw->GracefulClose());
      raw->Close();
      closed_from_handler.set_value();
    }
  });
  ASSERT_TRUE(a->run(Context::Background(), [&] { a->updateConnectionState(ConnectionState::kChecking); }).ok());
  auto g = graceful.get_future();
  // Bounded waits turn a deadlock inside the handler into a test failure instead of a hang.
  ASSERT_EQ(g.wait_for(seconds(10)), std::future_status::ready);
  Error err = g.get();
  EXPECT_EQ(err.text(), "GracefulClose cannot be called from one of the agent's own handlers");
  ASSERT_EQ(closed_from_handler.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a->closing());
  // From outside the handlers GracefulClose is fine.
  EXPECT_TRUE(a->GracefulClose().ok());
}

TEST(AgentCloseTest, HandlersMayRunAfterCloseReturnsAndTheAgentIsGone) {
  auto agent = NewAgentWithOptions({});
  ASSERT_TRUE(agent.has_value());
  std::shared_ptr<Agent> a = *agent;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<ConnectionState> seen;
  // Holds back the first notification until release is set. Only locals of the test are touched,
  // not the agent, since the agent is gone by the time this continues.
  a->OnConnectionStateChange([&](ConnectionState s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, seconds(10), [&] { return release; });
    seen.push_back(s);
    cv.notify_all();
  });
  ASSERT_TRUE(a->run(Context::Background(), [&] { a->updateConnectionState(ConnectionState::kChecking); }).ok());
  a->Close();  // does not wait for the blocked handler
  // The result holds a second reference to the agent, so both it and a have to be dropped.
  agent = {};
  a.reset();  // the agent is destroyed while its handler still runs
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    // Waiting gives up mu, which the handler needs in order to wake and record its state. Two
    // entries are expected: Checking, which was blocked, and Closed, which was queued behind it.
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return seen.size() == 2; }));
  }
  EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kClosed}));
}

TEST(AgentCloseTest, GracefulCloseWaitsForQueuedNotifications) {
  auto agent = NewAgentWithOptions({});
  ASSERT_TRUE(agent.has_value());
  auto a = *agent;
  std::atomic<int> delivered{0};
  a->OnConnectionStateChange([&](ConnectionState) {
    // The delay makes the eleven deliveries take at least 55 ms, so a GracefulClose that did not
    // wait would find the count short.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delivered.fetch_add(1);
  });
  ASSERT_TRUE(a->run(Context::Background(), [&] {
    // Alternating between two states makes each of the ten calls a real change.
    for (int i = 0; i < 5; ++i) {
      a->updateConnectionState(ConnectionState::kChecking);
      a->updateConnectionState(ConnectionState::kConnected);
    }
  }).ok());
  EXPECT_TRUE(a->GracefulClose().ok());
  EXPECT_EQ(delivered.load(), 11);  // ten changes and Closed, all before GracefulClose returned
}

TEST(AgentCloseTest, HooksFoundOnTheNetworkAndTheFirstFact) {
  auto net = std::make_shared<testing::HookedNet>();
  auto agent = NewAgentWithOptions({WithNet(net)});
  ASSERT_TRUE(agent.has_value());
  auto a = *agent;
  EXPECT_EQ(a->pathObserverOrNone(), net.get());
  EXPECT_TRUE(a->nativePathEnabled);
  // The agent registers itself with the network as the source of path facts, so the fact can be
  // read back through the network.
  ASSERT_EQ(net->Source().get(), a.get());
  // The first restart published a fact without a pair.
  NativePathSnapshot fact = net->Source()->NativePathSnapshot();
  EXPECT_EQ(fact.Revision, 1u);
  EXPECT_EQ(fact.Generation, 1u);
  EXPECT_FALSE(fact.Certain);
  a->Close();

  // Without a network that offers hooks there is no observer, and the native path stays off.
  auto plain = NewAgentWithOptions({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->pathObserverOrNone(), nullptr);
  EXPECT_FALSE((*plain)->nativePathEnabled);
}

}  // namespace
}  // namespace brindlex::ice
