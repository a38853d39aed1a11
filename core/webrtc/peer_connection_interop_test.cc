// Our peer connection against libwebrtc (@roamhq/wrtc under Node) and
// werift, each in a network namespace of its own ("a" ours, "b" the Node
// peer, routed through "srv"): with libwebrtc once with our offer and once
// with its own, with werift answering our offer; candidates trickled both
// ways; and with libwebrtc once more with our side restricted to relay
// candidates through coturn in "srv". Skipped without namespaces (root) or
// without node and npm.
#include <gtest/gtest.h>

#include <atomic>

#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/node_peer.h"
#include "core/webrtc/testing/peer_pair.h"
#include "tests/netns/netns.h"

namespace brindlex::webrtc {
namespace {

using std::chrono::seconds;
using testing::NodePeer;
using testing::PollUntil;
using testing::Waiter;

struct Message {
  bool text;
  std::string data;
  friend bool operator==(const Message&, const Message&) = default;
};

Message MixedMessage(size_t i) {
  static constexpr size_t kSizes[] = {0, 1, 16384, 65536};
  const bool text = (i / 4) % 2 == 0;
  std::string data(kSizes[i % 4], text ? 'a' : '\0');
  for (size_t k = 0; k < data.size(); k += 997) data[k] = static_cast<char>(text ? 'a' + (i + k) % 26 : (i + k) % 256);
  return {text, std::move(data)};
}

class PeerConnectionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brindlex::testing::netns::Available()) GTEST_SKIP() << "network namespaces need root";
    wrtc_ = library_.empty() ? testing::WrtcFolder() : testing::WeriftFolder();
    if (wrtc_.empty()) GTEST_SKIP() << "node, npm or the registry is unavailable";
    auto topology = brindlex::testing::netns::Topology::Create();
    ASSERT_TRUE(topology.has_value()) << topology.error().text();
    topology_ = std::move(*topology);
    ASSERT_TRUE(
        node_.Start(wrtc_, BRINDLEX_WRTC_PEER, {"ip", "netns", "exec", topology_->Namespace("b")}, library_));
    SettingEngine settings;
    settings.mdns_mode = ice::MulticastDNSMode::kDisabled;
    Configuration configuration;
    if (relay_) {
      ASSERT_FALSE(topology_->StartTURN({}, topology_->dir() + "/turnserver.log"));
      configuration.ice_servers = {{{"turn:" + topology_->IPv4("srv").String() + ":3478?transport=udp"}, "user", "pass"}};
      configuration.ice_transport_policy = IceTransportPolicy::kRelay;
    }
    // The agent lists interfaces and opens its sockets on threads it starts
    // here, so they belong to namespace "a".
    ASSERT_FALSE(topology_->RunIn("a", [&] { pc_ = PeerConnection::Create(configuration, settings).value(); }));
    pc_->OnIceCandidate([this](const std::optional<IceCandidateInit>& c) {
      std::lock_guard lock(mu_);
      if (c) outgoing_.push_back(*c);
      if (forwarding_) Forward();
    });
    pc_->OnConnectionStateChange([this](PeerConnectionState s) { states_.Add(s); });
  }

  void TearDown() override {
    if (pc_) pc_->Close();
    if (pump_.joinable()) {
      stop_ = true;
      pump_.join();
    }
  }

  // Our candidates go to node from now on (it has our description).
  void StartForwarding() {
    std::lock_guard lock(mu_);
    forwarding_ = true;
    Forward();
  }
  void Forward() {  // under mu_
    for (const auto& c : outgoing_) {
      node_.Send({{"type", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdp_mid.value_or("0")},
                  {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
    }
    outgoing_.clear();
  }
  // Node's candidates reach us from now on (we have its description): a
  // thread walks its output in order.
  void StartPump() {
    pump_ = std::thread([this] {
      size_t next = 0;
      while (!stop_) {
        auto all = node_.lines.WaitForCount(next + 1, std::chrono::milliseconds(100));
        for (; next < all.size(); ++next) {
          auto j = nlohmann::json::parse(all[next], nullptr, false);
          if (!j.is_object() || j.value("type", "") != "candidate") continue;
          IceCandidateInit c;
          c.candidate = j.value("candidate", "");
          c.sdp_mid = j.value("sdpMid", "0");
          c.sdp_mline_index = j.value("sdpMLineIndex", 0);
          if (Error err = pc_->AddIceCandidate(c)) candidate_failures_.Add(err.text());
        }
      }
    });
  }

  // Sends 1,000 mixed messages on channel, which the node side echoes, and
  // checks the echoes.
  void EchoThousand(const std::shared_ptr<DataChannel>& channel) {
    channel->OnMessage([this](bool text, std::span<const uint8_t> d) {
      echoed_bytes_ += d.size();
      echoes_.Add({text, std::string(d.begin(), d.end())});
    });
    std::vector<Message> sent;
    size_t sent_bytes = 0;
    for (size_t i = 0; i < 1000; ++i) {
      Message m = MixedMessage(i);
      ASSERT_TRUE(PollUntil([&] { return sent_bytes - echoed_bytes_.load() < 1024 * 1024; }, seconds(60)))
          << "message " << i << ": " << echoes_.Values().size() << " echoes, " << echoed_bytes_.load() << " of "
          << sent_bytes << " bytes back";
      Error err = m.text ? channel->SendText(m.data)
                         : channel->SendBinary({reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()});
      ASSERT_TRUE(err.ok()) << err.text();
      sent_bytes += m.data.size();
      sent.push_back(std::move(m));
    }
    // werift cannot send empty messages: it names each one it received, in
    // order, and echoes the others.
    std::vector<Message> expected;
    std::vector<bool> empties;
    for (const Message& m : sent) {
      if (library_ == "werift" && m.data.empty()) {
        empties.push_back(m.text);
      } else {
        expected.push_back(m);
      }
    }
    auto got = echoes_.WaitForCount(expected.size(), seconds(120));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "echo " << i;
    std::vector<bool> reported;
    for (const auto& line : node_.lines.Values()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "empty") reported.push_back(j.value("text", false));
    }
    EXPECT_EQ(reported, empties);
  }

  // Our offer, the peer's answer; the channel opens, 1,000 mixed messages
  // echo intact and in order, and our close reaches the peer.
  void OurOfferThousandMixedMessages() {
    auto channel = pc_->CreateDataChannel("brindlex").value();
    channel->OnOpen([this] { opened_.Add(true); });
    auto offer = pc_->CreateOffer().value();
    ASSERT_TRUE(pc_->SetLocalDescription(offer).ok());
    node_.Send({{"type", "offer"}, {"sdp", offer.sdp}});
    StartForwarding();
    auto answer = node_.WaitFor("type", "answer", seconds(60));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(pc_->SetRemoteDescription({SdpType::kAnswer, answer->at("sdp").get<std::string>()}).ok());
    StartPump();
    ASSERT_TRUE(opened_.WaitForValue(true, seconds(60)));
    ASSERT_TRUE(states_.WaitForValue(PeerConnectionState::kConnected, seconds(60)));
    auto channel_event = node_.WaitFor("event", "channel", seconds(60));
    ASSERT_TRUE(channel_event);
    EXPECT_EQ(channel_event->at("label"), "brindlex");
    EXPECT_EQ(channel_event->at("id"), *channel->id());
    EXPECT_EQ(pc_->dtls_transport()->role(), DtlsRole::kServer);  // both peers answer "active"
    EchoThousand(channel);
    auto pair = pc_->ice_transport()->SelectedPair();
    ASSERT_TRUE(pair);
    const net::IPAddr local = *net::IPAddr::Parse(pair->local.address);
    if (relay_) {
      EXPECT_EQ(pair->local.type, ice::CandidateType::kRelay);
      EXPECT_EQ(local, topology_->IPv4("srv")) << pair->local.address;
    } else {
      EXPECT_TRUE(local == topology_->IPv4("a") || local == topology_->IPv6("a")) << pair->local.address;
    }
    EXPECT_TRUE(candidate_failures_.Values().empty());
    channel->Close();
    EXPECT_TRUE(node_.WaitFor("event", "closed", seconds(60)));
  }

  std::string library_;  // the Node peer's library; empty: libwebrtc
  bool relay_ = false;   // our side gathers relay candidates only, through coturn
  std::filesystem::path wrtc_;
  std::unique_ptr<brindlex::testing::netns::Topology> topology_;
  NodePeer node_;
  // What the connection's callbacks reach, declared before it.
  Waiter<PeerConnectionState> states_;
  Waiter<std::string> candidate_failures_;
  Waiter<bool> opened_;
  Waiter<std::shared_ptr<DataChannel>> remote_;
  Waiter<Message> echoes_;
  std::atomic<size_t> echoed_bytes_{0};
  std::mutex mu_;
  std::vector<IceCandidateInit> outgoing_;  // guarded by mu_
  bool forwarding_ = false;                 // guarded by mu_
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<PeerConnection> pc_;
};

TEST_F(PeerConnectionInterop, OurOfferLibwebrtcAnswerThousandMixedMessages) { OurOfferThousandMixedMessages(); }

TEST_F(PeerConnectionInterop, LibwebrtcOfferOurAnswerThousandMixedMessages) {
  pc_->OnDataChannel([this](std::shared_ptr<DataChannel> channel) { remote_.Add(std::move(channel)); });
  node_.Send({{"cmd", "offer"}, {"label", "from-libwebrtc"}});
  auto offer = node_.WaitFor("type", "offer", seconds(60));
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc_->SetRemoteDescription({SdpType::kOffer, offer->at("sdp").get<std::string>()}).ok());
  StartPump();
  auto answer = pc_->CreateAnswer().value();
  ASSERT_TRUE(pc_->SetLocalDescription(answer).ok());
  node_.Send({{"type", "answer"}, {"sdp", answer.sdp}});
  StartForwarding();
  auto remote = remote_.WaitForCount(1, seconds(60));
  ASSERT_FALSE(remote.empty());
  auto channel = remote.front();
  EXPECT_EQ(channel->label(), "from-libwebrtc");
  EXPECT_EQ(pc_->dtls_transport()->role(), DtlsRole::kClient);
  ASSERT_TRUE(node_.WaitFor("event", "open", seconds(60)));
  ASSERT_TRUE(states_.WaitForValue(PeerConnectionState::kConnected, seconds(60)));
  EchoThousand(channel);
  EXPECT_TRUE(candidate_failures_.Values().empty());
}

class RelayInterop : public PeerConnectionInterop {
 protected:
  RelayInterop() { relay_ = true; }
};

TEST_F(RelayInterop, OurRelayOnlyOfferLibwebrtcAnswerThousandMixedMessages) {
  OurOfferThousandMixedMessages();
  // Every candidate we gave out was a relay one.
  for (const auto& c : pc_->GetStats().local_candidates) EXPECT_EQ(c.CandidateType, ice::CandidateType::kRelay);
}

class WeriftInterop : public PeerConnectionInterop {
 protected:
  WeriftInterop() { library_ = "werift"; }
};

TEST_F(WeriftInterop, OurOfferWeriftAnswerThousandMixedMessages) { OurOfferThousandMixedMessages(); }

}  // namespace
}  // namespace brindlex::webrtc
