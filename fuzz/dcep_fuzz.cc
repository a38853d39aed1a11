// Data channel control messages from the peer (DATA_CHANNEL_OPEN and ACK). A
// message that decodes encodes to one that decodes to the same.
// max_len: 65536
#include <span>

#include "core/webrtc/dcep.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::webrtc;
  auto message = DecodeDcep(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  if (message->ack) {
    auto ack = DecodeDcep(EncodeDcepAck());
    brindlex::fuzz::Require(ack && ack->ack);
    return 0;
  }
  brindlex::fuzz::Require(!(message->open.max_retransmits && message->open.max_packet_life_ms));
  auto again = DecodeDcep(EncodeDcepOpen(message->open));
  brindlex::fuzz::Require(again && !again->ack && again->open == message->open);
  return 0;
}
