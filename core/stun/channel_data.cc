/*
 * Frames application data with a 4-byte header of channel and length, and parses such a frame into
 * a view that borrows the caller's bytes.
 */
#include "core/stun/channel_data.h"

#include <cstring>

#include "core/stun/message.h"

namespace brindlex::stun {

std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad_to_4) {
  const size_t size = kChannelDataHeaderSize + data.size();
  // Rounds up to a multiple of 4: 5 data bytes make 9, padded to 12. The padding is zero from
  // initialization, and the length field still says 5.
  std::vector<uint8_t> out(pad_to_4 ? (size + 3) & ~size_t{3} : size);
  PutU16(out.data(), channel);
  PutU16(out.data() + 2, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + kChannelDataHeaderSize, data.data(), data.size());
  return out;
}

Result<ChannelDataView> DecodeChannelData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kChannelDataHeaderSize) return Fail(NewError("ChannelData message is too short"));
  const uint16_t channel = ReadU16(bytes.data());
  if (channel < kMinChannel || channel > kMaxChannel) return Fail(NewError("ChannelData number is out of range"));
  const size_t length = ReadU16(bytes.data() + 2);
  // The first check ensures the header is there, so this subtraction cannot wrap.
  if (bytes.size() - kChannelDataHeaderSize < length) return Fail(NewError("ChannelData length exceeds the message"));
  return ChannelDataView{channel, bytes.subspan(kChannelDataHeaderSize, length)};
}

}  // namespace brindlex::stun
