/*
 * Gives each transport state a fixed name as a string literal.
 */
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc {

const char* TransportStateName(TransportState state) {
  switch (state) {
    case TransportState::kNew:
      return "new";
    case TransportState::kConnecting:
      return "connecting";
    case TransportState::kConnected:
      return "connected";
    case TransportState::kFailed:
      return "failed";
    case TransportState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "closed";
}

}  // namespace brindlex::webrtc
