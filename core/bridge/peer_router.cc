/*
 * Answers one command in three stages: a gate under the host lock, the operations that need only
 * the document's peer owner, then those on one peer looked up by peer_id. performPeer runs the
 * last group and hands the names it does not match to performPhaseCommand before it answers an
 * unsupported command. The owner's shared_ptr is copied inside the gate, so the owner lives on
 * while the operation runs without the lock.
 */
#include "core/bridge/peer_router.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/bridge/bridge_errors.h"
#include "core/bridge/host_state.h"
#include "core/peer/peer_owner.h"
#include "core/protocol/contracts.h"

namespace brindlex::bridge {

namespace {

constexpr int64_t kICEPhaseReceiverVersion = 1;
constexpr int64_t kICEPathFactVersion = 1;

// A result that a JSON object text already holds; null when there is none.
void WriteRawObject(json::Writer& w, const json::RawMessage& object) {
  // An empty text would leave the reply's result key without a value, so it is written as JSON
  // null; a failed p2p_stats without statistics answers null this way.
  if (object.empty()) {
    w.Null();
  } else {
    w.Raw(object.text);
  }
}

// The address-family phase commands and the failure notes; none for any
// other name.
std::optional<Outcome> performPhaseCommand(peer::Peer& peer, const Command& cmd) {
  const std::string& name = cmd.operation;
  if (name == "p2p_phase_record") return Failed(peer.ReceivePhaseSignal(cmd.phase_signal, cmd.phase_request_id));
  if (name == "p2p_prepare_phase") {
    return Failed(peer.PreparePhase(cmd.phase_description, cmd.phase_request_id, cmd.ice_phase_peer_support));
  }
  if (name == "p2p_phase_reception") {
    // The lambda borrows this local by reference, which holds because WithResult runs it before
    // returning.
    const json::RawMessage reception = peer.PhaseReception();
    return WithResult([&](json::Writer& w) { WriteRawObject(w, reception); });
  }
  if (name == "p2p_phase_offer_sent") {
    return Failed(peer.PhaseOfferSent(cmd.phase_request_id, cmd.phase_sdp, cmd.written_phase));
  }
  if (name == "p2p_phase_signal_sent") return Failed(peer.PhaseSignalSent(cmd.phase_request_id, cmd.phase_signal));
  if (name == "p2p_retire_phase") {
    peer.RetirePhase(cmd.phase_request_id);
    // An empty outcome means done and becomes the reply {}; nullopt, by contrast, sends the caller
    // on to its unsupported-command failure.
    return Outcome();
  }
  // The page names the connection in request_id.
  if (name == "p2p_handshake_failure") {
    peer.NoteHandshakeFailure(cmd.request_id);
    return Outcome();
  }
  if (name == "p2p_heartbeat_failure") {
    peer.NoteHeartbeatFailure(cmd.request_id);
    return Outcome();
  }
  return std::nullopt;
}

// Where the peer returns a value beside its error, both go into the outcome, so a failed send
// still answers its buffer numbers. Where it returns an error alone, the outcome has no result.
Outcome performPeer(peer::Peer& peer, const Command& cmd) {
  const std::string& name = cmd.operation;
  if (name == "p2p_poll") {
    // This call may wait for a long time; the host lock was released before it, so other commands
    // still get through the gate.
    auto [event, err] = peer.Poll();
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, event); }, err);
  }
  if (name == "p2p_send") {
    auto [buffer, err] = peer.Send(cmd.text, cmd.data, cmd.binary);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, buffer); }, err);
  }
  if (name == "p2p_local") return Failed(peer.Description(cmd.description.type, cmd.description.sdp, true));
  if (name == "p2p_remote") {
    // The reception is read after the description has been accepted; a failure returns first and
    // carries no result.
    if (Error err = peer.Description(cmd.description.type, cmd.description.sdp, false)) return Failed(err);
    const json::RawMessage reception = peer.PhaseReception();
    return WithResult([&](json::Writer& w) { WriteRawObject(w, reception); });
  }
  if (name == "p2p_offer") {
    auto [description, err] = peer.Offer(cmd.offer_options);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, description); }, err);
  }
  if (name == "p2p_stats") {
    auto [stats, err] = peer.Stats();
    return WithResult([&](json::Writer& w) { WriteRawObject(w, stats); }, err);
  }
  if (name == "p2p_channel") return Failed(peer.CreateChannel(cmd.label));
  if (name == "p2p_candidate") {
    const peer::ICECandidateInit& c = cmd.candidate;
    return Failed(peer.Candidate(c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment));
  }
  if (name == "p2p_configuration") return Failed(peer.SetConfiguration(cmd.peer_config.ice_servers, cmd.request_id));
  if (name == "p2p_revoke_hints") {
    peer.RevokeHints();
    return {};
  }
  // Both names make the same call and differ in its last argument. A heartbeat that does not match
  // is the result false, not a failure.
  if (name == "p2p_confirm_path" || name == "p2p_observe_heartbeat") {
    const bool confirmed = peer.confirmHeartbeat(cmd.path_confirmation, name == "p2p_observe_heartbeat");
    return WithResult([&](json::Writer& w) { w.Bool(confirmed); });
  }
  if (std::optional<Outcome> outcome = performPhaseCommand(peer, cmd)) return *std::move(outcome);
  return Failed(NewError("unsupported native peer command"));
}

}  // namespace

Outcome DispatchPeer(const Command& cmd) {
  std::shared_ptr<peer::PeerOwner> owner;
  {
    hostState& h = Host();
    std::lock_guard<std::mutex> lock(h.mu);
    // Tested before the epoch, so a stopped host answers stopped whatever epoch the command
    // carries.
    if (h.stopped || !h.peers) return Failed(ErrHostStopped());
    // Any difference counts: at document 2, epochs 1 and 3 are both refused, before the name is
    // looked at.
    if (cmd.document_epoch != h.document) return Failed(ErrDocumentSuperseded());
    owner = h.peers;
  }

  const std::string& name = cmd.operation;
  if (name == "p2p_turn_probe") {
    const peer::TURNProbeInput& probe = cmd.turn_probe;
    auto [status, err] =
        owner->SyncTURNProbe(probe.account_id, probe.nodes, probe.online, probe.network_changed, probe.relay_failed);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, status); }, err);
  }
  if (name == "p2p_turn_probe_forget") return Failed(owner->ForgetTURNProbe(cmd.turn_probe.account_id));
  if (name == "p2p_capabilities") {
    const peer::P2PCapabilities capabilities{
        .ice_phase_receiver_version = kICEPhaseReceiverVersion,
        .ice_path_fact_version = kICEPathFactVersion,
        .ice_phase_enabled = protocol::P2PICEPhaseSchema().Enabled,
    };
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, capabilities); });
  }
  if (name == "p2p_create") {
    Result<std::string> id = owner->Create(cmd.peer_config);
    // The lambda runs after a failure too, so id is read only when it holds a value; a failed
    // create answers "" beside its error, and a failed p2p_startup_family answers 0.
    return WithResult([&](json::Writer& w) { w.String(id ? *id : std::string()); }, id ? Error() : id.error());
  }
  if (name == "p2p_startup_family") {
    Result<int> family = owner->StartupFamily(cmd.peer_config);
    return WithResult([&](json::Writer& w) { w.Int(family ? *family : 0); }, family ? Error() : family.error());
  }
  if (name == "p2p_forget_preference") {
    owner->ForgetSuccessfulPath(cmd.peer_config);
    return {};
  }
  if (name == "p2p_close") {
    // Goes to the owner by id and not through Get below, so an unknown peer_id can still answer an
    // observation.
    auto [observation, err] = owner->RemoveObserved(cmd.peer_id);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, observation); }, err);
  }

  // The look-up precedes the name check: an unknown name with an unknown peer_id answers the
  // look-up's failure. found also keeps the peer alive until the return, even if a close removes
  // it from the owner meanwhile.
  Result<std::shared_ptr<peer::Peer>> found = owner->Get(cmd.peer_id);
  if (!found) return Failed(found.error());
  peer::Peer& peer = **found;
  // Peer failures may quote descriptions, credentials and addresses; the
  // peer marks its own private values so that no summary shows them.
  Outcome outcome = performPeer(peer, cmd);
  outcome.error = peer.PrivateError(outcome.error);
  return outcome;
}

}  // namespace brindlex::bridge
