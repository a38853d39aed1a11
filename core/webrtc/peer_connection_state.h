// The connection state of a peer connection, aggregated from the states of
// its ICE and DTLS transports the way the W3C API defines it.
#pragma once

#include "core/ice/agent_config.h"
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc {

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* PeerConnectionStateName(PeerConnectionState state);

// closed when the connection is closed; failed when either transport failed;
// disconnected when ICE is; new while both are new or closed; connected when
// ICE is connected or completed and DTLS connected; connecting otherwise.
PeerConnectionState AggregateConnectionState(bool closed, ice::ConnectionState ice, TransportState dtls);

}  // namespace brindlex::webrtc
