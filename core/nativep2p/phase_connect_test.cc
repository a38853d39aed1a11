// Two real agents in namespaces "a" and "b", each on a native network with a
// phase session, the sessions wired back to back: they connect in IPv4, and
// with IPv4 between them dropped they exhaust IPv4, switch with "exhausted"
// and connect in IPv6.
#include <gtest/gtest.h>

#include <thread>

#include "core/ice/testing/loopback_peer.h"
#include "core/nativep2p/testing/phase_peers.h"
#include "core/webrtc/peer_connection.h"

namespace brindlex::nativep2p {
namespace {

using namespace phase_testing;
using std::chrono::seconds;

// Each round writes one datagram both ways and then reads one on each side, so a lost, repeated or
// reordered datagram shows up as a text mismatch: round 3 must deliver exactly "a to b 3" and "b
// to a 3". A failed ASSERT returns from this helper only, and the calling test goes on.
void ExchangeDatagrams(ice::Conn& a, ice::Conn& b, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string ab = "a to b " + std::to_string(i), ba = "b to a " + std::to_string(i);
    ASSERT_EQ(*a.Write(std::span(reinterpret_cast<const uint8_t*>(ab.data()), ab.size())), ab.size());
    ASSERT_EQ(*b.Write(std::span(reinterpret_cast<const uint8_t*>(ba.data()), ba.size())), ba.size());
    ASSERT_EQ(ice::testing::ReadOne(b), ab);
    ASSERT_EQ(ice::testing::ReadOne(a), ba);
  }
}

// Gives a failure message something to print whether or not the list still holds an entry; an
// empty list yields an empty string instead of undefined behaviour from front().
std::string First(const std::vector<std::string>& list) { return list.empty() ? "" : list.front(); }

class PhaseConnectTest : public ::testing::Test {
 protected:
  // A skip or failed assertion here keeps the test body from running, but TearDown still runs, so
  // the pointers may be null there. The Error results convert to true on failure, hence
  // ASSERT_FALSE.
  void SetUp() override {
    if (!netns::Available()) GTEST_SKIP() << "network namespaces need root";
    auto made = netns::Topology::Create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    topo = std::move(*made);
    a = std::make_unique<PhasePeer>(*topo, "a", true);
    b = std::make_unique<PhasePeer>(*topo, "b", false);
    ASSERT_FALSE(a->Make());
    ASSERT_FALSE(b->Make());
    // The wire is built from both peers, so it comes last here and goes first in TearDown.
    wire = std::make_unique<PhaseWire>(*a, *b);
  }
  void TearDown() override {
    wire.reset();
    a.reset();
    b.reset();
  }
  // Checks that neither the wire nor a session reported trouble. The test where both families are
  // dropped doesn't use it, since the initiator's failure is expected there.
  void ExpectQuiet() {
    EXPECT_TRUE(wire->Errors().empty()) << First(wire->Errors());
    for (PhasePeer* side : {a.get(), b.get()}) {
      EXPECT_TRUE(side->Failures().empty()) << side->role() << ": " << First(side->Failures());
      EXPECT_TRUE(side->CandidateErrors().empty()) << side->role() << ": " << First(side->CandidateErrors());
    }
  }
  // Declared first so that it is destroyed last, after the peers that live in its namespaces.
  std::unique_ptr<netns::Topology> topo;
  std::unique_ptr<PhasePeer> a, b;
  std::unique_ptr<PhaseWire> wire;
};

TEST_F(PhaseConnectTest, ConnectsInIPv4) {
  auto conn = ConnectPhased(*a, *b, std::chrono::seconds(30));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // The remote address must be the other namespace's own IPv4 address, which ties the result to
  // the family as well as to the peer.
  EXPECT_EQ(conn->initiator->RemoteAddr().ip, topo->IPv4("b"));
  EXPECT_EQ(conn->answerer->RemoteAddr().ip, topo->IPv4("a"));
  ExchangeDatagrams(*conn->initiator, *conn->answerer, 10);

  for (PhasePeer* side : {a.get(), b.get()}) {
    SCOPED_TRACE(side->role());
    EXPECT_EQ(side->session->Family(), 4);
    EXPECT_GE(side->SentOps("candidate", 4), 1);
    EXPECT_EQ(side->SentOps("candidate", 6), 0);
    // Counts can't be negative, so a zero sum means that each of the three operations was never
    // sent.
    EXPECT_EQ(side->SentOps("switch6") + side->SentOps("switch6-ack") + side->SentOps("unavailable"), 0)
        << ::testing::PrintToString(side->Sent()) << ::testing::PrintToString(side->capture->Kinds());
    // Without this check, a side that applied no candidates would pass the loop below without
    // testing anything.
    ASSERT_FALSE(side->Applied().empty());
    for (const std::string& line : side->Applied()) {
      auto c = ice::UnmarshalCandidate(line);
      ASSERT_TRUE(c.has_value()) << line;
      EXPECT_EQ((*c)->NetworkType(), ice::NetworkType::kUDP4) << line;
    }
    auto [snap, err] = side->session->Snapshot();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(snap.Native.Family, 4);
    EXPECT_GE(snap.Native.ValidPairs, 1);
    EXPECT_EQ(snap.Native.JobsStarted6, 0u);
  }
  ExpectQuiet();
}

TEST_F(PhaseConnectTest, DroppedIPv4IsExhaustedAndTheSwitchConnectsInIPv6) {
  // The drop has to be in place before either side connects. As a local it ends with the test
  // body, before TearDown takes the peers apart.
  FamilyDrop drop(*topo, "ip");
  ASSERT_FALSE(drop.Start());
  auto conn = ConnectPhased(*a, *b, std::chrono::seconds(40));
  ASSERT_TRUE(conn.has_value()) << conn.error().text() << " wire: " << First(wire->Errors());
  EXPECT_EQ(conn->initiator->RemoteAddr().ip, topo->IPv6("b"));
  EXPECT_EQ(conn->answerer->RemoteAddr().ip, topo->IPv6("a"));
  ExchangeDatagrams(*conn->initiator, *conn->answerer, 10);

  // Each side finished IPv4 once, the answerer reported it exhausted, the
  // initiator asked to switch with "exhausted" and the answerer accepted.
  EXPECT_EQ(a->SentOps("gather-done", 4), 1);
  EXPECT_EQ(b->SentOps("gather-done", 4), 1);
  EXPECT_EQ(b->SentOps("unavailable", 4), 1);
  EXPECT_EQ(a->SentOps("switch6"), 1);
  EXPECT_EQ(b->SentOps("switch6-ack"), 1);
  // These events follow the switch from request to acceptance to acknowledgement. Each is looked
  // up separately, so their presence is checked but not their order.
  EXPECT_TRUE(a->capture->Has("switch6_requested:exhausted"));
  EXPECT_TRUE(b->capture->Has("switch6_accepted:exhausted"));
  EXPECT_TRUE(a->capture->Has("switch6-ack_accepted:exhausted"));
  for (PhasePeer* side : {a.get(), b.get()}) {
    SCOPED_TRACE(side->role());
    EXPECT_TRUE(side->capture->Has("switch6_applied:exhausted"));
    EXPECT_EQ(side->session->Family(), 6);
    EXPECT_GE(side->SentOps("candidate", 6), 1);
    auto [snap, err] = side->session->Snapshot();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(snap.Native.Family, 6);
    EXPECT_GE(snap.Native.ValidPairs, 1);
    // One job per family: the switch starts IPv6 once and doesn't run IPv4 again.
    EXPECT_EQ(snap.Native.JobsStarted4, 1u);
    EXPECT_EQ(snap.Native.JobsStarted6, 1u);
  }
  ExpectQuiet();
}

// With no way in either family the sides switch once and the exhausted IPv6
// fails the initiator's session alone; the answerer never fails for it.
TEST_F(PhaseConnectTest, BothFamiliesDroppedFailTheInitiatorAfterTheSwitch) {
  FamilyDrop drop4(*topo, "ip"), drop6(*topo, "ip6");
  ASSERT_FALSE(drop4.Start());
  ASSERT_FALSE(drop6.Start());
  ASSERT_FALSE(a->Agree());
  ASSERT_FALSE(b->Agree());
  // The steps are taken one by one here because no connection is expected: both attempts stay
  // pending while the test watches the sessions, and their results are collected at the end.
  auto dial = a->Connect(*b, std::chrono::milliseconds(60000));
  auto accept = b->Connect(*a, std::chrono::milliseconds(60000));
  ASSERT_FALSE(a->Gather());
  ASSERT_FALSE(b->Gather());
  // Polls for at most 600 times 50 ms, or 30 seconds, half of the 60000 ms given to Connect, so a
  // failure seen here doesn't depend on that limit running out.
  for (int i = 0; i < 600 && a->Failures().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Comparing the whole list also proves that the session failed just once.
  EXPECT_EQ(a->Failures(), std::vector<std::string>{"ICE address-family is not available"});
  EXPECT_TRUE(a->capture->Has("family_exhausted:exhausted"));
  EXPECT_EQ(a->SentOps("switch6"), 1);
  EXPECT_EQ(a->SentOps("gather-done", 6), 1);
  EXPECT_EQ(b->SentOps("gather-done", 6), 1);
  EXPECT_TRUE(b->capture->Has("switch6_applied:exhausted"));
  EXPECT_TRUE(b->Failures().empty()) << First(b->Failures());
  EXPECT_TRUE(wire->Errors().empty()) << First(wire->Errors());
  // The answerer's session doesn't fail, so its attempt may still be pending; closing both agents
  // before get() keeps the test from sitting out the remaining time.
  a->agent->Close();
  b->agent->Close();
  EXPECT_FALSE(dial.get().has_value());
  EXPECT_FALSE(accept.get().has_value());
}

// A peer connection on a phased network whose event thread is held up:
// its local candidates still reach the session before the session learns
// that the family's gathering ended, so the family's end counts them all
// and no candidate comes after it.
TEST(PhasePeerConnectionTest, CandidatesReachTheSessionBeforeTheFamilyEndsWhileTheEventThreadWaits) {
  if (!netns::Available()) GTEST_SKIP() << "network namespaces need root";
  auto topo = netns::Topology::Create();
  ASSERT_TRUE(topo.has_value()) << topo.error().text();
  // mu guards release, sent and failures, which the callbacks touch from other threads. All of
  // these are declared before the network, session and connection, so they outlive the objects
  // whose callbacks refer to them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> sent, failures;
  // Returns a copy, so callers can walk the messages without holding mu while Send appends more.
  auto records = [&] {
    std::lock_guard lock(mu);
    return sent;
  };
  std::shared_ptr<Network> network;
  std::shared_ptr<PhaseSession> session;
  std::shared_ptr<webrtc::PeerConnection> pc;
  Error ran = (*topo)->RunIn("a", [&] {
    network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
    PhaseCallbacks callbacks;
    callbacks.Send = [&](const std::string& message) {
      std::lock_guard lock(mu);
      sent.push_back(message);
      return Error();
    };
    callbacks.Apply = [](const CandidateInit&) { return Error(); };
    callbacks.Failure = [&](const Error& err) {
      std::lock_guard lock(mu);
      failures.push_back(err.text());
    };
    session = network->BeginICEPhase({"offer", "v4-first", "", ""}, true, false, std::move(callbacks));
    webrtc::SettingEngine settings;
    network->Configure(settings);
    auto made = webrtc::PeerConnection::Create(network->Configuration(webrtc::Configuration{}), settings);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    pc = *made;
    pc->OnIceCandidate([&](const std::optional<webrtc::IceCandidateInit>& c) {
      // An empty candidate is WebRTC's end-of-gathering mark and carries nothing to pass on.
      if (!c) return;
      if (Error err = session->LocalCandidate({c->candidate, c->sdp_mid, c->sdp_mline_index, std::nullopt})) {
        std::lock_guard lock(mu);
        failures.push_back("local candidate: " + err.text());
      }
    });
    // The first event on the connection's thread waits until released.
    pc->OnSignalingStateChange([&](webrtc::SignalingState) {
      std::unique_lock lock(mu);
      // Waiting gives up mu, so Send can still record messages while this thread is held. The
      // predicate covers spurious wakeups and a release that came first.
      cv.wait(lock, [&] { return release; });
    });
    // Without a channel or media the offer would have no section for ICE to gather for.
    ASSERT_TRUE(pc->CreateDataChannel("brindlex").has_value());
    auto offer = pc->CreateOffer();
    ASSERT_TRUE(offer.has_value()) << offer.error().text();
    // Applying the offer changes the signaling state, which is what sends the event thread into
    // the waiting handler.
    ASSERT_FALSE(pc->SetLocalDescription(*offer));
    ASSERT_FALSE(session->MarkLocalSDPSent(offer->sdp));
    ASSERT_FALSE(session->AcceptAnswer("answer", "v4-first", "", "accept"));
    ASSERT_FALSE(session->MarkRemoteSDP());
  });
  ASSERT_FALSE(ran) << ran.text();
  // Returns the whole gather-done message, or an empty string while there is none, so it serves
  // both as the poll condition and as the value checked later.
  auto done = [&] {
    for (const std::string& m : records()) {
      if (m.find(R"("op":"gather-done")") != std::string::npos) return m;
    }
    return std::string();
  };
  for (int i = 0; i < 2000 && done().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the release, so this message was sent while the event thread was still held.
  const std::string end = done();
  {
    // Setting the flag under mu keeps the waiter from missing it between its test and its sleep.
    // This comes before the next assertion, so a failure there can't leave the thread stuck.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(end.empty()) << ::testing::PrintToString(records());
  int candidates = 0;
  for (const std::string& m : records()) candidates += m.find(R"("op":"candidate","family":4)") != std::string::npos;
  EXPECT_GE(candidates, 1);
  // last_seq must equal the number of candidates sent: three candidates require "last_seq":"3". A
  // late candidate would raise the count past it and fail here.
  EXPECT_NE(end.find(R"("last_seq":")" + std::to_string(candidates) + "\""), std::string::npos) << end;
  // Weak pointers watch the lifetimes without extending them.
  std::weak_ptr<ice::PhaseControl> control = network->ICEPhaseControl();
  std::weak_ptr<Network> held = network;
  ASSERT_FALSE(control.expired());
  pc->Close();
  session->Close();
  (void)network->Close();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  // Once closed and let go, nothing keeps the network and its phase control
  // alive: the multicast connection the gathering gave the control holds
  // the family's network, whose context carries the control.
  pc.reset();
  session.reset();
  network.reset();
  // Other threads may drop the last references a little later, so this allows up to 5 seconds.
  for (int i = 0; i < 500 && !(control.expired() && held.expired()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(control.expired());
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace brindlex::nativep2p
