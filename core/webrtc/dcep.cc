/*
 * Turns channel open requests into wire bytes and parses control messages back, with integers
 * written most significant byte first. An open is a 12-byte header (message type, channel type,
 * priority, parameter, two lengths) followed by the label and then the protocol; an
 * acknowledgement is a single byte. The decoder checks the size before it reads the header,
 * because the Get helpers do no bounds checks of their own.
 */
#include "core/webrtc/dcep.h"

namespace brindlex::webrtc {

namespace {

constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kRexmit = 0x01;
constexpr uint8_t kTimed = 0x02;
constexpr size_t kOpenHeader = 12;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// The byte is promoted to int before the shift, so its bits survive: 0x01 0x00 gives 256.
uint16_t Get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(Get16(d, at)) << 16 | Get16(d, at + 2);
}

}  // namespace

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open) {
  uint8_t type = kReliable;
  uint32_t parameter = 0;
  // max_retransmits wins when both limits are set. The test is for presence, not value, so a limit
  // of 0 is still sent as a limit rather than as reliable.
  if (open.max_retransmits) {
    type = kRexmit;
    parameter = *open.max_retransmits;
  } else if (open.max_packet_life_ms) {
    type = kTimed;
    parameter = *open.max_packet_life_ms;
  }
  if (open.unordered) type |= kUnorderedBit;
  std::vector<uint8_t> out{kTypeOpen, type};
  Put16(out, open.priority);
  Put32(out, parameter);
  Put16(out, static_cast<uint16_t>(open.label.size()));
  Put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> EncodeDcepAck() { return {kTypeAck}; }

Result<DcepMessage> DecodeDcep(std::span<const uint8_t> data) {
  if (data.empty()) return Fail(NewError("dcep: empty message"));
  // Decided on the first byte alone; bytes after it are ignored.
  if (data[0] == kTypeAck) return DcepMessage{true, {}};
  if (data[0] != kTypeOpen) return Fail(NewError("dcep: unknown message type " + std::to_string(data[0])));
  if (data.size() < kOpenHeader) return Fail(NewError("dcep: short open message"));
  DcepMessage message;
  const uint8_t type = data[1];
  message.open.unordered = (type & kUnorderedBit) != 0;
  message.open.priority = Get16(data, 2);
  const uint32_t parameter = Get32(data, 4);
  // With the unordered bit masked off, 0x81 lands on kRexmit.
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kRexmit:
      message.open.max_retransmits = parameter;
      break;
    case kTimed:
      message.open.max_packet_life_ms = parameter;
      break;
    default:
      return Fail(NewError("dcep: unknown channel type " + std::to_string(type)));
  }
  const size_t label_len = Get16(data, 8);
  const size_t protocol_len = Get16(data, 10);
  // Equality refuses trailing bytes as well as truncation, and it bounds the two copies below. A
  // label of 2 and a protocol of 1 need exactly 15 bytes.
  if (data.size() != kOpenHeader + label_len + protocol_len) return Fail(NewError("dcep: open message length mismatch"));
  message.open.label.assign(data.begin() + kOpenHeader, data.begin() + kOpenHeader + label_len);
  message.open.protocol.assign(data.begin() + kOpenHeader + label_len, data.end());
  return message;
}

}  // namespace brindlex::webrtc
