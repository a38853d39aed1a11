/*
 * Tests how an agent gives up on a peer, over loopback sockets, and which addresses the
 * location-tracking filter withholds. A Side bundles one agent with its hooked network, one host
 * candidate and a log of state changes; the agent's handler fills the log while the test thread
 * waits on it. Timeouts are cut to fractions of a second so that failure comes quickly, while the
 * waits allow about ten seconds. The agent's checklist is read inside run, in step with the
 * agent's own work.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/gather.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"

namespace brindlex::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The handler and the test run on different threads, so mu guards seen. The full history is kept
// because the tests compare the whole order, not just the final state.
struct States {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> seen;
  void Add(ConnectionState s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  }
  // Searches the whole history, so a state that was entered and left again before the caller
  // looked still counts. False after ten seconds without it.
  bool WaitFor(ConnectionState s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
  }
};

struct Side {
  std::shared_ptr<testing::HookedNet> net = std::make_shared<testing::HookedNet>();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Candidate> local;
  States states;
  explicit Side(std::vector<AgentOption> options) {
    options.push_back(WithNet(net));
    agent = *NewAgentWithOptions(options);
    agent->OnConnectionStateChange([this](ConnectionState s) { states.Add(s); });
    // Port 0 lets the system pick a free port; the candidate below must carry the port actually
    // bound, or the remote would be told of an address this socket does not serve.
    auto sock = net->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    CandidateHostConfig config;
    config.Network = "udp";
    config.Address = "127.0.0.1";
    config.Port = (*sock)->LocalAddr().port;
    config.Component = 1;
    local = *NewCandidateHost(config);
    EXPECT_TRUE(agent->addCandidate(Context::Background(), local, *sock).ok());
  }
  // Must finish before the members go: states is declared last and so destroyed first, and a late
  // notification would write into it through the captured this.
  ~Side() { (void)agent->GracefulClose(); }
};

// With no remote candidate there is nothing to connect to. Disconnected is expected to be missing
// from the history, as it is a state for a connection that once worked.
TEST(AgentChecksTest, CheckingFailsAfterBothTimeouts) {
  Side a({WithDisconnectedTimeout(milliseconds(100)), WithFailedTimeout(milliseconds(100))});
  ASSERT_TRUE(a.agent->StartDial("ufrag", "password0123456789").has_value());
  ASSERT_TRUE(a.states.WaitFor(ConnectionState::kFailed));
  std::lock_guard lock(a.states.mu);
  EXPECT_EQ(a.states.seen, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kFailed}));
}

TEST(AgentChecksTest, SilentPeerGoesDisconnectedThenFailed) {
  Side a({WithDisconnectedTimeout(milliseconds(300)), WithFailedTimeout(milliseconds(300)),
          WithKeepaliveInterval(milliseconds(50))});
  auto b = std::make_unique<Side>(std::vector<AgentOption>{});
  ASSERT_TRUE(a.agent->AddRemoteCandidate(*UnmarshalCandidate(b->local->Marshal())).ok());
  ASSERT_TRUE(b->agent->AddRemoteCandidate(*UnmarshalCandidate(a.local->Marshal())).ok());
  auto [a_ufrag, a_pwd] = *a.agent->GetLocalUserCredentials();
  auto [b_ufrag, b_pwd] = *b->agent->GetLocalUserCredentials();
  // Accept needs its own thread because Dial blocks this one until the connection is up, which
  // takes both agents.
  auto accept = std::async(std::launch::async, [&] { return b->agent->Accept(Context::Background(), a_ufrag, a_pwd); });
  ASSERT_TRUE(a.agent->Dial(Context::Background(), b_ufrag, b_pwd).has_value());
  ASSERT_TRUE(accept.get().has_value());
  b.reset();  // the peer goes silent
  ASSERT_TRUE(a.states.WaitFor(ConnectionState::kFailed));
  std::lock_guard lock(a.states.mu);
  EXPECT_EQ(a.states.seen, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kConnected,
                                                          ConnectionState::kDisconnected, ConnectionState::kFailed}));
}

// The limit is exceeded by one before the pair fails: limit 2 gives 3 requests sent, and limit 0
// still gives 1.
TEST(AgentChecksTest, PairFailsOnThePassAfterItsRequestLimit) {
  for (uint16_t limit : {0, 2}) {
    SCOPED_TRACE(limit);
    Side a({WithMaxBindingRequests(limit)});
    // A remote that never answers.
    auto hole = *a.net->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    auto remote = UnmarshalCandidate("1 1 udp 2130706431 127.0.0.1 " + std::to_string(hole->LocalAddr().port) +
                                     " typ host");
    ASSERT_TRUE(a.agent->AddRemoteCandidate(*remote).ok());
    ASSERT_TRUE(a.agent->StartDial("ufrag", "password0123456789").has_value());
    bool failed = false;
    // Polls for up to 1000 * 10 ms, about ten seconds, and stops at the first matching event.
    for (int i = 0; i < 1000 && !failed; ++i) {
      for (const PathEvent& e : a.net->Events()) failed = failed || e.Kind == "pair_check_limit";
      if (!failed) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(failed);
    std::shared_ptr<CandidatePair> pair;
    // The checklist belongs to the agent's loop, so the pair is fetched there; run returns after
    // the closure has filled it in.
    ASSERT_TRUE(a.agent->run(Context::Background(), [&] { pair = a.agent->checklist.at(0); }).ok());
    EXPECT_EQ(pair->state, CandidatePairState::kFailed);
    EXPECT_EQ(pair->RequestsSent(), limit + 1u);
  }
}

TEST(LocationTrackingTest, OneRepresentationForIPv4) {
  struct Case {
    const char* ip;
    bool tracked;
  };
  const Case cases[] = {
      // IPv4 is judged as 4 bytes, where it is never withheld, whichever form
      // a resolver gave.
      {"169.254.3.4", false},    {"::ffff:169.254.3.4", false}, {"224.0.0.251", false}, {"::ffff:224.0.0.251", false},
      {"192.168.1.2", false},    {"::ffff:192.168.1.2", false}, {"fe80::1", true},    {"ff02::fb", true},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    net::IPAddr ip = *net::IPAddr::Parse(c.ip);
    EXPECT_EQ(shouldFilterLocationTracked(ip.bytes()), c.tracked);
    EXPECT_EQ(shouldFilterLocationTrackedIP(ip), c.tracked);
  }
  // The IP form: IPv4 is never withheld, IPv6 link-local is.
  EXPECT_FALSE(shouldFilterLocationTrackedIP(*net::IPAddr::Parse("169.254.3.4")));
  EXPECT_TRUE(shouldFilterLocationTrackedIP(*net::IPAddr::Parse("fe80::1")));
}

}  // namespace
}  // namespace brindlex::ice
