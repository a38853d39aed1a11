// Two connected agents on loopback while a third party that knows only what
// signalling shows (the address of a's candidate, its credentials) sends
// whatever it likes: after each kind of input the connection still carries
// datagrams both ways, a's log holds a bounded number of lines, and the
// tables a keeps stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/testing/loopback_peer.h"
#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using testing::Peer;
using testing::ReadOne;
using testing::Start;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& done, seconds limit = seconds(20)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class AgentHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.Learn(b);
    b.Learn(a);
    auto dial = Start(a, b, true);
    auto accept = Start(b, a, false);
    auto a_made = dial.get();
    auto b_made = accept.get();
    ASSERT_TRUE(a_made.has_value()) << a_made.error().text();
    ASSERT_TRUE(b_made.has_value()) << b_made.error().text();
    a_conn = *a_made;
    b_conn = *b_made;
    target = *a.local->addr();
    std::tie(a_ufrag, a_pwd) = a.Credentials();
    b_ufrag = b.Credentials().first;
    auto sock = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(sock.has_value());
    outsider = *sock;
  }

  // Datagrams each way over the established connection. A flood may still
  // fill a's socket buffer, where the kernel drops what comes next, so each
  // direction gets a few tries; a late copy of an earlier try counts too.
  void ExpectCarries(const std::string& tag) {
    for (auto [from, to, name] : {std::tuple{a_conn, b_conn, "a to b"}, std::tuple{b_conn, a_conn, "b to a"}}) {
      const std::string prefix = std::string(name) + " after " + tag;
      bool carried = false;
      for (int attempt = 0; attempt < 10 && !carried; ++attempt) {
        ASSERT_TRUE(from->Write(AsBytes(prefix + " #" + std::to_string(attempt))).has_value());
        to->SetReadDeadline(net::DeadlineIn(seconds(2)));
        std::vector<uint8_t> buf(2048);
        for (;;) {
          auto n = to->Read(buf);
          if (!n) break;
          if (std::string(buf.begin(), buf.begin() + static_cast<long>(*n)).starts_with(prefix)) {
            carried = true;
            break;
          }
        }
      }
      EXPECT_TRUE(carried) << prefix;
    }
  }

  size_t LinesAtWarning() const {
    size_t n = 0;
    for (const auto& line : a.logs->Lines()) n += line.level <= net::LogLevel::kWarn ? 1 : 0;
    return n;
  }

  void Send(std::span<const uint8_t> datagram) { ASSERT_TRUE(outsider->WriteTo(datagram, target).has_value()); }

  // A check as b would send it, before integrity and fingerprint.
  stun::Message Check(const std::string& username) const {
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *stun::NewTransactionId());
    stun::AddText(m, stun::kAttrUsername, username);
    stun::PriorityAttr{100}.AddTo(m);
    return m;
  }
  std::string Username() const { return a_ufrag + ":" + b_ufrag; }
  stun::Message Signed(stun::Message m, bool fingerprint = true) const {
    stun::AddMessageIntegrity(m, stun::ShortTermKey(a_pwd));
    if (fingerprint) stun::AddFingerprint(m);
    return m;
  }

  Peer a, b;
  std::shared_ptr<Conn> a_conn, b_conn;
  net::Addr target;
  std::string a_ufrag, a_pwd, b_ufrag;
  std::shared_ptr<net::UDPSocket> outsider;
};

TEST_F(AgentHostileInputTest, EveryKindOfDatagramLeavesTheConnectionAndTheLogIntact) {
  ExpectCarries("connecting");
  struct Case {
    std::string name;
    int count;
    std::function<std::vector<uint8_t>(int)> datagram;
  };
  const std::vector<uint8_t> valid = Signed(Check(Username())).bytes();
  const Case cases[] = {
      {"datagrams longer than the receive buffer", 20,
       [](int i) { return std::vector<uint8_t>(i % 2 ? 9000 : 65507, 0x17); }},
      {"truncated checks", 2000, [&](int) { return std::vector<uint8_t>(valid.begin(), valid.begin() + 30); }},
      {"STUN headers over junk", 2000,
       [](int i) {
         std::vector<uint8_t> d(64, static_cast<uint8_t>(i));
         const uint8_t header[8] = {0x00, 0x01, 0x00, 0x2c, 0x21, 0x12, 0xa4, 0x42};
         std::copy(std::begin(header), std::end(header), d.begin());
         return d;
       }},
      {"data from an unknown sender", 2000, [](int) { return std::vector<uint8_t>(100, 0x80); }},
      {"checks with a wrong user name", 2000,
       [&](int) { return Signed(Check("nobody:" + b_ufrag)).bytes(); }},
      {"checks with a wrong integrity", 2000,
       [&](int) {
         stun::Message m = Check(Username());
         stun::AddMessageIntegrity(m, stun::ShortTermKey("not the password"));
         return m.bytes();
       }},
      {"checks with a wrong fingerprint", 2000,
       [&](int) {
         std::vector<uint8_t> d = Signed(Check(Username())).bytes();
         d.back() ^= 0x01;
         return d;
       }},
      {"stray success responses", 2000,
       [&](int) {
         stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse},
                         *stun::NewTransactionId());
         return Signed(std::move(m)).bytes();
       }},
      {"attribute floods", 50,
       [&](int) {
         stun::Message m = Check(Username());
         for (int k = 0; k < 1900; ++k) m.Add(static_cast<uint16_t>(0x8100 + k % 64), std::string_view());
         return Signed(std::move(m)).bytes();
       }},
      {"role games", 300,
       [&](int i) {
         stun::Message m = Check(Username());
         if (i % 3 != 1) stun::AttrControl{stun::Role::kControlling, i % 2 ? UINT64_MAX : 0}.AddTo(m);
         if (i % 3 != 0) stun::AttrControl{stun::Role::kControlled, i % 2 ? 0 : UINT64_MAX}.AddTo(m);
         return Signed(std::move(m)).bytes();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = LinesAtWarning();
    const auto started = Clock::now();
    for (int i = 0; i < c.count; ++i) Send(c.datagram(i));
    ExpectCarries(c.name);
    const auto took = std::chrono::duration_cast<seconds>(Clock::now() - started).count();
    // A few lines a second at most.
    EXPECT_LE(LinesAtWarning() - before, static_cast<size_t>(net::InputLogLimiter::kLinesPerSecond * (took + 2)));
  }
  // Some of the largest may not even fit the socket's buffer.
  EXPECT_GE(a.local->oversizedDatagrams(), 1u);
  EXPECT_LE(a.local->oversizedDatagrams(), 20u);
  EXPECT_FALSE(a.local->contextDone());
}

TEST_F(AgentHostileInputTest, AFingerprintThatDoesNotMatchGetsNoAnswer) {
  const std::vector<uint8_t> wrong = [&] {
    std::vector<uint8_t> d = Signed(Check(Username())).bytes();
    d.back() ^= 0x01;
    return d;
  }();
  const stun::Message right = Signed(Check(Username()));
  const stun::Message without = Signed(Check(Username()), false);
  ASSERT_TRUE(outsider->SetReadDeadline(net::DeadlineIn(seconds(10))).ok());
  Send(wrong);
  Send(without.bytes());
  Send(right.bytes());
  std::vector<stun::TransactionId> answered;
  std::vector<uint8_t> buf(1500);
  while (answered.size() < 2) {
    auto got = outsider->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto m = stun::Message::Decode(std::span<const uint8_t>(buf.data(), got->size));
    if (m && m->type().cls == stun::Class::kSuccessResponse) answered.push_back(m->transaction_id());
  }
  // The one with the wrong fingerprint came first; had it been answered, its
  // answer would be among the first two.
  EXPECT_EQ(answered, (std::vector<stun::TransactionId>{without.transaction_id(), right.transaction_id()}));
}

TEST_F(AgentHostileInputTest, ChecksFromManyPortsLearnAtMostTheBoundOfPeerReflexiveCandidates) {
  constexpr size_t kPorts = kMaxPeerReflexivePerGeneration + 200;
  const size_t before = LinesAtWarning();
  const auto started = Clock::now();
  // Each check waits until a has handled the one before, so none is lost to
  // a full socket buffer and every one is counted.
  auto handled = [&] {
    size_t learned = 0;
    EXPECT_TRUE(a.agent->run(Context::Background(), [&] { learned = a.agent->prflxLearned; }).ok());
    return learned + a.agent->prflxRefused.load();
  };
  // All held open until the end, so that no port comes round twice.
  std::vector<std::shared_ptr<net::UDPSocket>> socks;
  for (size_t i = 0; i < kPorts; ++i) {
    auto sock = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(sock.has_value());
    socks.push_back(*sock);
    for (int attempt = 0; attempt < 3 && handled() < i + 1; ++attempt) {
      ASSERT_TRUE((*sock)->WriteTo(Signed(Check(Username())).bytes(), target).has_value());
      Eventually([&] { return handled() >= i + 1; }, seconds(3));
    }
    ASSERT_EQ(handled(), i + 1);
  }
  for (const auto& sock : socks) (void)sock->Close();
  EXPECT_EQ(a.agent->prflxRefused.load(), 200u);
  ExpectCarries("check flood");
  // Beyond the bound a check from a new address gets no answer.
  ASSERT_TRUE(outsider->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(500))).ok());
  Send(Signed(Check(Username())).bytes());
  std::vector<uint8_t> buf(1500);
  auto got = outsider->ReadFrom(buf);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(a.agent->prflxRefused.load(), 201u);
  size_t remotes = 0, pairs = 0;
  ASSERT_TRUE(a.agent->run(Context::Background(), [&] {
    for (const auto& [type, list] : a.agent->remoteCandidates) remotes += list.size();
    pairs = a.agent->checklist.size();
  }).ok());
  // At most the signalled candidate and the bound. On a busy host the peer's
  // first check can come before its candidate is signalled: the candidate
  // learned from it counts towards the bound, and the signalled one replaces
  // it (256 in all, seen under a full parallel run).
  EXPECT_LE(remotes, 1 + kMaxPeerReflexivePerGeneration);
  EXPECT_LE(pairs, 1 + kMaxPeerReflexivePerGeneration);
  const auto took = std::chrono::duration_cast<seconds>(Clock::now() - started).count();
  EXPECT_LE(LinesAtWarning() - before, static_cast<size_t>(net::InputLogLimiter::kLinesPerSecond * (took + 2)));
}

TEST_F(AgentHostileInputTest, ACandidateFloodIsRefusedQuietly) {
  const size_t before = LinesAtWarning();
  const auto started = Clock::now();
  size_t refused = 0;
  for (int i = 0; i < 2000; ++i) {
    CandidateHostConfig config;
    config.Network = "udp";
    config.Address = "127.0.0." + std::to_string(2 + i % 200);
    config.Port = 20000 + i;
    config.Component = 1;
    if (a.agent->AddRemoteCandidate(*NewCandidateHost(config))) ++refused;
  }
  EXPECT_GE(refused, 2000u - kMaxRemoteCandidatesPerGeneration);
  ExpectCarries("candidate flood");
  const auto took = std::chrono::duration_cast<seconds>(Clock::now() - started).count();
  EXPECT_LE(LinesAtWarning() - before, static_cast<size_t>(net::InputLogLimiter::kLinesPerSecond * (took + 2)));
}

}  // namespace
}  // namespace brindlex::ice
