// The data channel establishment protocol (RFC 8832) and the payload protocol
// ids of data channel messages (RFC 8831).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::webrtc {

inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// DATA_CHANNEL_OPEN: how the opener wants the channel to behave.
struct DcepOpen {
  bool unordered = false;
  // At most one of the two; neither means fully reliable.
  std::optional<uint32_t> max_retransmits;
  std::optional<uint32_t> max_packet_life_ms;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> EncodeDcepAck();

// A decoded control message: an open, or an acknowledgement.
struct DcepMessage {
  bool ack = false;
  DcepOpen open;  // when !ack
};

// Refuses unknown message and channel types and lengths that do not add up.
Result<DcepMessage> DecodeDcep(std::span<const uint8_t> data);

}  // namespace brindlex::webrtc
