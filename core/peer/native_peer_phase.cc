// The address-family phase commands of a peer: each checks that it belongs
// to the current offer and hands its text to the current phase session; the
// session's records leave as "phase_signal" events.
#include "core/peer/native_peer.h"

#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::peer {

namespace {

// Keys repeat the field names, capitals included, and are written even when zero or false, so a
// reader finds the same set of keys in each report.
void WritePhaseState(json::Writer& w, const ice::PhaseState& s) {
  w.BeginObject();
  w.Key("Generation").Uint(s.Generation);
  w.Key("Family").Int(s.Family);
  w.Key("Released").Bool(s.Released);
  w.Key("Sealed").Bool(s.Sealed);
  w.Key("Finished").Bool(s.Finished);
  w.Key("Cancelled").Bool(s.Cancelled);
  w.Key("LocalDone").Bool(s.LocalDone);
  w.Key("PreparationFailed").Bool(s.PreparationFailed);
  w.Key("TimeoutRetryBlocked").Bool(s.TimeoutRetryBlocked);
  w.Key("PrimaryDone").Bool(s.PrimaryDone);
  w.Key("RemoteDone").Bool(s.RemoteDone);
  w.Key("FailedPairs").Int(s.FailedPairs);
  w.Key("LocalCandidates").Int(s.LocalCandidates);
  w.Key("PendingInputs").Int(s.PendingInputs);
  w.Key("PendingChecks").Int(s.PendingChecks);
  w.Key("ValidPairs").Int(s.ValidPairs);
  w.Key("JobsStarted4").Uint(s.JobsStarted4);
  w.Key("JobsStarted6").Uint(s.JobsStarted6);
  w.Key("JobsFinished4").Uint(s.JobsFinished4);
  w.Key("JobsFinished6").Uint(s.JobsFinished6);
  w.Key("NetworkWork4").Uint(s.NetworkWork4);
  w.Key("NetworkWork6").Uint(s.NetworkWork6);
  w.EndObject();
}

void WritePhaseSnapshot(json::Writer& w, const nativep2p::PhaseSnapshot& s) {
  w.BeginObject();
  w.Key("Family").Int(s.Family);
  w.Key("Agreed").Bool(s.Agreed);
  w.Key("LocalSDP").Bool(s.LocalSDP);
  w.Key("RemoteSDP").Bool(s.RemoteSDP);
  w.Key("Opened").Bool(s.Opened);
  w.Key("Closed").Bool(s.Closed);
  w.Key("LocalSequence").Uint(s.LocalSequence);
  w.Key("LocalWritten").Uint(s.LocalWritten);
  w.Key("RemoteSequence").Uint(s.RemoteSequence);
  // Written as null when there is no value, which keeps "none yet" distinct from a last sequence
  // of 0.
  w.Key("RemoteLast");
  if (s.RemoteLast) {
    w.Uint(*s.RemoteLast);
  } else {
    w.Null();
  }
  w.Key("Native");
  WritePhaseState(w, s.Native);
  w.EndObject();
}

}  // namespace

// Starts the initial phase and renewals alike. It checks the request, opens the evidence, begins a
// session on the network, makes it the current one and closes its predecessor. The errors it
// returns come before the first change, so a refused renewal leaves the running session and its
// offer identity as they were.
Error NativePeer::preparePhase(const std::shared_ptr<nativep2p::Network>& network,
                               const protocol::P2PICEPhaseDescription& description, std::string_view offer,
                               bool renewal, std::optional<bool> peer_support) {
  if (offer.empty() || description.direction != "offer") {
    return NewError("ICE phase requires an exact offer identity");
  }
  std::shared_ptr<nativep2p::PhaseSession> current;
  std::shared_ptr<nativep2p::PathICEPhaseCapture> initial;
  {
    // The members are copied and the lock is released, because the session callbacks take mu_
    // themselves; holding it while calling into the network or a session could deadlock.
    std::lock_guard lock(mu_);
    current = phase_session_;
    initial = phase_capture_;
  }
  if (renewal && current) {
    const int family = current->Family();
    // "v4-first" keeps family 4 and any other mode keeps family 6. With the current session in 6,
    // "v6-fallback" passes and "v4-first" is refused.
    const bool keeps = description.mode == "v4-first" ? family == 4 : family == 6;
    if (!keeps) return NewError("ICE renewal changed the active family");
  }
  // The initial phase records into its own evidence; a renewal opens new
  // evidence under the initial phase's authorization, with the attempt as
  // parent (none when the capture refuses the identity or is sealed).
  std::shared_ptr<nativep2p::ICEPhaseCapture> capture = initial;
  // Comes after the family check so that a refused renewal opens no evidence.
  if (renewal) capture = initial ? initial->Renewal(offer, peer_support) : nullptr;

  // The callbacks reach the session through this slot, filled once the
  // session exists; until the session is stored as the current one they
  // are refused like a retired session's.
  auto slot = std::make_shared<std::weak_ptr<nativep2p::PhaseSession>>();
  // The session receives these callbacks, so they hold the peer and the session weakly. Strong
  // references would let the callbacks keep their own session alive and would tie the peer's life
  // to it.
  const std::weak_ptr<NativePeer> weak = weak_from_this();
  nativep2p::PhaseCallbacks callbacks;
  callbacks.Capture = capture;
  // Send only queues an event and returns before the record is written. The session learns of the
  // write later, when PhaseSignalSent is called with the same offer identity.
  callbacks.DeferredWrites = true;
  callbacks.Send = [weak, slot](const std::string& text) -> Error {
    std::shared_ptr<NativePeer> self = weak.lock();
    if (!self) return NewError("ICE phase offer retired");
    return self->sendPhaseRecord(slot->lock(), text);
  };
  callbacks.Apply = [weak, slot](const nativep2p::CandidateInit& init) -> Error {
    std::shared_ptr<NativePeer> self = weak.lock();
    if (!self) return NewError("ICE phase candidate belongs to a retired offer");
    return self->applyPhaseCandidate(slot->lock(), init);
  };
  callbacks.Failure = [weak, slot, renewal](const Error& failure) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) self->phaseFailure(slot->lock(), renewal, failure);
  };
  std::shared_ptr<nativep2p::PhaseSession> session =
      network->BeginICEPhase(description, /*initiator=*/true, renewal, std::move(callbacks));
  *slot = session;

  std::shared_ptr<nativep2p::PhaseSession> previous;
  {
    std::lock_guard lock(mu_);
    // The session and its offer identity change under one lock, so the commands that compare the
    // identity and take the session in one step get a matching pair.
    previous = std::move(phase_session_);
    phase_session_ = session;
    phase_request_id_ = std::string(offer);
  }
  // Closed after the swap and outside the lock: whatever the old session still calls back is by
  // then refused by isCurrentPhase, which needs mu_.
  if (previous) previous->Close();
  return {};
}

// The gate of the session callbacks. A null session, as from an unfilled or expired slot, a
// replaced one, a closed one and one of a closed peer are refused alike.
bool NativePeer::isCurrentPhase(const std::shared_ptr<nativep2p::PhaseSession>& session) {
  if (!session) return false;
  {
    std::lock_guard lock(mu_);
    if (session != phase_session_ || closed_) return false;
  }
  return !session->Closed();
}

Error NativePeer::sendPhaseRecord(const std::shared_ptr<nativep2p::PhaseSession>& session, const std::string& text) {
  if (!isCurrentPhase(session)) return NewError("ICE phase offer retired");
  std::string offer;
  {
    std::lock_guard lock(mu_);
    offer = phase_request_id_;
  }
  // The record leaves with its offer identity and family, so the receiver of the event can return
  // that identity to PhaseSignalSent.
  PeerEvent event;
  event.kind = "phase_signal";
  event.phase_signal = text;
  event.phase_request_id = std::move(offer);
  event.phase_family = session->Family();
  // Waits for room until the peer ends; a lost record is no failure of the
  // session, the peer is over.
  postEvent(std::move(event));
  return {};
}

Error NativePeer::applyPhaseCandidate(const std::shared_ptr<nativep2p::PhaseSession>& session,
                                      const nativep2p::CandidateInit& init) {
  if (!isCurrentPhase(session)) return NewError("ICE phase candidate belongs to a retired offer");
  // From here a candidate of the phase takes the same route as one given to the peer directly.
  return Candidate(init.candidate, init.sdpMid, init.sdpMLineIndex, init.usernameFragment);
}

// The failure of an initial phase ends the peer. A renewal's failure closes just that session and
// is reported as a warning; the closed session stays stored, so its later records are refused
// while the peer runs on.
void NativePeer::phaseFailure(const std::shared_ptr<nativep2p::PhaseSession>& session, bool renewal,
                              const Error& failure) {
  if (!isCurrentPhase(session)) return;
  if (renewal) {
    session->Close();
    reportScopedDiagnostic("", "warn", failure);
    return;
  }
  fail(failure);
}

std::shared_ptr<nativep2p::PhaseSession> NativePeer::phaseSession() {
  std::lock_guard lock(mu_);
  return phase_session_;
}

std::string NativePeer::phaseRequestID() {
  std::lock_guard lock(mu_);
  return phase_request_id_;
}

// Kept until PhaseOfferSent takes it, which happens once.
void NativePeer::setStartupPreference(nativep2p::PreferenceScope scope) {
  std::lock_guard lock(mu_);
  startup_preference_ = std::move(scope);
}

// Has to be set before preparePhase: the initial phase records into this capture, and renewals
// derive theirs from it. Without it a renewal runs with no evidence.
void NativePeer::setPhaseCapture(std::shared_ptr<nativep2p::PathICEPhaseCapture> capture) {
  std::lock_guard lock(mu_);
  phase_capture_ = std::move(capture);
}

Error NativePeer::PreparePhase(const protocol::P2PICEPhaseDescription& description, std::string_view phase_request_id,
                               std::optional<bool> peer_support) {
  // Held through the whole renewal so that two of them cannot interleave between reading the
  // current session and replacing it. mu_ is taken inside it, in that order.
  std::lock_guard negotiation(negotiation_mu_);
  std::shared_ptr<nativep2p::Network> network;
  bool phased = false;
  {
    std::lock_guard lock(mu_);
    network = network_;
    // A session that is already closed still counts, so a retired or failed phase can be renewed.
    phased = phase_session_ != nullptr;
  }
  if (!network || !phased) return NewError("ICE phase was not negotiated on this peer");
  return preparePhase(network, description, phase_request_id, /*renewal=*/true, peer_support);
}

Error NativePeer::ReceivePhaseSignal(std::string_view phase_signal, std::string_view phase_request_id) {
  std::shared_ptr<nativep2p::PhaseSession> session;
  {
    std::lock_guard lock(mu_);
    // Without a phase the stored identity is empty, so an empty argument passes and the text is
    // judged below.
    if (phase_request_id != phase_request_id_) return NewError("ICE phase record belongs to another offer");
    session = phase_session_;
  }
  if (session) return session->Receive(std::string(phase_signal));
  // With no session nothing can succeed; the text is parsed to choose the error. Unreadable text
  // gives the decoding error, "{}" reports that no phase record is present, and a proper record
  // reports that the protocol was not negotiated.
  Result<std::optional<protocol::P2PICEPhaseSignal>> signal = protocol::ReadP2PICEPhaseSignal(phase_signal);
  if (!signal) return signal.error();
  if (!*signal) return NewError("native phase entry requires a phase record");
  return NewError("native ICE phase protocol is not negotiated");
}

json::RawMessage NativePeer::PhaseReception() {
  std::optional<protocol::P2PICEPhaseDescription> description;
  std::optional<protocol::P2PPathConfirmation> confirmation;
  std::shared_ptr<nativep2p::PhaseSession> session;
  Error read_error;
  {
    std::lock_guard lock(mu_);
    description = phase_description_;
    confirmation = path_confirmation_;
    session = phase_session_;
    read_error = phase_read_error_;
  }
  json::Writer w;
  w.BeginObject();
  // Tells whether a session is stored, not whether it is open: after RetirePhase this stays true
  // and the snapshot shows Closed.
  w.Key("enabled").Bool(session != nullptr);
  w.Key("description");
  if (description) {
    protocol::WriteJson(w, *description);
  } else {
    w.Null();
  }
  if (confirmation) {
    w.Key("path_confirmation");
    protocol::WriteJson(w, *confirmation);
  }
  if (session) {
    w.Key("family").Int(session->Family());
    auto [snapshot, snapshot_error] = session->Snapshot();
    w.Key("phase");
    // The snapshot is written even when taking it reported an error; the error is added beside it.
    WritePhaseSnapshot(w, snapshot);
    if (snapshot_error) w.Key("phase_error").String(snapshot_error.text());
  }
  if (read_error) w.Key("issue").String(read_error.text());
  w.EndObject();
  return json::RawMessage{w.Take()};
}

Error NativePeer::PhaseOfferSent(std::string_view phase_request_id, std::string_view phase_sdp,
                                 const std::optional<protocol::P2PICEPhaseDescription>& written_phase) {
  std::shared_ptr<nativep2p::PhaseSession> session;
  std::string connection_id;
  {
    std::lock_guard lock(mu_);
    if (!phase_session_ || phase_request_id != phase_request_id_) return NewError("ICE phase offer identity mismatch");
    session = phase_session_;
    connection_id = connection_id_;
  }
  // The session hears of the write before the adoption below is considered, and an error from it
  // ends the call with the start-up preference still in place.
  session->ObserveLocalDescriptionWrite(written_phase);
  if (Error err = session->MarkLocalSDPSent(phase_sdp)) return err;
  // Only the first offer carries the connection id as its identity, so a renewal named "r2" stops
  // here even in mode "v6-reuse".
  if (!written_phase || written_phase->mode != "v6-reuse" || phase_request_id != connection_id) return {};
  std::optional<nativep2p::PreferenceScope> scope;
  std::shared_ptr<nativep2p::Network> network;
  bool open = false;
  {
    std::lock_guard lock(mu_);
    scope = std::move(startup_preference_);
    // Moving from an optional leaves it engaged, so without the reset a second call would find a
    // preference again. It is taken even when the peer has closed, in which case nothing is
    // adopted.
    startup_preference_.reset();
    open = !closed_ && !ctx_.Done();
    network = network_;
  }
  if (open && scope && network) network->AdoptStartup(*scope);
  return {};
}

Error NativePeer::PhaseSignalSent(std::string_view phase_request_id, std::string_view phase_signal) {
  std::shared_ptr<nativep2p::PhaseSession> session;
  {
    std::lock_guard lock(mu_);
    if (phase_session_ && phase_request_id == phase_request_id_) session = phase_session_;
  }
  if (!session) return NewError("ICE phase write belongs to another offer");
  return session->SignalWritten(std::string(phase_signal));
}

// An unknown identity is ignored without an error, so a late retirement of a replaced offer cannot
// close its successor.
void NativePeer::RetirePhase(std::string_view phase_request_id) {
  std::shared_ptr<nativep2p::PhaseSession> session;
  {
    std::lock_guard lock(mu_);
    if (phase_session_ && phase_request_id == phase_request_id_) session = phase_session_;
  }
  if (session) session->Close();
}

}  // namespace brindlex::peer
