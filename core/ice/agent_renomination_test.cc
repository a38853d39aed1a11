/*
 * Tests renomination by the controlling agent, the scoring behind the automatic choice of a pair,
 * and option changes on a running agent. One test connects two loopback peers, asks one side for
 * another pair and waits until both have moved. The scoring test needs no traffic: it builds pairs
 * by hand and calls the agent's rules on them directly. Calls that touch a running agent's state
 * go through its loop.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/ice/testing/loopback_peer.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using testing::Peer;
using testing::Start;

// Makes the request on the agent's loop. An error from run comes first, since out is then not a
// real answer.
Error Renominate(Peer& p, const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) {
  Error out;
  Error err = p.agent->run(Context::Background(), [&] { out = p.agent->RenominateCandidate(local, remote); });
  return err ? err : out;
}

// Gives 1, 2, 3 and so on. The count sits behind a shared pointer, so copies of the function
// continue one sequence, while each call to Counter starts a new one.
std::function<uint32_t()> Counter() {
  auto next = std::make_shared<std::atomic<uint32_t>>(0);
  return [next] { return next->fetch_add(1) + 1; };
}

TEST(RenominationTest, RefusalsTable) {
  Peer controlled_side("127.0.0.1", {WithRenomination(Counter())});
  Peer plain;
  // Never started and never introduced to the others; it just lends a remote candidate that no
  // checklist holds.
  Peer unknown_remote;
  // Accepting makes this agent the controlled one, while the dialling agents below are controlling
  // and so get past the role check.
  ASSERT_TRUE(controlled_side.agent->StartAccept("ufrag", "password").has_value());
  ASSERT_TRUE(plain.agent->StartDial("ufrag", "password").has_value());
  Peer enabled("127.0.0.1", {WithRenomination(Counter())});
  ASSERT_TRUE(enabled.agent->StartDial("ufrag", "password").has_value());
  struct Case {
    const char* name;
    Peer* peer;
    const char* error;
  };
  const Case cases[] = {
      {"controlled", &controlled_side, "only controlling agent can renominate"},
      {"not enabled", &plain, "renomination is not enabled"},
      {"no such pair", &enabled, "candidate pair not found"},
  };
  // Each case passes the checks before its own: plain is controlling but has no renomination, and
  // enabled has both and fails only on the pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Renominate(*c.peer, c.peer->local, unknown_remote.local).text(), c.error);
  }
  // The option is applied to an agent that is already built, and that is the error reported, not
  // the null generator.
  EXPECT_EQ(WithRenomination(nullptr)(*plain.agent).text(), "option can only be set during agent construction");
}

TEST(RenominationTest, ControllingAgentMovesBothSidesToAnotherPair) {
  // a has two local candidates; after connecting on one, a renominates the
  // other and both agents switch to it.
  Peer a("127.0.0.1", {WithRenomination(Counter())}), b("127.0.0.1", {WithRenomination(Counter())});
  // Same address as the first local candidate, so the port is what tells the two apart.
  a.AddLocal("127.0.0.1");
  a.Learn(b);
  b.Learn(a);
  auto dial = Start(a, b, true);
  auto accept = Start(b, a, false);
  ASSERT_TRUE(dial.get().has_value());
  ASSERT_TRUE(accept.get().has_value());
  auto first = a.agent->getSelectedPair();
  ASSERT_TRUE(first);
  // Either local candidate may have won the first nomination, so the target is whichever one is
  // not in use.
  std::shared_ptr<Candidate> other_local = first->Local->Equal(*a.locals[0]) ? a.locals[1] : a.locals[0];
  ASSERT_TRUE(Renominate(a, other_local, first->Remote).ok());
  // Both selected pairs move to other_local's port (bounded wait).
  bool a_moved = false, b_moved = false;
  // Up to 2000 rounds of 5 ms, or ten seconds. Both flags are computed anew each round, so the
  // loop ends early only when both sides have moved at the same time.
  for (int i = 0; i < 2000 && !(a_moved && b_moved); ++i) {
    auto a_pair = a.agent->getSelectedPair();
    auto b_pair = b.agent->getSelectedPair();
    a_moved = a_pair && a_pair->Local->Equal(*other_local);
    // From b's side a's local candidate is the remote one, so the port is compared here.
    b_moved = b_pair && b_pair->Remote->Port() == other_local->Port();
    if (!(a_moved && b_moved)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(a_moved);
  EXPECT_TRUE(b_moved);
  EXPECT_TRUE(a.Logged("Renomination success response received for pair"));
}

TEST(RenominationTest, QualityAndSwitchRules) {
  Peer a;
  int next_port = 2000;
  // Builds a pair without any network traffic. With rtt_ms at 0 no round trip is recorded, and no
  // response either, since UpdateRoundTripTime is what also gives the pair the fresh response
  // counted in the 110 below.
  auto make = [&](CandidateType local_type, CandidateType remote_type, int64_t rtt_ms, bool succeeded) {
    auto local = UnmarshalCandidate(local_type == CandidateType::kRelay
                                        ? "1 1 udp 10 192.0.2.1 1000 typ relay raddr 192.0.2.9 rport 9"
                                        : "1 1 udp 10 192.0.2.1 1000 typ host");
    // Each pair its own remote port, so no two pairs are equal.
    const std::string port = std::to_string(next_port++);
    auto remote = UnmarshalCandidate(remote_type == CandidateType::kRelay
                                         ? "2 1 udp 10 192.0.2.2 " + port + " typ relay raddr 192.0.2.8 rport 8"
                                         : "2 1 udp 10 192.0.2.2 " + port + " typ host");
    auto pair = std::make_shared<CandidatePair>(1, *local, *remote, true);
    if (rtt_ms > 0) pair->UpdateRoundTripTime(std::chrono::milliseconds(rtt_ms));
    if (succeeded) pair->state = CandidatePairState::kSucceeded;
    return pair;
  };
  const auto kHost = CandidateType::kHost, kRelay = CandidateType::kRelay;
  // host/host, 10 ms, fresh response: 100 - 10 + 20.
  EXPECT_DOUBLE_EQ(a.agent->evaluateCandidatePairQuality(make(kHost, kHost, 10, true).get()), 110);
  // relay/host without a round trip: 55 - 30.
  EXPECT_DOUBLE_EQ(a.agent->evaluateCandidatePairQuality(make(kRelay, kHost, 0, true).get()), 25);
  EXPECT_EQ(a.agent->evaluateCandidatePairQuality(make(kHost, kHost, 10, false).get()), 0);
  EXPECT_EQ(a.agent->evaluateCandidatePairQuality(nullptr), 0);

  struct Case {
    const char* name;
    std::shared_ptr<CandidatePair> current, candidate;
    bool renominate;
  };
  auto same = make(kHost, kHost, 10, true);
  // The case of exactly 10 ms gets past the round trip rule and is settled by score: 30 ms gives
  // about 105.2 and 20 ms about 107.0, well short of 105.2 * 1.15, which is about 121. In the
  // first case the direct pair wins despite its slower round trip.
  const Case cases[] = {
      {"relay to direct", make(kRelay, kHost, 5, true), make(kHost, kHost, 50, true), true},
      {"rtt better by more than 10 ms", make(kHost, kHost, 40, true), make(kHost, kHost, 20, true), true},
      {"rtt better by 10 ms only", make(kHost, kHost, 30, true), make(kHost, kHost, 20, true), false},
      {"candidate not succeeded", make(kRelay, kHost, 5, true), make(kHost, kHost, 5, false), false},
      {"same pair", same, same, false},
      {"no current", nullptr, make(kHost, kHost, 5, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.agent->shouldRenominate(c.current.get(), c.candidate.get()), c.renominate);
  }
}

TEST(UpdateOptionsTest, UrlsChangeAfterConstructionOtherOptionsAreRefused) {
  Peer a;
  auto url = stun::ParseURI("stun:192.0.2.1:3478");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(a.agent->UpdateOptions({WithUrls({*url})}).ok());
  // The order matters: the first option empties the list, the second is refused, and the third
  // would put the URL back if it were still applied.
  EXPECT_EQ(a.agent->UpdateOptions({WithUrls({}), WithMaxBindingRequests(3), WithUrls({*url})}).text(),
            "option can only be set during agent construction");
  // Starts at a value the test does not expect, so a read that never happened cannot pass for an
  // empty list.
  size_t urls = 9;
  ASSERT_TRUE(a.agent->run(Context::Background(), [&] { urls = a.agent->urls.size(); }).ok());
  EXPECT_EQ(urls, 0u);  // the first option applied, the ones after the failure not
  a.agent->Close();
  // WithUrls is allowed at this point, so the error comes from the closed loop and not from the
  // option.
  EXPECT_EQ(a.agent->UpdateOptions({WithUrls({})}).text(), "the agent is closed");
}

}  // namespace
}  // namespace brindlex::ice
