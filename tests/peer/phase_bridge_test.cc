// A phased native peer as the page drives it, every command through
// DesktopCall, the core in network namespace "a", against our own stack in
// "b": a peer connection that answers with a non-initiator address-family
// phase session on a native network. Phase records travel between the
// page's poller and the answer's session over one ordered wire. The peers
// connect in IPv4, and with IPv4 dropped between the namespaces they switch
// and connect in IPv6. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/nativep2p/network.h"
#include "core/nativep2p/phase_session.h"
#include "core/nativep2p/testing/phase_peers.h"
#include "core/net/std_net.h"
#include "core/webrtc/peer_connection.h"
#include "tests/peer/peer_session.h"

namespace brindlex {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;
using nativep2p::phase_testing::FamilyDrop;
using nativep2p::phase_testing::PhaseEnd;
using nativep2p::phase_testing::PhaseWire;

constexpr const char* kAttempt = "4a1f0e52-3b6c-4d7e-8f90-a1b2c3d4e5f6";

// The phase attribute written as the first session-level line after the
// origin's block, before the first media section.
std::string WithPhase(const std::string& sdp, const std::string& value) {
  const size_t media = sdp.find("m=");
  return sdp.substr(0, media) + "a=brindlex-ice-phase:" + value + "\r\n" + sdp.substr(media);
}

// The page's side of one phased core peer: its "phase_signal" events go
// out on the wire, the answer's records come in as "p2p_phase_record", and
// every record the wire wrote is reported with "p2p_phase_signal_sent".
class CoreEnd : public PhaseEnd {
 public:
  ~CoreEnd() override { Stop(); }

  Json Create(Json config) {
    Json reply = Op("p2p_create", {{"peer_config", std::move(config)}});
    if (!reply.contains("error_code")) id = reply.value("result", "");
    return reply;
  }
  Json Do(const std::string& operation, Json fields = Json::object()) {
    fields["peer_id"] = id;
    return Op(operation, std::move(fields));
  }

  const std::string& role() const override { return role_; }
  Error Deliver(const std::string& message) override {
    return Failed(Do("p2p_phase_record", {{"phase_signal", message}, {"phase_request_id", kAttempt}}));
  }
  Error Written(const std::string& message) override {
    return Failed(Do("p2p_phase_signal_sent", {{"phase_signal", message}, {"phase_request_id", kAttempt}}));
  }
  void SetForward(std::function<void(const std::string&)> forward) override {
    std::lock_guard lock(mu_);
    forward_ = std::move(forward);
  }

  // Polls until the peer's "closed" event; records go to the wire, every
  // other event to events.
  void StartPoller() {
    poller_ = std::thread([this] {
      for (;;) {
        Json reply = Do("p2p_poll");
        if (reply.contains("error_code")) {
          failures.Add(Summary(reply));
          if (stop_) return;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        Json event = reply["result"];
        if (event.value("kind", "") == "phase_signal") {
          std::function<void(const std::string&)> to;
          {
            std::lock_guard lock(mu_);
            to = forward_;
          }
          if (event.value("phase_request_id", "") != kAttempt) failures.Add("record of another offer: " + event.dump());
          sent.Add(event.value("phase_signal", ""));
          if (to) to(event.value("phase_signal", ""));
          continue;
        }
        events.Add(event);
        if (event.value("kind", "") == "closed") return;
      }
    });
  }

  bool WaitForKind(const std::string& kind, const std::string& state, std::chrono::seconds timeout) {
    return events.WaitFor(
        [&](const Json& e) { return e.value("kind", "") == kind && (state.empty() || e.value("state", "") == state); },
        timeout);
  }

  void Stop() {
    stop_ = true;
    if (!id.empty() && !closed_.exchange(true)) (void)Do("p2p_close");
    if (poller_.joinable()) poller_.join();
  }

  std::string id;
  Waiter<Json> events;
  Waiter<std::string> sent;  // the phase records, in order
  Waiter<std::string> failures;

 private:
  static Error Failed(const Json& reply) {
    return reply.contains("error_code") ? NewError(Summary(reply)) : Error();
  }

  const std::string role_ = "core";
  std::mutex mu_;
  std::function<void(const std::string&)> forward_;  // guarded by mu_
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
};

// Our peer connection in "b" on a native network whose phase session does
// not initiate: its candidates leave as phase records, the core's records
// become its remote candidates, and it answers "v4-first" with "accept".
class AnswerEnd : public PhaseEnd {
 public:
  explicit AnswerEnd(const testing::netns::Topology& topo) : topo_(topo) {}
  ~AnswerEnd() override {
    if (pc) pc->Close();
    if (session) session->Close();
    if (network) (void)network->Close();
  }

  Error Make() {
    Error made;
    Error ran = topo_.RunIn("b", [&] {
      network = nativep2p::newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
      nativep2p::PhaseCallbacks callbacks;
      callbacks.DeferredWrites = true;
      callbacks.Send = [this](const std::string& message) {
        sent.Add(message);
        std::function<void(const std::string&)> to;
        {
          std::lock_guard lock(mu_);
          to = forward_;
        }
        if (to) to(message);
        return Error();
      };
      callbacks.Apply = [this](const nativep2p::CandidateInit& init) -> Error {
        return pc->AddIceCandidate({init.candidate, init.sdpMid, init.sdpMLineIndex, init.usernameFragment});
      };
      callbacks.Failure = [this](const Error& err) { failures.Add(err.text()); };
      session = network->BeginICEPhase({"offer", "v4-first", "", ""}, /*initiator=*/false, false, std::move(callbacks));

      webrtc::SettingEngine settings;
      network->Configure(settings);
      auto created = webrtc::PeerConnection::Create(network->Configuration(webrtc::Configuration{}), settings);
      if (!created) {
        made = created.error();
        return;
      }
      pc = *created;
      pc->OnIceCandidate([this](const std::optional<webrtc::IceCandidateInit>& c) {
        if (!c) return;
        if (Error err = session->LocalCandidate({c->candidate, c->sdp_mid, c->sdp_mline_index, std::nullopt})) {
          failures.Add("local candidate: " + err.text());
        }
      });
      pc->OnConnectionStateChange([this](webrtc::PeerConnectionState state) {
        states.Add(std::string(webrtc::PeerConnectionStateName(state)));
      });
      pc->OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> channel) {
        {
          std::lock_guard lock(mu_);
          channel_ = channel;
        }
        channel->OnMessage([this](bool, std::span<const uint8_t> data) {
          messages.Add(std::string(data.begin(), data.end()));
        });
      });
    });
    return ran ? ran : made;
  }

  // Takes the offer and answers it; the answer carries its phase attribute.
  Result<std::string> Answer(const std::string& offer) {
    Result<std::string> out = Fail(NewError("not run"));
    Error ran = topo_.RunIn("b", [&] {
      if (Error err = pc->SetRemoteDescription({webrtc::SdpType::kOffer, offer})) {
        out = Fail(err);
        return;
      }
      auto answer = pc->CreateAnswer();
      if (!answer) {
        out = Fail(answer.error());
        return;
      }
      if (Error err = pc->SetLocalDescription(*answer)) {
        out = Fail(err);
        return;
      }
      const std::string sent = WithPhase(answer->sdp, "1 answer v4-first accept");
      Error err = session->MarkLocalSDPSent(sent);
      if (!err) err = session->AcceptAnswer("answer", "v4-first", "", "accept");
      // An answerer that finds IPv4 starts there.
      if (!err) err = session->control()->Activate(4);
      if (!err) err = session->MarkRemoteSDP();
      if (err) {
        out = Fail(err);
        return;
      }
      out = sent;
    });
    if (ran) return Fail(ran);
    return out;
  }

  const std::string& role() const override { return role_; }
  Error Deliver(const std::string& message) override { return session->Receive(message); }
  Error Written(const std::string& message) override { return session->SignalWritten(message); }
  void SetForward(std::function<void(const std::string&)> forward) override {
    std::lock_guard lock(mu_);
    forward_ = std::move(forward);
  }

  std::shared_ptr<nativep2p::Network> network;
  std::shared_ptr<nativep2p::PhaseSession> session;
  std::shared_ptr<webrtc::PeerConnection> pc;
  Waiter<std::string> states;
  Waiter<std::string> messages;
  Waiter<std::string> sent;  // the phase records, in order
  Waiter<std::string> failures;

 private:
  const testing::netns::Topology& topo_;
  const std::string role_ = "answer";
  std::mutex mu_;
  std::function<void(const std::string&)> forward_;  // guarded by mu_
  std::shared_ptr<webrtc::DataChannel> channel_;      // guarded by mu_
};

std::string First(const std::vector<std::string>& list) { return list.empty() ? "" : list.front(); }

// How many of the records are of operation op (in family, when not 0).
int Ops(const std::vector<std::string>& records, const std::string& op, int family = 0) {
  int n = 0;
  for (const std::string& record : records) {
    const Json j = Json::parse(record, nullptr, false);
    if (!j.is_object() || !j.contains("brindlex_ice_phase")) continue;
    const Json& r = j["brindlex_ice_phase"];
    if (r.value("op", "") == op && (family == 0 || r.value("family", 0) == family)) ++n;
  }
  return n;
}

class PhaseBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces cannot be made here (they need root)";
    // The host is initialised here and put back when host_ goes, so the
    // cases also run one after another in one process.
    const std::string failed = host_.Start(/*node=*/false);
    ASSERT_EQ(failed, "");
    answer_ = std::make_unique<AnswerEnd>(host_.topology());
    ASSERT_FALSE(answer_->Make());
    wire_ = std::make_unique<PhaseWire>(core_, *answer_);
  }
  void TearDown() override {
    wire_.reset();
    core_.Stop();
    answer_.reset();
  }

  // Creates the phased peer, offers with the phase attribute, takes the
  // answer and waits until both sides are connected and the channel is
  // open; the reply of "p2p_remote".
  Json Connect(std::chrono::seconds timeout) {
    Json created = core_.Create({{"ice_phase", {{"direction", "offer"}, {"mode", "v4-first"}}},
                                 {"observation_context", {{"p2p_attempt_id", kAttempt}}}});
    EXPECT_FALSE(created.contains("error_code")) << created;
    core_.StartPoller();
    EXPECT_FALSE(core_.Do("p2p_channel", {{"label", "brindlex"}}).contains("error_code"));
    Json offer = core_.Do("p2p_offer");
    EXPECT_FALSE(offer.contains("error_code")) << offer;
    EXPECT_FALSE(core_.Do("p2p_local", {{"description", offer["result"]}}).contains("error_code"));
    const std::string sent = WithPhase(offer["result"]["sdp"], "1 offer v4-first");
    Json offered = core_.Do("p2p_phase_offer_sent",
                            {{"phase_request_id", kAttempt},
                             {"phase_sdp", sent},
                             {"written_phase", {{"direction", "offer"}, {"mode", "v4-first"}}}});
    EXPECT_FALSE(offered.contains("error_code")) << offered;
    Result<std::string> answer = answer_->Answer(sent);
    if (!answer) return {{"error_summary", "answer: " + answer.error().text()}};
    Json remote = core_.Do("p2p_remote", {{"description", {{"type", "answer"}, {"sdp", *answer}}}});
    if (remote.contains("error_code")) return remote;
    EXPECT_TRUE(core_.WaitForKind("state", "connected", timeout)) << Json(core_.events.Values()).dump();
    EXPECT_TRUE(core_.WaitForKind("open", "", 10s)) << Json(core_.events.Values()).dump();
    EXPECT_TRUE(answer_->states.WaitFor([](const std::string& s) { return s == "connected"; }, 10s))
        << ::testing::PrintToString(answer_->states.Values());
    return remote;
  }

  // A frame each way over the open channel: the core's reaches the answer.
  void ExpectFrames() {
    ASSERT_FALSE(core_.Do("p2p_send", {{"text", "over the agreed family"}}).contains("error_code"));
    EXPECT_TRUE(answer_->messages.WaitFor([](const std::string& m) { return m == "over the agreed family"; }, 10s));
  }

  // The family both sides run in, and the core's selected local address.
  void ExpectFamily(int family, const std::string& local, const std::string& remote) {
    const Json reception = core_.Do("p2p_phase_reception");
    ASSERT_TRUE(reception.contains("result")) << reception;
    EXPECT_EQ(reception["result"]["enabled"], true);
    EXPECT_EQ(reception["result"]["family"], family) << reception;
    EXPECT_EQ(reception["result"]["phase"]["Native"]["Family"], family) << reception;
    EXPECT_FALSE(reception["result"].contains("phase_error")) << reception;
    EXPECT_EQ(answer_->session->Family(), family);
    Json stats;
    ASSERT_TRUE(webrtc::testing::PollUntil([&] { return !(stats = core_.Do("p2p_stats")).contains("error_code"); }, 20s))
        << stats;
    EXPECT_EQ(stats["result"]["native-local"]["address"], local) << stats;
    EXPECT_EQ(stats["result"]["native-remote"]["address"], remote) << stats;
  }

  void ExpectQuiet() {
    EXPECT_TRUE(wire_->Errors().empty()) << First(wire_->Errors());
    EXPECT_TRUE(core_.failures.Values().empty()) << First(core_.failures.Values());
    EXPECT_TRUE(answer_->failures.Values().empty()) << First(answer_->failures.Values());
  }

  PeerHost host_;
  CoreEnd core_;
  std::unique_ptr<AnswerEnd> answer_;
  std::unique_ptr<PhaseWire> wire_;
};

TEST_F(PhaseBridgeTest, PhasedConnectRunsInIPv4) {
  Json remote = Connect(40s);
  ASSERT_FALSE(remote.contains("error_code")) << remote;
  EXPECT_EQ(remote["result"]["description"],
            Json({{"direction", "answer"}, {"mode", "v4-first"}, {"result", "accept"}}));
  ExpectFrames();
  ExpectFamily(4, "10.77.1.2", "10.77.2.2");
  for (const auto& records : {core_.sent.Values(), answer_->sent.Values()}) {
    EXPECT_GE(Ops(records, "candidate", 4), 1) << ::testing::PrintToString(records);
    EXPECT_EQ(Ops(records, "candidate", 6) + Ops(records, "switch6") + Ops(records, "switch6-ack"), 0)
        << ::testing::PrintToString(records);
  }
  ExpectQuiet();
}

TEST_F(PhaseBridgeTest, DroppedIPv4SwitchesToIPv6AndConnects) {
  FamilyDrop drop(host_.topology(), "ip");
  ASSERT_FALSE(drop.Start());
  Json remote = Connect(60s);
  ASSERT_FALSE(remote.contains("error_code")) << remote;
  ExpectFrames();
  ExpectFamily(6, "fd77:1::2", "fd77:2::2");
  // The answer found IPv4 exhausted, the core asked to switch and the
  // answer accepted; both then sent IPv6 candidates.
  const std::vector<std::string> core_sent = core_.sent.Values(), answer_sent = answer_->sent.Values();
  EXPECT_EQ(Ops(answer_sent, "unavailable", 4), 1) << ::testing::PrintToString(answer_sent);
  EXPECT_EQ(Ops(core_sent, "switch6"), 1) << ::testing::PrintToString(core_sent);
  EXPECT_EQ(Ops(answer_sent, "switch6-ack"), 1) << ::testing::PrintToString(answer_sent);
  EXPECT_GE(Ops(core_sent, "candidate", 6), 1);
  EXPECT_GE(Ops(answer_sent, "candidate", 6), 1);
  ExpectQuiet();
}

}  // namespace
}  // namespace brindlex
