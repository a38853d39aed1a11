// TURN ChannelData messages (RFC 8656): a channel number in 0x4000..0x7FFF,
// a 2-byte length and the application data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.h"

namespace brindlex::stun {

inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x7FFF;
inline constexpr size_t kChannelDataHeaderSize = 4;

struct ChannelDataView {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};

// Whether bytes start like a ChannelData message (first two bits 01).
inline bool IsChannelData(std::span<const uint8_t> bytes) {
  return bytes.size() >= kChannelDataHeaderSize && (bytes[0] & 0xC0) == 0x40;
}

// The message; pad_to_4 adds the zero padding that streams carry.
std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad_to_4);

// The header's length must fit in bytes; trailing padding is ignored. The
// view points into bytes.
Result<ChannelDataView> DecodeChannelData(std::span<const uint8_t> bytes);

}  // namespace brindlex::stun
