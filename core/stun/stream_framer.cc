/*
 * Cuts a TCP or TLS byte stream back into messages: Feed appends to buffer_, and Next, called
 * until it returns none, copies out one message and moves start_ past it.
 */
#include "core/stun/stream_framer.h"

#include "core/stun/channel_data.h"
#include "core/stun/message.h"

namespace brindlex::stun {

// With 50 of 100 bytes consumed the front is erased; with 40 it stays, so an erase never moves
// more bytes than it removes.
void StreamFramer::Feed(std::span<const uint8_t> bytes) {
  // Drop what was consumed before growing, so the buffer stays as large as
  // one message plus one read.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<std::vector<uint8_t>>> StreamFramer::Next() {
  const std::span<const uint8_t> held = std::span<const uint8_t>(buffer_).subspan(start_);
  // Both headers carry their length in bytes 2 and 3.
  if (held.size() < 4) return std::nullopt;
  size_t message_size = 0;
  size_t frame_size = 0;
  const size_t length = ReadU16(held.data() + 2);
  switch (held[0] & 0xC0) {
    case 0x00:
      message_size = frame_size = kHeaderSize + length;
      break;
    case 0x40:
      message_size = kChannelDataHeaderSize + length;
      // Rounds up to a multiple of 4: a 9-byte message takes 12 bytes, an 8-byte one stays at 8.
      // The padding must have arrived too before the message is returned.
      frame_size = (message_size + 3) & ~size_t{3};
      break;
    default:
      return Fail(NewError("stream carries neither STUN nor ChannelData"));
  }
  if (held.size() < frame_size) return std::nullopt;
  std::vector<uint8_t> message(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(message_size));
  start_ += frame_size;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return message;
}

std::vector<uint8_t> FrameForStream(std::span<const uint8_t> message) {
  std::vector<uint8_t> out(message.begin(), message.end());
  if (IsChannelData(message)) out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

}  // namespace brindlex::stun
