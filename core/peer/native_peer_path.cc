// A peer's links to the preparation machinery: heartbeat confirmations of
// its native path and the failure notes of its handshake and heartbeats.
#include "core/peer/native_peer.h"

#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::peer {

// Empty when the peer is closed, has no network or the network's path is not valid.
std::optional<protocol::P2PNativePath> NativePeer::nativePathPointer() {
  std::shared_ptr<nativep2p::Network> network;
  {
    // The copied pointer keeps the network alive once the lock is released, so its path can be
    // read without mu_.
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return std::nullopt;
    network = network_;
  }
  if (!network) return std::nullopt;
  protocol::P2PNativePath path = network->NativePath();
  if (!protocol::Valid(path)) return std::nullopt;
  return path;
}

// True only if the confirmation names the current path and this peer's connection. This first
// comparison turns away stale confirmations early; the one under the lock decides.
bool NativePeer::confirmHeartbeat(const protocol::P2PPathConfirmation& confirmation, bool observe_only) {
  const std::optional<protocol::P2PNativePath> current = nativePathPointer();
  if (!current || *current != confirmation.path || !protocol::Valid(confirmation)) return false;
  std::shared_ptr<nativep2p::Network> confirm;
  {
    std::lock_guard lock(mu_);
    if (confirmation.connection_id != connection_id_) return false;
    // The path is read again under the lock: a change since the first
    // reading answers false.
    if (closed_ || ctx_.Done() || !network_ || network_->NativePath() != confirmation.path) return false;
    // Only the first confirmation of a path is kept and passed on; repeats for the same path are
    // merely observed. With observe_only the stored confirmation stays as it is.
    if (!observe_only && (!path_confirmation_ || path_confirmation_->path != confirmation.path)) {
      path_confirmation_ = confirmation;
      confirm = network_;
    }
    network_->ObserveMatchedHeartbeat(confirmation);
  }
  // Runs after mu_ is released, on the reference taken under it.
  if (confirm) confirm->ConfirmPath(confirmation.path);
  return true;
}

// Runs note only for the connection the peer has now. The empty id is refused separately, or it
// would match a peer whose own id is still empty. The note runs with mu_ held, so it must not call
// peer methods that take it.
template <typename Note>
void NativePeer::noteFailure(std::string_view connection_id, Note note) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx_.Done() || connection_id.empty() || connection_id != connection_id_ || !network_) return;
  note(*network_);
}

void NativePeer::NoteHandshakeFailure(std::string_view connection_id) {
  noteFailure(connection_id, [](nativep2p::Network& network) { network.NoteHandshakeFailure(); });
}

void NativePeer::NoteHeartbeatFailure(std::string_view connection_id) {
  noteFailure(connection_id, [](nativep2p::Network& network) { network.NotePathFailure(); });
}

// Needs only the log identity and not the peer, so the result can be reported without one.
void reportPathCapture(const PeerLogIdentity& identity, const nativep2p::PathCaptureResult& result) {
  if (!identity.logs) return;
  const auto [phase, outcome] = result.PhaseOutcome();
  writePeerRecord(identity, "debug", "Desktop P2P path capture",
               {
                   {"event", json::Quoted("connection.lifecycle")},
                   {"operation", json::Quoted("native_handshake_path_capture")},
                   {"phase", json::Quoted(phase)},
                   {"outcome", json::Quoted(outcome)},
                   {"status", json::Quoted(result.Status)},
                   {"event_count", std::to_string(result.EventCount)},
                   {"entry_count", std::to_string(result.CheckCount)},
                   {"omitted_event_count", std::to_string(result.Dropped)},
               },
               {});
}

// A failed description leaves only a mark, such as "answer_failed" for the kind "answer"; its text
// is passed on only when it was applied.
void NativePeer::captureDescription(std::string_view kind, std::string_view sdp, const Error& err) {
  if (!path_) return;
  if (err) {
    path_->Mark(std::string(kind) + "_failed");
    return;
  }
  path_->SignalDescription(std::string(kind) + "_applied", sdp);
}

// An opened channel outweighs the error: a peer that opened and later timed out is sealed as
// closed_after_channel_open. No error and ErrCancelled both keep the initial status.
void NativePeer::sealPath(const Error& terminal, bool opened) {
  if (!path_) return;
  std::string_view status = "cancelled_before_open";
  if (opened) {
    status = "closed_after_channel_open";
  } else if (terminal && Is(terminal, ErrTimeout())) {
    status = "timed_out";
  } else if (terminal && !Is(terminal, ErrCancelled())) {
    status = "failed_before_open";
  }
  path_->Seal(status);
}

// Empty before there is a connection; every policy other than relay reads as "all".
std::optional<std::string> NativePeer::transportPolicy() {
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
  }
  if (!pc) return std::nullopt;
  return pc->GetConfiguration().ice_transport_policy == webrtc::IceTransportPolicy::kRelay ? "relay" : "all";
}

}  // namespace brindlex::peer
