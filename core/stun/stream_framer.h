// Splits a byte stream into whole STUN and ChannelData messages, the way TURN
// over TCP and TLS carries them: a STUN message by its header's length, a
// ChannelData message by its header plus padding to 4 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"

namespace brindlex::stun {

// Not thread-safe; one reader feeds it.
class StreamFramer {
 public:
  // Appends bytes read from the stream.
  void Feed(std::span<const uint8_t> bytes);
  // The next whole message, without stream padding; none while more bytes
  // are needed. A first byte that starts neither kind of message is an
  // error, after which the stream cannot be resynchronised.
  Result<std::optional<std::vector<uint8_t>>> Next();
  // Bytes held that do not make a whole message yet.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

// The stream form of one outgoing message: STUN as is, ChannelData padded.
std::vector<uint8_t> FrameForStream(std::span<const uint8_t> message);

}  // namespace brindlex::stun
