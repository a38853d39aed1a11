/*
 * Drives one agent and its host candidate over loopback UDP sockets and checks traffic in both
 * directions. Datagrams from the raw peers reach the candidate's receive task: STUN messages come
 * out through stunTap on the agent's loop and land in tapped, while other data from accepted
 * sources comes out through agent->buf. Reception is held back until a test calls startedFn, so
 * tests that expect input call it first. The write tests use candidate pairs and a socket stub
 * that fails on demand, then read counters, log lines and the events kept by hooked. Candidate
 * lists and the selected pair are changed through agent->run.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/net/errors.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

// Port 0 lets the system pick a free port; callers then read the real one back with LocalAddr().
net::Addr RuntimeLoopback(uint16_t port) { return net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), port); }

// Describes an address without opening a socket. A candidate gets its socket when start() is
// called, so ports such as 2 and 9 serve here without being bound.
std::shared_ptr<Candidate> HostAt(uint16_t port) {
  CandidateHostConfig config;
  config.Network = "udp";
  config.Address = "127.0.0.1";
  config.Port = port;
  config.Component = 1;
  auto c = NewCandidateHost(config);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Copies the text without a terminating NUL, so "lost" is 4 bytes, as the discard counters expect.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The tag is the first byte of the transaction ID. It comes back as transaction_id()[0] in stunTap
// and as byte 8 of the raw packet, which lets a test tell its requests apart.
stun::Message BindingRequest(uint8_t tag, bool use_candidate = false) {
  stun::TransactionId id{};
  id[0] = tag;
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, id);
  if (use_candidate) m.Add(stun::kAttrUseCandidate, std::string_view());
  return m;
}

// One agent, one started local host candidate on a loopback UDP socket, and
// two raw peers: A (a known remote candidate) and B (unknown).
class CandidateRuntimeTest : public ::testing::Test {
 protected:
  // The order matters: the tap is in place before the candidate starts, and each socket is bound
  // before a candidate is built from its port. Passing startedCtx to start() is what keeps the
  // receive task from delivering until startedFn is called.
  void SetUp() override {
    logs = std::make_shared<net::CapturingLoggerFactory>();
    auto made = NewAgentWithOptions({WithNet(hooked), WithLoggerFactory(logs)});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    agent = *made;
    agent->stunTap = [this](const stun::Message& m, const std::shared_ptr<Candidate>& local, const net::Addr& from) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(agent->loop->OnLoop());
      // The parameter hides the fixture's member of the same name, hence this->local.
      EXPECT_EQ(local, this->local);
      tapped.push_back({m.transaction_id()[0], from.port});
      cv.notify_all();
    };
    auto sock = hooked->ListenUDP("udp4", RuntimeLoopback(0));
    ASSERT_TRUE(sock.has_value());
    local_conn = *sock;
    local = HostAt(local_conn->LocalAddr().port);
    for (auto* peer : {&peer_a, &peer_b}) {
      auto p = hooked->ListenUDP("udp4", RuntimeLoopback(0));
      ASSERT_TRUE(p.has_value());
      *peer = *p;
    }
    remote_a = HostAt(peer_a->LocalAddr().port);
    local->start(agent.get(), local_conn, agent->startedCtx);
    ASSERT_TRUE(agent->run(Context::Background(), [&] {
      agent->localCandidates[NetworkType::kUDP4].push_back(local);
      agent->remoteCandidates[NetworkType::kUDP4].push_back(remote_a);
    }).ok());
  }
  void TearDown() override {
    // The agent is null when SetUp stopped early, since gtest still runs TearDown then. Closing
    // happens while mu, cv and tapped exist, because stunTap captures this and uses them.
    if (agent) agent->Close();
  }

  // ASSERT_TRUE leaves just this helper: after a failed write the test is marked as failed, but
  // the caller carries on.
  void Send(const std::shared_ptr<net::UDPConn>& from, std::span<const uint8_t> data) {
    ASSERT_TRUE(from->WriteTo(data, local_conn->LocalAddr()).has_value());
  }
  // Counts everything tapped since the test began, not new arrivals. It locks mu, so the caller
  // must not hold it; false means ten seconds passed.
  bool WaitTapped(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return tapped.size() >= n; });
  }
  // Returns a read error as text, so a timeout shows up in the failed string comparison. The
  // deadline is set afresh on each call.
  std::string ReadData() {
    agent->buf.SetReadDeadline(net::DeadlineIn(seconds(10)));
    std::vector<uint8_t> out(2048);
    auto n = agent->buf.Read(out);
    if (!n) return "error: " + n.error().text();
    return std::string(out.begin(), out.begin() + static_cast<long>(*n));
  }
  // Counts lines equal to the whole text; a line that merely contains it does not count.
  size_t LinesWith(std::string_view text) {
    size_t n = 0;
    for (const auto& line : logs->Lines()) n += line.text == text ? 1 : 0;
    return n;
  }

  std::shared_ptr<testing::HookedNet> hooked = std::make_shared<testing::HookedNet>();
  std::shared_ptr<net::CapturingLoggerFactory> logs;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<net::UDPConn> local_conn, peer_a, peer_b;
  std::shared_ptr<Candidate> local, remote_a;
  std::mutex mu;
  std::condition_variable cv;
  // Transaction tag and sender port, in the order of arrival.
  std::vector<std::pair<uint8_t, uint16_t>> tapped;  // guarded by mu
};

TEST_F(CandidateRuntimeTest, StunGoesToTheLoopInArrivalOrderOnlyAfterTheStart) {
  Send(peer_a, BindingRequest(0).bytes());
  {
    // The inner scope releases mu before WaitTapped locks it again further down.
    std::unique_lock lock(mu);
    // False means the 50 ms ran out with nothing tapped. Request 0 is not lost: it must turn up
    // first once the agent has started.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !tapped.empty(); }));
  }
  agent->startedFn(Error());
  for (uint8_t i = 1; i < 20; ++i) {
    Send(peer_a, BindingRequest(i).bytes());
    // True for i = 4, 8, 12 and 16, which gives B the tags 104, 108, 112 and 116.
    if (i % 4 == 0) Send(peer_b, BindingRequest(static_cast<uint8_t>(100 + i)).bytes());
  }
  // One early request, 19 from the loop for A and 4 for B make 24.
  ASSERT_TRUE(WaitTapped(24));
  std::lock_guard lock(mu);
  std::vector<uint8_t> from_a, from_b;
  // Order is checked per sender; how the two streams interleave is left open. The conditional
  // yields the vector itself, so push_back fills the right one.
  for (auto [tag, port] : tapped) (port == peer_a->LocalAddr().port ? from_a : from_b).push_back(tag);
  ASSERT_EQ(from_a.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(from_a[i], i);
  EXPECT_EQ(from_b, (std::vector<uint8_t>{104, 108, 112, 116}));
}

TEST_F(CandidateRuntimeTest, DataFromUnknownSourcesIsDroppedWithALimitedWarningKnownSourcesAreCached) {
  agent->startedFn(Error());
  for (int i = 0; i < 5; ++i) Send(peer_b, Bytes("from b"));
  Send(peer_a, Bytes("hello"));
  // Reading "hello" first shows that the five datagrams sent before it by B were dropped, and that
  // their warning can be counted now.
  EXPECT_EQ(ReadData(), "hello");
  const std::string warning =
      "Discarded message from " + peer_b->LocalAddr().String() + ", not a valid remote candidate";
  EXPECT_EQ(LinesWith(warning), 1u);  // five drops, one line a second
  EXPECT_GT(remote_a->LastReceived(), Instant{});

  // The agent forgets A; the candidate's cache still knows it.
  ASSERT_TRUE(agent->run(Context::Background(), [&] { agent->remoteCandidates.clear(); }).ok());
  Send(peer_a, Bytes("again"));
  EXPECT_EQ(ReadData(), "again");
  // Nothing from B is left queued behind the data read so far.
  EXPECT_EQ(agent->buf.Size(), 0u);
  // A STUN-looking packet that does not decode is dropped with a warning.
  std::vector<uint8_t> broken = BindingRequest(1).bytes();
  // Byte 3 is the low byte of the STUN length field. A request without attributes has length 0, so
  // 3 promises bytes that do not follow.
  broken[3] = 3;  // a length that disagrees with the packet
  Send(peer_b, broken);
  Send(peer_a, Bytes("after"));
  EXPECT_EQ(ReadData(), "after");
}

// A datagram of any size from anyone who knows the address: counted,
// dropped and logged once a second; the candidate reads on.
TEST_F(CandidateRuntimeTest, OversizedDatagramsAreDroppedAndReadingGoesOn) {
  agent->startedFn(Error());
  // 8193 is one byte over the limit, and 65507 is the largest UDP payload over IPv4: 65535 less 20
  // bytes of IP and 8 of UDP header.
  for (size_t size : {8193, 9000, 65507, 65507}) Send(peer_b, std::vector<uint8_t>(size, 0x42));
  for (size_t size : {20000, 8193}) Send(peer_a, std::vector<uint8_t>(size, 0x42));
  Send(peer_a, Bytes("hello"));
  EXPECT_EQ(ReadData(), "hello");
  Send(peer_a, BindingRequest(7).bytes());
  ASSERT_TRUE(WaitTapped(1));
  // Four from the unknown B and two from the known A: the size check counts both. The request
  // tapped above was sent last, so all six have been handled.
  EXPECT_EQ(local->oversizedDatagrams(), 6u);
  size_t lines = 0;
  for (const auto& line : logs->Lines()) {
    if (line.text.starts_with("Dropped a datagram longer than 8192 bytes on candidate ")) {
      ++lines;
      // The first drop is logged at once with a count of 1; the other five fall within the same
      // second and add no line.
      EXPECT_TRUE(line.text.ends_with(" (1 so far)")) << line.text;
    }
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(local->contextDone());
}

// FINGERPRINT, when a message carries it, must match and come last.
TEST_F(CandidateRuntimeTest, StunWithAFingerprintThatDoesNotMatchIsDropped) {
  agent->startedFn(Error());
  struct Case {
    uint8_t tag;
    // Takes the message by value, so each case edits its own copy.
    std::function<std::vector<uint8_t>(stun::Message)> edit;
    bool delivered;
  };
  const Case cases[] = {
      {1, [](stun::Message m) { return m.bytes(); }, true},
      {2, [](stun::Message m) { stun::AddFingerprint(m); return m.bytes(); }, true},
      {3,
       [](stun::Message m) {
         stun::AddFingerprint(m);
         std::vector<uint8_t> b = m.bytes();
         // FINGERPRINT is the last attribute here, so the last byte belongs to its checksum and
         // one flipped bit makes it wrong.
         b.back() ^= 0x80;
         return b;
       },
       false},
      {4,
       [](stun::Message m) {
         stun::AddFingerprint(m);
         // Puts a four-byte attribute behind FINGERPRINT, which is then no longer last.
         m.Add(stun::kAttrPriority, std::string_view("abcd"));
         return m.bytes();
       },
       false},
      {5, [](stun::Message m) { stun::AddFingerprint(m); return m.bytes(); }, true},
  };
  for (const Case& c : cases) Send(peer_a, c.edit(BindingRequest(c.tag)));
  // Tag 5 was sent after both bad messages, so its arrival means they have been dealt with. Had
  // tag 3 or 4 got through, the comparison below would show it.
  ASSERT_TRUE(WaitTapped(3));
  std::lock_guard lock(mu);
  std::vector<uint8_t> tags;
  for (auto [tag, port] : tapped) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 5}));
}

TEST_F(CandidateRuntimeTest, CloseWaitsForTheReceiveTask) {
  agent->startedFn(Error());
  Send(peer_a, BindingRequest(1).bytes());
  ASSERT_TRUE(WaitTapped(1));
  EXPECT_FALSE(local->contextDone());
  EXPECT_TRUE(local->contextErr().ok());
  EXPECT_TRUE(local->close().ok());
  EXPECT_TRUE(local->contextDone());
  EXPECT_EQ(local->contextErr().text(), "run was canceled by done");
  EXPECT_TRUE(local->close().ok());
  EXPECT_TRUE(HostAt(9)->close().ok());  // never started
  // A second start is refused.
  local->start(agent.get(), local_conn, agent->startedCtx);
  // start() reports the refusal through the log, so the line is what can be checked.
  EXPECT_EQ(LinesWith("Can't start already started candidateBase"), 1u);
}

TEST_F(CandidateRuntimeTest, PairWriteWriteSTUNAndTheirFailures) {
  // No startedFn here: writing does not wait for the start, and peer_a's socket is read directly.
  auto pair = std::make_shared<CandidatePair>(1, local, remote_a, true);
  ASSERT_TRUE(pair->Write(Bytes("data")).has_value());
  std::vector<uint8_t> got(64);
  peer_a->SetReadDeadline(net::DeadlineIn(seconds(10)));
  auto n = peer_a->ReadFrom(got);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(n->size)), "data");
  EXPECT_GT(local->LastSent(), Instant{});
  EXPECT_EQ(pair->PacketsSent(), 0u);  // the connection counts, not Write

  agent->sendSTUN(BindingRequest(7, true), local, remote_a);
  n = peer_a->ReadFrom(got);
  ASSERT_TRUE(n.has_value());
  // The transaction ID follows 2 bytes of type, 2 of length and 4 of magic cookie, so the tag is
  // at offset 8.
  EXPECT_EQ(got[8], 7);

  local_conn->Close();
  auto after = pair->Write(Bytes("lost"));
  ASSERT_TRUE(after.has_value());  // not the closed pipe: reported as success
  EXPECT_EQ(*after, 0u);
  EXPECT_EQ(pair->PacketsDiscardedOnSend(), 1u);
  // "lost" is 4 bytes long. The earlier successful write adds nothing to the discard counters.
  EXPECT_EQ(pair->BytesDiscardedOnSend(), 4u);
  agent->writeSTUN(BindingRequest(8).bytes(), local, remote_a, stun::Class::kRequest, false);

  std::vector<PathEvent> bindings;
  // Events of other kinds are recorded too, such as pair_selected. The two data writes leave no
  // binding event, hence exactly two.
  for (const PathEvent& e : hooked->Events()) {
    if (e.Kind.starts_with("binding_")) bindings.push_back(e);
  }
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].Kind, "binding_written");
  EXPECT_TRUE(bindings[0].Nomination);
  EXPECT_EQ(bindings[0].BindingClass, stun::Class::kRequest);
  EXPECT_EQ(bindings[0].Local, local);
  EXPECT_EQ(bindings[0].Remote, remote_a);
  EXPECT_EQ(bindings[1].Kind, "binding_write_failed");
  EXPECT_FALSE(bindings[1].Nomination);
}

// A packet socket whose writes fail with a chosen error.
class FailingConn : public net::PacketConn {
 public:
  explicit FailingConn(Error err) : err_(std::move(err)) {}
  // Blocks like an idle socket until Close(), then fails with ErrClosedConn. Because closed_ is
  // tested under the lock, a Close() that came first is noticed as well.
  Result<net::Datagram> ReadFrom(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(net::ErrClosedConn());
  }
  Result<size_t> WriteTo(std::span<const uint8_t>, const net::Addr&) override { return Fail(err_); }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  net::Addr LocalAddr() const override { return RuntimeLoopback(1); }
  // Deadlines are accepted but have no effect, so a blocked ReadFrom is woken by Close() and not
  // by a timeout.
  Error SetDeadline(net::Deadline) override { return Error(); }
  Error SetReadDeadline(net::Deadline) override { return Error(); }
  Error SetWriteDeadline(net::Deadline) override { return Error(); }

 private:
  Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST_F(CandidateRuntimeTest, ClosedPipeIsReturnedAndNotCountedRelayCloseRunsItsActionOnce) {
  auto piped = HostAt(2);
  piped->start(agent.get(), std::make_shared<FailingConn>(net::ErrClosedPipe()), agent->startedCtx);
  CandidatePair pair(2, piped, remote_a, true);
  auto sent = pair.Write(Bytes("x"));
  ASSERT_FALSE(sent.has_value());
  // Unlike the closed socket in the test above, whose error was turned into a successful write of
  // 0 bytes, ErrClosedPipe reaches the caller and leaves the discard counter alone.
  EXPECT_TRUE(Is(sent.error(), net::ErrClosedPipe()));
  EXPECT_EQ(pair.PacketsDiscardedOnSend(), 0u);
  EXPECT_TRUE(piped->close().ok());

  // Declared before the relay because OnClose holds a reference to it.
  int actions = 0;
  CandidateRelayConfig config;
  config.Network = "udp";
  config.Address = "127.0.0.1";
  config.Port = 3;
  config.RelayProtocol = "udp";
  config.OnClose = [&] {
    ++actions;
    return NewError("turn client close failed");
  };
  auto relay = NewCandidateRelay(config);
  ASSERT_TRUE(relay.has_value());
  (*relay)->start(agent.get(), std::make_shared<FailingConn>(NewError("no route")), agent->startedCtx);
  // The first close passes on the action's error. The second returns success and does not run the
  // action again.
  EXPECT_EQ((*relay)->close().text(), "turn client close failed");
  EXPECT_TRUE((*relay)->close().ok());
  EXPECT_EQ(actions, 1);
}

TEST_F(CandidateRuntimeTest, SelectedPairCountsDataAndTheNativeFactFollowsIngress) {
  agent->startedFn(Error());
  auto remote_b = HostAt(peer_b->LocalAddr().port);
  std::shared_ptr<CandidatePair> pair;
  // The lambda fills pair by reference, so the test relies on run() returning after the lambda has
  // finished.
  ASSERT_TRUE(agent->run(Context::Background(), [&] {
    agent->remoteCandidates[NetworkType::kUDP4].push_back(remote_b);
    pair = std::make_shared<CandidatePair>(++agent->nextPairID, local, remote_a, true);
    agent->setSelectedPair(pair);
  }).ok());
  NativePathSnapshot fact = agent->NativePathSnapshot();
  // The later checks count on from 2: 3 once traffic arrives by another path, 4 once the selected
  // pair is confirmed again.
  EXPECT_EQ(fact.Revision, 2u);
  EXPECT_EQ(fact.Family, 4);
  EXPECT_TRUE(fact.Certain);
  EXPECT_EQ(fact.LocalTransport, "direct");
  EXPECT_EQ(fact.LocalSocketAddress, local_conn->LocalAddr().String());
  EXPECT_EQ(fact.Remote.Port, peer_a->LocalAddr().port);

  Send(peer_b, Bytes("other path"));
  EXPECT_EQ(ReadData(), "other path");
  fact = agent->NativePathSnapshot();
  // B is a known remote, so its data is delivered, but it is not the selected pair's remote and
  // the path becomes uncertain. The check does not wait, so the fact must be updated before the
  // reader gets the data.
  EXPECT_FALSE(fact.Certain);
  EXPECT_EQ(fact.Revision, 3u);
  for (int i = 0; i < 2; ++i) {
    Send(peer_a, Bytes("selected"));
    EXPECT_EQ(ReadData(), "selected");
  }
  fact = agent->NativePathSnapshot();
  EXPECT_TRUE(fact.Certain);
  EXPECT_EQ(fact.Revision, 4u);  // the second packet over the pair changed nothing
  // The receive task counts a packet just after handing it to the reader.
  for (int i = 0; i < 2500 && pair->PacketsReceived() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pair->PacketsReceived(), 3u);
  // The selected pair also counts the 10 bytes of "other path" that came from B, next to twice the
  // 8 bytes of "selected".
  EXPECT_EQ(pair->BytesReceived(), 10u + 8u + 8u);

  // Re-selecting the same pair keeps the revision.
  ASSERT_TRUE(agent->run(Context::Background(), [&] { agent->setSelectedPair(pair); }).ok());
  EXPECT_EQ(agent->NativePathSnapshot().Revision, 4u);
  // Held in a variable because the iterator found below points into it.
  auto events = hooked->Events();
  auto selected = std::find_if(events.begin(), events.end(), [](const PathEvent& e) { return e.Kind == "pair_selected"; });
  ASSERT_NE(selected, events.end());
  EXPECT_EQ(selected->PairID, pair->ID());
  EXPECT_TRUE(selected->Socket.has_value());
}

}  // namespace
}  // namespace brindlex::ice
