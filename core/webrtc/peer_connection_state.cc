/*
 * Reduces the ICE and DTLS transport states of a peer connection to one connection state, through
 * ordered checks of which the first match wins, and gives each state its text name.
 */
#include "core/webrtc/peer_connection_state.h"

namespace brindlex::webrtc {

const char* PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, as every enumerator returns above.
  return "closed";
}

PeerConnectionState AggregateConnectionState(bool closed, ice::ConnectionState ice, TransportState dtls) {
  using IceState = ice::ConnectionState;
  if (closed) return PeerConnectionState::kClosed;
  // Failure outranks disconnection: ICE disconnected with DTLS failed gives failed.
  if (ice == IceState::kFailed || dtls == TransportState::kFailed) return PeerConnectionState::kFailed;
  if (ice == IceState::kDisconnected) return PeerConnectionState::kDisconnected;
  const bool ice_idle = ice == IceState::kNew || ice == IceState::kClosed;
  const bool dtls_idle = dtls == TransportState::kNew || dtls == TransportState::kClosed;
  // Both must be idle; ICE new with DTLS connecting goes on to connecting.
  if (ice_idle && dtls_idle) return PeerConnectionState::kNew;
  if ((ice == IceState::kConnected || ice == IceState::kCompleted) && dtls == TransportState::kConnected) {
    return PeerConnectionState::kConnected;
  }
  return PeerConnectionState::kConnecting;
}

}  // namespace brindlex::webrtc
