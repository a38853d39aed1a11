// Our offer against headless Chromium, both in network namespace "a":
// Chromium hides its local addresses behind ".local" names, which our agent
// resolves with multicast DNS on the namespace's link; the channel opens
// once and a message goes there and back. Skipped without namespaces (root)
// or without chromium.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/chromium_peer.h"
#include "core/webrtc/testing/waiter.h"
#include "tests/netns/netns.h"

namespace brindlex::webrtc {
namespace {

using std::chrono::seconds;
using testing::ChromiumPeer;
using testing::Waiter;

// Answers the offer in the page with the candidates gathered; the channel the
// offer opens echoes what it receives, and window.opened tells its label
// once it is open.
std::string AnswerScript(const std::string& offer) {
  return R"((async () => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.opened = new Promise((resolve) => {
    pc.ondatachannel = (event) => {
      const channel = event.channel;
      channel.onmessage = (m) => channel.send(m.data);
      if (channel.readyState === 'open') resolve(channel.label); else channel.onopen = () => resolve(channel.label);
    };
  });
  await pc.setRemoteDescription({ type: 'offer', sdp: )" +
         nlohmann::json(offer).dump() + R"( });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
  return pc.localDescription.sdp;
})())";
}

TEST(ChromiumInterop, OurOfferOpensOnceWithChromiumHostNamesBehindMulticastDns) {
  if (!brindlex::testing::netns::Available()) GTEST_SKIP() << "network namespaces need root";
  if (!ChromiumPeer::Available()) GTEST_SKIP() << "chromium is not installed";
  auto topology = brindlex::testing::netns::Topology::Create();
  ASSERT_TRUE(topology.has_value()) << topology.error().text();
  // What the connection's callbacks reach, declared before it.
  std::atomic<int> opens{0};
  Waiter<std::string> echoes;
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.Start((*topology)->dir() + "/chromium", {"ip", "netns", "exec", (*topology)->Namespace("a")}));
  std::shared_ptr<PeerConnection> pc;
  SettingEngine settings;
  settings.mdns_mode = ice::MulticastDNSMode::kQueryOnly;
  ASSERT_FALSE((*topology)->RunIn("a", [&] { pc = PeerConnection::Create({}, settings).value(); }));
  auto channel = pc->CreateDataChannel("brindlex").value();
  channel->OnOpen([&] { ++opens; });
  channel->OnMessage([&](bool, std::span<const uint8_t> d) { echoes.Add(std::string(d.begin(), d.end())); });
  ASSERT_TRUE(pc->SetLocalDescription(pc->CreateOffer().value()).ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
  ASSERT_TRUE(pc->WaitForGatheringComplete(ctx).ok());
  cancel({});

  auto answer = chromium.Evaluate(AnswerScript(pc->LocalDescription()->sdp));
  ASSERT_TRUE(answer && answer->is_string());
  auto params = ReadDataChannelParams(ParseSdp(answer->get<std::string>()).value());
  ASSERT_TRUE(params.has_value()) << params.error().text();
  ASSERT_FALSE(params->candidates.empty());
  for (const auto& c : params->candidates) EXPECT_NE(c.find(".local "), std::string::npos) << c;
  ASSERT_TRUE(pc->SetRemoteDescription({SdpType::kAnswer, answer->get<std::string>()}).ok());

  ASSERT_TRUE(testing::PollUntil([&] { return opens.load() > 0; }, seconds(60)));
  auto label = chromium.Evaluate("window.opened");
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, "brindlex");
  ASSERT_TRUE(channel->SendText("over mDNS").ok());
  EXPECT_TRUE(echoes.WaitForValue("over mDNS", seconds(30)));
  EXPECT_EQ(opens.load(), 1);
  EXPECT_TRUE(testing::PollUntil([&] { return pc->ConnectionState() == PeerConnectionState::kConnected; }))
      << PeerConnectionStateName(pc->ConnectionState());
  pc->Close();
}

}  // namespace
}  // namespace brindlex::webrtc
