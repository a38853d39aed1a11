/*
 * Connects pairs of agents over loopback and checks what the resulting connection carries and
 * counts. In the usual pattern each peer first learns the other's candidate, then both are
 * started, and only then are the two futures waited for, because neither side can connect alone.
 * From there the tests write on one connection and read on the other, comparing the data with the
 * counters of the selected pair and of the connection. The remaining tests cover agents that begin
 * in the same role and the rules for starting, cancelling and closing.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/loopback_peer.h"
#include "core/ice/transport.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using testing::Peer;
using testing::ReadOne;
using testing::Start;

TEST(AgentConnectTest, TwoAgentsConnectOverLoopbackAndCarryDatagramsBothWays) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Peer a(ip), b(ip);
    a.Learn(b);
    b.Learn(a);
    std::vector<ConnectionState> a_states;
    std::promise<void> a_connected;
    // This runs on the agent's notification thread, and a promise can be set only once, so a
    // second Connected would throw here. a_states has no lock: it is read only after GracefulClose
    // has ended the deliveries.
    a.agent->OnConnectionStateChange([&](ConnectionState s) {
      a_states.push_back(s);
      if (s == ConnectionState::kConnected) a_connected.set_value();
    });
    // Both starts come before either get: waiting for the first alone would block, as its peer
    // would not be running yet.
    auto dial = Start(a, b, true);
    auto accept = Start(b, a, false);
    auto a_conn = dial.get();
    auto b_conn = accept.get();
    ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
    ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
    // The dial can finish before the handler has been told of Connected, so the notification is
    // awaited separately.
    ASSERT_EQ(a_connected.get_future().wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(a.agent->isControlling.load());
    EXPECT_FALSE(b.agent->isControlling.load());

    // Each round reads both datagrams before the next writes, so at most one is in flight per
    // direction and a mismatch points to the exact message.
    for (int i = 0; i < 100; ++i) {
      const std::string ab = "a to b " + std::to_string(i), ba = "b to a " + std::to_string(i);
      ASSERT_EQ(*(*a_conn)->Write(std::span(reinterpret_cast<const uint8_t*>(ab.data()), ab.size())), ab.size());
      ASSERT_EQ(*(*b_conn)->Write(std::span(reinterpret_cast<const uint8_t*>(ba.data()), ba.size())), ba.size());
      ASSERT_EQ(ReadOne(**b_conn), ab);
      ASSERT_EQ(ReadOne(**a_conn), ba);
    }
    EXPECT_EQ((*a_conn)->RemoteAddr(), *b.local->addr());
    auto selected = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(selected.has_value() && *selected);
    EXPECT_EQ((*selected)->Remote->Port(), b.local->Port());
    EXPECT_NE((*selected)->Remote->ID(), b.local->ID());  // a copy
    auto a_pair = a.agent->getSelectedPair();
    // Exactly the 100 writes above. Binding requests were sent on this pair too, as the
    // RequestsSent check further down shows, but they are not counted as packets.
    EXPECT_EQ(a_pair->PacketsSent(), 100u);
    // The receive task counts a packet just after handing it to the reader.
    for (int i = 0; i < 500 && a_pair->PacketsReceived() < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(a_pair->PacketsReceived(), 100u);
    EXPECT_GT(a_pair->ResponsesReceived(), 0u);
    auto pairs = a.agent->GetCandidatePairsStats();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].PacketsSent, 100u);
    EXPECT_EQ(pairs[0].State, CandidatePairState::kSucceeded);
    EXPECT_GT(pairs[0].RequestsSent, 0u);
    auto selected_stats = a.agent->GetSelectedCandidatePairStats();
    ASSERT_TRUE(selected_stats.has_value());
    EXPECT_TRUE(selected_stats->Nominated);
    EXPECT_EQ(selected_stats->RequestsSent, 0u);  // not part of the selected pair's record
    EXPECT_EQ(selected_stats->LocalCandidateID, a.local->ID());
    ASSERT_EQ(a.agent->GetLocalCandidatesStats().size(), 1u);
    ASSERT_EQ(a.agent->GetRemoteCandidatesStats().size(), 1u);
    // A STUN message is refused on the connection.
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kIndication}, stun::TransactionId{});
    auto refused = (*a_conn)->Write(m.bytes());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrWriteSTUNMessageToIceConn());
    EXPECT_TRUE(a.agent->GracefulClose().ok());  // every notification delivered
    EXPECT_EQ(a_states, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kConnected,
                                                      ConnectionState::kClosed}));
  }
}

// A batch over the selected pair: the packets arrive whole and in order and
// each is counted as its own Write counts it; a STUN-looking packet in a
// batch is refused alone.
TEST(AgentConnectTest, BatchWritesArriveInOrderAndCountPerPacket) {
  Peer a, b;
  a.Learn(b);
  b.Learn(a);
  auto dial = Start(a, b, true);
  auto accept = Start(b, a, false);
  auto a_conn = dial.get();
  auto b_conn = accept.get();
  ASSERT_TRUE(a_conn.has_value() && b_conn.has_value());
  ASSERT_TRUE(a.agent->getSelectedPair() != nullptr);
  auto a_pair = a.agent->getSelectedPair();
  const uint64_t packets_before = a_pair->PacketsSent(), bytes_before = (*a_conn)->BytesSent();

  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kIndication}, stun::TransactionId{});
  std::vector<std::string> texts;
  // Lengths run from 50 to 810 bytes in steps of 40, each filled with its own letter from 'a' to
  // 't', so swapped, merged or cut packets would show up.
  for (int i = 0; i < 20; ++i) texts.push_back(std::string(static_cast<size_t>(50 + i * 40), static_cast<char>('a' + i)));
  std::vector<std::span<const uint8_t>> packets;
  // The spans point into texts, so texts must be complete before this loop and stay unchanged
  // until the last write.
  for (const auto& t : texts) packets.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  // One result per packet, filled in by WriteBatch. The initial 0 matches no packet's length, so
  // an entry left untouched fails the size check below.
  std::vector<Result<size_t>> results(packets.size(), size_t{0});
  (*a_conn)->WriteBatch(packets, results);
  size_t bytes = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().text();
    EXPECT_EQ(*results[i], texts[i].size());
    bytes += texts[i].size();
    // Reading in index order is what proves the order of arrival.
    ASSERT_EQ(ReadOne(**b_conn), texts[i]) << i;
  }
  EXPECT_EQ(a_pair->PacketsSent() - packets_before, texts.size());
  EXPECT_EQ((*a_conn)->BytesSent() - bytes_before, bytes);

  // The refused message sits in the middle to show that it stops neither the packet before it nor
  // the one after.
  const std::vector<std::span<const uint8_t>> mixed = {packets[0], m.bytes(), packets[1]};
  std::vector<Result<size_t>> mixed_results(mixed.size(), size_t{0});
  (*a_conn)->WriteBatch(mixed, mixed_results);
  ASSERT_TRUE(mixed_results[0].has_value() && mixed_results[2].has_value());
  ASSERT_FALSE(mixed_results[1].has_value());
  EXPECT_EQ(mixed_results[1].error(), ErrWriteSTUNMessageToIceConn());
  EXPECT_EQ(ReadOne(**b_conn), texts[0]);
  EXPECT_EQ(ReadOne(**b_conn), texts[1]);
  // Counted from the same starting point as before, so 20 + 2 = 22: the refused packet adds
  // nothing.
  EXPECT_EQ(a_pair->PacketsSent() - packets_before, texts.size() + 2);
}

TEST(AgentConnectTest, TenMegabytesEchoThroughTheConnection) {
  Peer a, b;
  a.Learn(b);
  b.Learn(a);
  auto dial = Start(a, b, true);
  auto accept = Start(b, a, false);
  auto a_conn = dial.get();
  auto b_conn = accept.get();
  ASSERT_TRUE(a_conn.has_value() && b_conn.has_value());
  constexpr size_t kChunk = 1200;
  // Not a multiple of kChunk, so the loop runs 8334 times and moves 10,000,800 bytes; that is why
  // the total is compared with "at least".
  constexpr size_t kTotal = 10 * 1000 * 1000;
  std::atomic<bool> stop{false};
  // The read deadline of 200 ms lets the thread notice stop when no more data comes; a timed-out
  // read simply goes round again.
  std::thread echo([&] {
    std::vector<uint8_t> buf(2048);
    while (!stop.load()) {
      (*b_conn)->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(200)));
      auto n = (*b_conn)->Read(buf);
      if (!n) continue;
      (void)(*b_conn)->Write(std::span(buf.data(), *n));
    }
  });
  std::vector<uint8_t> out(kChunk), in(2048);
  size_t echoed = 0;
  bool intact = true;
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    // Byte i of chunk k is (k + i) & 0xff, so neighbouring chunks differ in every byte and a late
    // echo of the previous one would not pass as this one.
    for (size_t i = 0; i < kChunk; ++i) out[i] = static_cast<uint8_t>((sent / kChunk + i) & 0xff);
    ASSERT_TRUE((*a_conn)->Write(out).has_value());
    (*a_conn)->SetReadDeadline(net::DeadlineIn(seconds(10)));
    // Waiting for each echo before the next write keeps a single datagram in flight, so the socket
    // buffers cannot overflow and drop one.
    auto n = (*a_conn)->Read(in);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    // The length is compared first, so contents are only looked at when a full chunk came back.
    // The flag stays false after one mismatch.
    intact = intact && *n == kChunk && std::equal(out.begin(), out.end(), in.begin());
    echoed += *n;
  }
  stop.store(true);
  echo.join();
  EXPECT_TRUE(intact);
  EXPECT_GE(echoed, kTotal);
  // Everything sent came back, so sent, received and echoed totals must be the same number.
  EXPECT_EQ((*a_conn)->BytesSent(), echoed);
  EXPECT_EQ((*a_conn)->BytesReceived(), echoed);
}

// In ICE the tie-breakers decide which agent switches when both claim the same role. With
// different ones a single agent gives way and the two connect; with equal ones neither does.
TEST(AgentConnectTest, RoleConflicts) {
  struct Case {
    const char* name;
    bool a_controlling, b_controlling;
    bool equal_tie_breakers;
    bool connects;
  };
  const Case cases[] = {
      {"both controlling", true, true, false, true},
      {"both controlled", false, false, false, true},
      {"both controlling, equal tie-breakers", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer a, b;
    // Has to happen before either agent starts, since the checks carry the tie-breaker.
    if (c.equal_tie_breakers) b.agent->tieBreaker = a.agent->tieBreaker;
    a.Learn(b);
    b.Learn(a);
    if (c.connects) {
      auto first = Start(a, b, c.a_controlling);
      auto second = Start(b, a, c.b_controlling);
      auto a_conn = first.get();
      auto b_conn = second.get();
      ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
      ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
      // Which agent switched depends on the random tie-breakers, so the test asks only that the
      // roles now differ. Likewise, either one may be the first to detect and log the conflict.
      EXPECT_NE(a.agent->isControlling.load(), b.agent->isControlling.load());
      EXPECT_TRUE(a.Logged("Role conflict local and remote same role(") ||
                  b.Logged("Role conflict local and remote same role("));
    } else {
      auto [a_ufrag, a_pwd] = a.Credentials();
      auto [b_ufrag, b_pwd] = b.Credentials();
      // StartDial returns without waiting for a connection, which here would not come.
      ASSERT_TRUE(a.agent->StartDial(b_ufrag, b_pwd).has_value());
      ASSERT_TRUE(b.agent->StartDial(a_ufrag, a_pwd).has_value());
      // Each answers the other's checks with 487 and keeps its role.
      for (int i = 0; i < 200 && !(a.Logged("Role conflict") && b.Logged("Role conflict")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Equality counts as "greater or equal" on both sides, so each agent believes that the other
      // should give way and both stay controlling.
      EXPECT_TRUE(a.Logged("Role conflict local and remote same role(controlling), localIsGreaterOrEqual(true)"));
      EXPECT_TRUE(b.Logged("Role conflict local and remote same role(controlling), localIsGreaterOrEqual(true)"));
      EXPECT_TRUE(a.agent->isControlling.load());
      EXPECT_TRUE(b.agent->isControlling.load());
    }
  }
}

TEST(AgentConnectTest, StartRules) {
  Peer a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Refused calls do not count as a start: StartAccept still succeeds after these two.
  EXPECT_EQ(a.agent->StartDial("", "pwd").error().text(), "remote ufrag is empty");
  EXPECT_EQ(a.agent->StartDial("ufrag", "").error().text(), "remote pwd is empty");
  // The 8-character password is accepted because it belongs to the remote; the 16-character
  // minimum applies to local credentials.
  ASSERT_TRUE(a.agent->StartAccept("ufrag", "password").has_value());
  EXPECT_EQ(a.agent->StartDial("ufrag", "password").error().text(), "attempted to start agent twice");
  // The refused second start asked for the controlling role, and must not have changed the one set
  // by StartAccept.
  EXPECT_FALSE(a.agent->isControlling.load());
  // The context is already cancelled when AwaitConnect is called, so it returns at once. The error
  // text tells a caller's cancellation apart from a closed agent, which the last line checks with
  // a context that is not cancelled.
  cancel(Error());
  EXPECT_EQ(a.agent->AwaitConnect(ctx).text(), "connecting canceled by caller");
  a.agent->Close();
  EXPECT_EQ(a.agent->AwaitConnect(Context::Background()).text(), "the agent is closed");
}

}  // namespace
}  // namespace brindlex::ice
