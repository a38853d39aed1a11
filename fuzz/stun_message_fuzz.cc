// STUN and TURN messages from the network: the message, every attribute
// reader over it, its integrity and fingerprint checks, ChannelData, and the
// same bytes as a TCP or TLS stream through the framer.
// max_len: 65535
#include <span>
#include <vector>

#include "core/stun/attributes.h"
#include "core/stun/channel_data.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"
#include "core/stun/stream_framer.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::stun;
  const std::span<const uint8_t> bytes(data, size);
  (void)DecodeChannelData(bytes);
  if (auto message = Message::Decode(bytes)) {
    for (uint16_t type : {kAttrUsername, kAttrRealm, kAttrNonce, kAttrSoftware}) (void)GetText(*message, type);
    for (uint16_t type : {kAttrData, kAttrUnknownAttributes}) (void)GetBytes(*message, type);
    for (uint16_t type : {kAttrXorMappedAddress, kAttrXorPeerAddress, kAttrXorRelayedAddress}) {
      (void)GetXorAddress(*message, type);
    }
    (void)GetErrorCode(*message);
    (void)GetU32(*message, kAttrLifetime);
    (void)GetChannelNumber(*message);
    (void)GetRequestedTransport(*message);
    (void)AttrControl::GetFrom(*message);
    (void)PriorityAttr::GetFrom(*message);
    (void)NominationAttribute::GetFromWithType(*message, kAttrNomination);
    static const uint8_t kKey[] = {'k', 'e', 'y'};
    (void)CheckMessageIntegrity(*message, kKey);
    (void)CheckFingerprint(*message);
  }
  StreamFramer framer;
  // Fed in two pieces, as a stream may split it anywhere.
  const size_t split = size / 2;
  framer.Feed(bytes.first(split));
  framer.Feed(bytes.subspan(split));
  for (int i = 0; i < 64; ++i) {
    auto next = framer.Next();
    if (!next || !next->has_value()) break;
  }
  return 0;
}
