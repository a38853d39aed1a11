/*
 * Checks the pair's priority formula, equality, counters and text form on candidates parsed from
 * their text lines, so no socket or agent is involved. The counter test builds up one pair step by
 * step and then reads it back through the statistics snapshot, so its later expectations depend on
 * the earlier updates.
 */
#include "core/ice/candidate_pair.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/ice/agent_stats.h"

namespace brindlex::ice {
namespace {

std::shared_ptr<Candidate> Parse(const std::string& line) {
  auto parsed = UnmarshalCandidate(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  return *parsed;
}

// The fourth field of the line is the priority. The address is the same for each call, so pairs
// built from these differ only in priority and role.
std::shared_ptr<Candidate> WithPriority(uint32_t priority) {
  return Parse("1 1 udp " + std::to_string(priority) + " 192.0.2.7 5000 typ host");
}

TEST(CandidatePairTest, Priority) {
  constexpr uint64_t kMul = 4294967295ull;
  struct Case {
    const char* name;
    uint32_t local, remote;
    bool controlling;
    uint64_t want;
  };
  // Each expected value is spelled out as minimum * kMul + 2 * maximum + tie-break. The first four
  // rows show that the tie-break follows the controlling side's candidate rather than the local
  // one: 2000 against 1000 earns the 1 only when the 2000 belongs to the controlling side.
  const Case cases[] = {
      {"L > R, controlling", 2000, 1000, true, 1000 * kMul + 2 * 2000 + 1},
      {"L > R, controlled", 2000, 1000, false, 1000 * kMul + 2 * 2000 + 0},
      {"L < R, controlling", 1000, 2000, true, 1000 * kMul + 2 * 2000 + 0},
      {"L < R, controlled", 1000, 2000, false, 1000 * kMul + 2 * 2000 + 1},
      {"equal G and D", 1500, 1500, true, 1500 * kMul + 2 * 1500},
      {"largest priorities stay in 64 bits", 4294967295u, 4294967295u, true, kMul * kMul + 2 * kMul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidatePair pair(1, WithPriority(c.local), WithPriority(c.remote), c.controlling);
    EXPECT_EQ(pair.priority(), c.want);
  }
  CandidatePair overridden(2, WithPriority(2000), WithPriority(1000), true);
  overridden.priorityOverride = 42;
  // Setting the value alone changes nothing; the separate flag switches the override on, which
  // leaves 0 usable as an override.
  EXPECT_EQ(overridden.priority(), 1000 * kMul + 2 * 2000 + 1);
  overridden.hasPriorityOverride = true;
  EXPECT_EQ(overridden.priority(), 42u);
}

TEST(CandidatePairTest, Equality) {
  auto local = Parse("1 1 tcp 7 192.0.2.7 9 typ host tcptype active");
  auto remote = Parse("1 1 tcp 7 192.0.2.8 9 typ host tcptype passive");
  auto remote_so = Parse("1 1 tcp 7 192.0.2.8 9 typ host tcptype so");
  CandidatePair pair(1, local, remote, true);
  // Rebuilt from marshalled text with another id and role, so equality has to come from the
  // candidates' contents and not from shared pointers.
  CandidatePair same(2, Parse(local->Marshal()), Parse(remote->Marshal()), false);
  // Differs from the first pair only in the remote tcptype, which is enough to make the pairs
  // unequal.
  CandidatePair other(3, local, remote_so, true);
  EXPECT_TRUE(pair.equal(&pair));
  EXPECT_TRUE(pair.equal(&same));
  EXPECT_FALSE(pair.equal(&other));
  EXPECT_FALSE(pair.equal(nullptr));
}

TEST(CandidatePairTest, CountersAndStats) {
  CandidatePair pair(7, WithPriority(2), WithPriority(1), true);
  // Counts of 0 and below must leave the counters and the timestamps alone.
  pair.UpdatePacketSent(0);
  pair.UpdatePacketReceived(-5);
  EXPECT_EQ(pair.PacketsSent(), 0u);
  EXPECT_EQ(pair.PacketsReceived(), 0u);
  EXPECT_EQ(pair.LastPacketSentAt(), Instant{});
  EXPECT_EQ(pair.LastPacketReceivedAt(), Instant{});

  pair.UpdatePacketSent(100);
  pair.UpdatePacketSent(20);
  pair.UpdatePacketReceived(7);
  EXPECT_EQ(pair.PacketsSent(), 2u);
  EXPECT_EQ(pair.BytesSent(), 120u);
  EXPECT_EQ(pair.BytesReceived(), 7u);
  EXPECT_NE(pair.LastPacketReceivedAt(), Instant{});

  pair.UpdateRequestSent();
  const Instant first = pair.FirstRequestSentAt();
  // Lets the clock move on, so that the last instant can be strictly later than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 3; ++i) pair.UpdateRequestSent();
  EXPECT_EQ(pair.FirstRequestSentAt(), first);
  EXPECT_GT(pair.LastRequestSentAt(), first);
  // One request before the pause and three after it.
  EXPECT_EQ(pair.RequestsSent(), 4u);

  pair.UpdateRoundTripTime(std::chrono::milliseconds(1500));
  pair.UpdateRoundTripTime(std::chrono::milliseconds(500));
  pair.UpdateRequestReceived();
  pair.UpdateResponseSent();
  EXPECT_EQ(pair.ResponsesReceived(), 2u);
  EXPECT_EQ(pair.FirstReponseReceivedAt(), pair.FirstResponseReceivedAt());

  pair.state = CandidatePairState::kSucceeded;
  pair.nominated = true;
  const Instant now = std::chrono::system_clock::now();
  CandidatePairStats stats = MakeCandidatePairStats(pair, now);
  EXPECT_EQ(stats.Timestamp, now);
  EXPECT_EQ(stats.LocalCandidateID, pair.Local->ID());
  EXPECT_EQ(stats.State, CandidatePairState::kSucceeded);
  EXPECT_TRUE(stats.Nominated);
  // The snapshot reports seconds: 1500 ms + 500 ms gives 2.0, and the latest sample alone gives
  // 0.5.
  EXPECT_DOUBLE_EQ(stats.TotalRoundTripTime, 2.0);
  EXPECT_DOUBLE_EQ(stats.CurrentRoundTripTime, 0.5);
  EXPECT_EQ(stats.RequestsSent, 4u);
  EXPECT_EQ(stats.RequestsReceived, 1u);
  EXPECT_EQ(stats.ResponsesSent, 1u);
  EXPECT_EQ(stats.FirstRequestTimestamp, first);
  // Nothing above sets a consent expiry, so it stays at the zero instant.
  EXPECT_EQ(stats.ConsentExpiredTimestamp, Instant{});

  CandidateRelayConfig relay;
  relay.Network = "udp";
  relay.Address = "203.0.113.5";
  relay.Port = 9;
  relay.RelayProtocol = "dtls";
  CandidateStats cs = MakeCandidateStats(**NewCandidateRelay(relay), now);
  EXPECT_EQ(cs.RelayProtocol, "dtls");
  EXPECT_EQ(cs.IP, "203.0.113.5");
  EXPECT_EQ(cs.CandidateType, CandidateType::kRelay);
}

TEST(CandidatePairTest, TextForm) {
  CandidatePair pair(1, WithPriority(2), Parse("1 1 udp 1 192.0.2.8 6000 typ srflx raddr 10.0.0.1 rport 9"), true);
  // The leading number is 1 * 4294967295 + 2 * 2 + 1 = 4294967300, from local priority 2, remote
  // priority 1 and the controlling role.
  EXPECT_EQ(pair.String(),
            "prio 4294967300 (local, prio 2) udp4 host 192.0.2.7:5000 (resolved: 192.0.2.7:5000) <-> "
            "udp4 srflx 192.0.2.8:6000 related 10.0.0.1:9 (resolved: 192.0.2.8:6000) (remote, prio 1), "
            "state: waiting, nominated: false, nominateOnBindingSuccess: false");
  // The enum starts at 1, so 0 matches no case and reaches the default text.
  EXPECT_EQ(String(static_cast<CandidatePairState>(0)), "Unknown candidate pair state");
}

}  // namespace
}  // namespace brindlex::ice
