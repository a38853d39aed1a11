#include "core/webrtc/mux.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::webrtc {
namespace {

TEST(ClassifyPacketTest, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> datagram;
    PacketKind want;
  };
  const Case cases[] = {
      {{}, PacketKind::kUnknown},          {{0}, PacketKind::kStun},          {{3}, PacketKind::kStun},
      {{4}, PacketKind::kUnknown},         {{15}, PacketKind::kUnknown},      {{16}, PacketKind::kZrtp},
      {{19}, PacketKind::kZrtp},           {{20}, PacketKind::kDtls},         {{22, 254, 253}, PacketKind::kDtls},
      {{63}, PacketKind::kDtls},           {{64}, PacketKind::kTurnChannel},  {{79}, PacketKind::kTurnChannel},
      {{80}, PacketKind::kUnknown},        {{127}, PacketKind::kUnknown},     {{128}, PacketKind::kRtp},
      {{191}, PacketKind::kRtp},           {{192}, PacketKind::kUnknown},     {{255}, PacketKind::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyPacket(c.datagram), c.want) << (c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

}  // namespace
}  // namespace brindlex::webrtc
