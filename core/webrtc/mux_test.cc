/*
 * Checks the first-byte ranges of ClassifyPacket and the queueing of early packets in Mux. The mux
 * test runs on a scripted lower transport that hands datagrams to the mux on the calling thread,
 * so results can be checked as soon as Deliver or OnReceive returns.
 */
#include "core/webrtc/mux.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace brindlex::webrtc {
namespace {

TEST(ClassifyPacketTest, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> datagram;
    PacketKind want;
  };
  // Covers both ends of each range and the values just outside, such as 63 and 64, where DTLS
  // gives way to TURN.
  const Case cases[] = {
      {{}, PacketKind::kUnknown},          {{0}, PacketKind::kStun},          {{3}, PacketKind::kStun},
      {{4}, PacketKind::kUnknown},         {{15}, PacketKind::kUnknown},      {{16}, PacketKind::kZrtp},
      {{19}, PacketKind::kZrtp},           {{20}, PacketKind::kDtls},         {{22, 254, 253}, PacketKind::kDtls},
      {{63}, PacketKind::kDtls},           {{64}, PacketKind::kTurnChannel},  {{79}, PacketKind::kTurnChannel},
      {{80}, PacketKind::kUnknown},        {{127}, PacketKind::kUnknown},     {{128}, PacketKind::kRtp},
      {{191}, PacketKind::kRtp},           {{192}, PacketKind::kUnknown},     {{255}, PacketKind::kUnknown},
  };
  for (const Case& c : cases) {
    // An empty datagram has no first byte to print, so -1 stands in; being an int, it also makes
    // the byte print as a number.
    EXPECT_EQ(ClassifyPacket(c.datagram), c.want) << (c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

// The lower transport of a mux under test: the test delivers its datagrams.
class ScriptedLower final : public PacketTransport {
 public:
  Error Send(std::span<const uint8_t>) override { return {}; }
  void OnReceive(ReceiveCallback callback) override {
    std::lock_guard lock(mu_);
    receive_ = std::move(callback);
  }
  void OnStateChange(StateCallback) override {}
  TransportState State() const override { return TransportState::kConnected; }
  void Close() override {}
  void Deliver(std::span<const uint8_t> datagram) {
    ReceiveCallback receive;
    {
      std::lock_guard lock(mu_);
      receive = receive_;
    }
    if (receive) receive(datagram);
  }

 private:
  std::mutex mu_;
  ReceiveCallback receive_;  // guarded by mu_
};

// Packets for an endpoint that does not exist yet wait for it, 64 at most;
// the rest are dropped.
TEST(MuxTest, KeepsSixtyFourEarlyPacketsForAMissingEndpoint) {
  auto lower = std::make_shared<ScriptedLower>();
  auto mux = Mux::Create(lower, nullptr);
  // 22 marks DTLS and the second byte numbers the packet: 0 to 63 fill the queue, 64 to 99 are
  // dropped.
  for (int i = 0; i < 100; ++i) lower->Deliver(std::vector<uint8_t>{22, static_cast<uint8_t>(i)});
  auto endpoint = mux->NewEndpoint(PacketKind::kDtls);
  std::vector<int> received;
  endpoint->OnReceive([&](std::span<const uint8_t> d) { received.push_back(d[1]); });
  ASSERT_EQ(received.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], i);
  // Once it exists, packets reach it directly.
  lower->Deliver(std::vector<uint8_t>{22, 200});
  ASSERT_EQ(received.size(), 65u);
  EXPECT_EQ(received.back(), 200);
  // received is destroyed before endpoint, so the endpoint leaves the mux while the vector its
  // receiver writes to still exists.
  endpoint->Close();
}

}  // namespace
}  // namespace brindlex::webrtc
