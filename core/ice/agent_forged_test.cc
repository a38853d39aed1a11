// Forged binding traffic: a raw UDP sender on loopback that knows both user
// name fragments but not the password. Its requests must go unanswered and
// leave no peer-reflexive candidate or nomination behind; its success
// responses must not make a pair succeed. The same sender with the right
// password shows that the honest exchange gets through. Also: how long a
// request waits for its answer.
#include <gtest/gtest.h>

#include <thread>

#include "core/ice/agent.h"
#include "core/ice/net.h"
#include "core/ice/testing/loopback_peer.h"
#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

constexpr const char* kRawUfrag = "rawUfragForged";
constexpr const char* kRawPwd = "rawPasswordOfTheRawSender";

// A STUN socket on 127.0.0.1 that writes and reads messages by hand.
struct RawStun {
  std::shared_ptr<net::UDPSocket> sock = *net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));

  net::Addr addr() const { return sock->LocalAddr(); }
  void Send(const stun::Message& m, const net::Addr& to) { ASSERT_TRUE(sock->WriteTo(m.bytes(), to).has_value()); }
  // The next message of the class within the wait, or none.
  std::optional<std::pair<stun::Message, net::Addr>> Next(stun::Class cls, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
      (void)sock->SetReadDeadline(until);
      auto got = sock->ReadFrom(buf);
      if (!got) return std::nullopt;
      auto m = stun::Message::Decode(std::span<const uint8_t>(buf.data(), got->size));
      if (m && m->type().cls == cls) return std::pair{std::move(*m), got->from};
    }
    return std::nullopt;
  }
};

stun::Message Request(const std::string& username, const std::string& key, bool use_candidate) {
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *stun::NewTransactionId());
  stun::AddText(m, stun::kAttrUsername, username);
  stun::PriorityAttr{1862270975}.AddTo(m);
  stun::AttrControl{stun::Role::kControlling, 42}.AddTo(m);
  if (use_candidate) stun::UseCandidateAttr{}.AddTo(m);
  stun::AddMessageIntegrity(m, stun::ShortTermKey(key));
  stun::AddFingerprint(m);
  return m;
}

bool SawEvent(const Peer& p, std::string_view kind) {
  for (const std::string& k : p.net->Kinds()) {
    if (k == kind) return true;
  }
  return false;
}

TEST(AgentForgedTest, RequestsWithoutThePasswordOrUserNameAreNotAnswered) {
  Peer a;
  auto [ufrag, pwd] = a.Credentials();
  ASSERT_TRUE(a.agent->StartAccept(kRawUfrag, kRawPwd).has_value());
  RawStun raw;
  const net::Addr to = *a.local->addr();
  struct Case {
    const char* name;
    std::string username;
    std::string key;
    const char* event;
  };
  const Case forged[] = {
      {"a key other than the password", ufrag + ":" + kRawUfrag, "not-" + pwd, "request_bad_integrity"},
      {"the password with the fragments swapped", std::string(kRawUfrag) + ":" + ufrag, pwd, "request_bad_username"},
      {"the password with another remote fragment", ufrag + ":other", pwd, "request_bad_username"},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.name);
    for (bool use_candidate : {false, true}) raw.Send(Request(c.username, c.key, use_candidate), to);
    for (int i = 0; i < 200 && !SawEvent(a, c.event); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(SawEvent(a, c.event));
    EXPECT_FALSE(raw.Next(stun::Class::kSuccessResponse, 300ms)) << "a forged request was answered";
    EXPECT_FALSE(SawEvent(a, "request_accepted"));
    EXPECT_TRUE(a.agent->GetRemoteCandidatesStats().empty()) << "a forged request made a peer-reflexive candidate";
    EXPECT_TRUE(a.agent->GetCandidatePairsStats().empty());
  }

  // The honest request is answered under the password and teaches the
  // agent a peer-reflexive candidate.
  stun::Message honest = Request(ufrag + ":" + kRawUfrag, pwd, false);
  raw.Send(honest, to);
  auto answer = raw.Next(stun::Class::kSuccessResponse, 5000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.transaction_id(), honest.transaction_id());
  EXPECT_FALSE(stun::CheckMessageIntegrity(answer->first, stun::ShortTermKey(pwd)));
  ASSERT_EQ(a.agent->GetRemoteCandidatesStats().size(), 1u);
}

TEST(AgentForgedTest, SuccessResponsesWithoutThePasswordDoNotSucceedAPair) {
  Peer a;
  RawStun raw;
  auto remote = UnmarshalCandidate("1 1 udp 2130706431 127.0.0.1 " + std::to_string(raw.addr().port) + " typ host");
  ASSERT_TRUE(remote.has_value());
  ASSERT_TRUE(a.agent->AddRemoteCandidate(*remote).ok());
  ASSERT_TRUE(a.agent->StartDial(kRawUfrag, kRawPwd).has_value());
  auto answer = [&](const std::string& key) {
    auto request = raw.Next(stun::Class::kRequest, 5000ms);
    if (!request) return false;
    stun::Message out(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse},
                      request->first.transaction_id());
    stun::AddXorAddress(out, stun::kAttrXorMappedAddress, stun::FromNetAddr(request->second));
    stun::AddMessageIntegrity(out, stun::ShortTermKey(key));
    stun::AddFingerprint(out);
    raw.Send(out, request->second);
    return true;
  };
  auto state = [&] {
    auto pairs = a.agent->GetCandidatePairsStats();
    return pairs.empty() ? CandidatePairState::kWaiting : pairs[0].State;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answer("not-" + std::string(kRawPwd))) << i;
  for (int i = 0; i < 200 && !SawEvent(a, "response_bad_integrity"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(SawEvent(a, "response_bad_integrity"));
  EXPECT_NE(state(), CandidatePairState::kSucceeded) << "a forged response made the pair succeed";
  EXPECT_FALSE(SawEvent(a, "response_received"));

  // The honest answer succeeds the pair.
  ASSERT_TRUE(answer(kRawPwd));
  for (int i = 0; i < 500 && state() != CandidatePairState::kSucceeded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state(), CandidatePairState::kSucceeded);
}

// A success response matches its request while the request is younger than
// 4 s; an older one has been discarded and its answer is not taken.
TEST(AgentForgedTest, PendingRequestsExpireAfterFourSeconds) {
  Peer a;
  const net::Addr to = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 9);
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool matched;
  };
  const Case cases[] = {
      {"3 s old", 3000ms, true},
      {"4 s old", 4000ms, false},
      {"5 s old", 5000ms, false},
      {"39 s old", 39000ms, false},
  };
  for (const Case& c : cases) {
    Agent::BindingMatch match;
    ASSERT_TRUE(a.agent
                    ->run(Context::Background(),
                          [&] {
                            bindingRequest r;
                            r.timestamp = std::chrono::steady_clock::now() - c.age;
                            r.transactionID = *stun::NewTransactionId();
                            r.destination = to;
                            r.local = a.local;
                            a.agent->pendingBindingRequests.push_back(r);
                            match = a.agent->handleInboundBindingSuccess(a.local, to, r.transactionID);
                            a.agent->pendingBindingRequests.clear();
                          })
                    .ok());
    EXPECT_EQ(match.matched, c.matched) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::ice
