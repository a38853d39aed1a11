// The phase session's received records, the switch from IPv4 to IPv6 and
// the decision step.
#include "core/ice/candidate.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/phase_session.h"
#include "core/nativep2p/snapshot_net.h"
#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::nativep2p {

namespace {

// Family 0 goes into the switch records, which concern the session and not one family. The two
// empty strings are members no caller passes in; advance() sets last_sequence afterwards on the
// gather-done record.
protocol::P2PICEPhaseRecord PhaseRecord(std::string op, int family = 0, std::string reason = {},
                                        std::string result = {}) {
  return {1, std::move(op), family, "", "", std::move(reason), std::move(result)};
}

}  // namespace

// Parses first, then queues, refuses or dispatches the record. The handlers only update shared
// state under mu_; the actions that follow from it are taken at the end by drainRemote() and
// advance(), whatever the operation was.
Error PhaseSession::Receive(const std::string& message) {
  auto read = protocol::ReadP2PICEPhaseSignal(message);
  if (!read) return read.error();
  if (!*read) return NewError("ICE phase requires a numbered record");
  const protocol::P2PICEPhaseSignal& signal = **read;
  {
    std::lock_guard lock(mu_);
    if (!agreed_ && !closed_) {
      // Until the session has agreed, the raw text is kept instead of the parsed record. Malformed
      // text has already been refused above, and a full queue refuses the new record without
      // dropping an older one.
      if (pendingSignals_.size() >= kPhaseQueueBudget) {
        return NewError("ICE phase pending signals exceed the existing queue budget");
      }
      pendingSignals_.push_back(message);
      return Error();
    }
    if (closed_) return ice::ErrPhaseNotReady();
  }
  const std::string& op = signal.phase.operation;
  Error err;
  if (op == "candidate") {
    err = receiveCandidate(signal);
  } else if (op == "gather-done") {
    err = receiveDone(signal.phase);
  } else if (op == "unavailable") {
    err = receiveUnavailable(signal.phase);
  } else if (op == "switch6") {
    err = receiveSwitch(signal.phase);
  } else if (op == "switch6-ack") {
    err = receiveSwitchAck(signal.phase);
  }
  if (err) return err;
  // Candidates are applied before advance(), so phaseActions() judges the remote book with this
  // record already consumed. mu_ is not held here because both calls take it themselves.
  if (Error drain_err = drainRemote()) return drain_err;
  advance();
  return Error();
}

Error PhaseSession::receiveCandidate(const protocol::P2PICEPhaseSignal& signal) {
  auto seq = parsePhaseSequence(signal.phase.sequence);
  if (!seq) return seq.error();
  auto candidate = ice::UnmarshalCandidate(signal.candidate);
  if (!candidate) return candidate.error();
  const int family = static_cast<int>(signal.phase.family);
  // A result of 0 passes the check below. Only a nonzero family that differs from the record's is
  // refused, for example 6 inside a record that says 4.
  const int candidate_family = phaseCandidateFamily(**candidate);
  if (candidate_family != 0 && candidate_family != family) {
    return NewError("ICE candidate family does not match its phase record");
  }
  const std::string fingerprint = phaseFingerprint(signal, *seq);
  std::lock_guard lock(mu_);
  // The count covers both books, so it is a total for the session: 3 seen for IPv4 and 2 for IPv6
  // give 5.
  const size_t accepted = remote_[4].seen.size() + remote_[6].seen.size();
  return acceptRemoteCandidate(remote_[family], *seq, fingerprint, signal, accepted);
}

Error PhaseSession::receiveDone(const protocol::P2PICEPhaseRecord& phase) {
  auto last = parsePhaseSequence(phase.last_sequence);
  if (!last) return last.error();
  std::lock_guard lock(mu_);
  return acceptRemoteDone(remote_[phase.family], *last);
}

// IPv6 is the last family to move to, so its unavailability is an error. A reason other than
// "no-family" is accepted without effect, since the offerer detects exhaustion itself in
// advance().
Error PhaseSession::receiveUnavailable(const protocol::P2PICEPhaseRecord& phase) {
  if (!initiator_) return NewError("only the offerer consumes ICE unavailability");
  if (phase.family == 6) return ice::ErrPhaseBadFamily();
  if (phase.reason == "no-family") return requestSwitch("no-family");
  return Error();
}

// Only notes the request. The answer is produced later, when phaseActions() finds pendingSwitch_
// set and advance() calls completeSwitch().
Error PhaseSession::receiveSwitch(const protocol::P2PICEPhaseRecord& phase) {
  std::lock_guard lock(mu_);
  if (initiator_ || renewal_) return NewError("ICE family switch does not belong to the current phase");
  // Duplicates are tested before the family: once the switch is done family_ is 6, and a repeat of
  // the same request must still succeed instead of failing the check for 4.
  if (!receivedSwitch_.empty()) {
    if (receivedSwitch_ == phase.reason) return Error();
    return NewError("conflicting ICE family switch");
  }
  if (family_ != 4) return NewError("ICE family switch does not belong to the current phase");
  receivedSwitch_ = phase.reason;
  pendingSwitch_ = phase.reason;
  record("switch6_accepted", {std::nullopt, 0, phase.reason, ""});
  return Error();
}

Error PhaseSession::receiveSwitchAck(const protocol::P2PICEPhaseRecord& phase) {
  std::lock_guard lock(mu_);
  if (!initiator_ || phase.reason != switchReason_) return NewError("ICE phase acknowledgement has no matching switch");
  if (!ackResult_.empty()) {
    if (ackResult_ == phase.result) return Error();
    return NewError("conflicting ICE phase acknowledgement");
  }
  ackResult_ = phase.result;
  record("switch6-ack_accepted", {std::nullopt, 0, phase.reason, phase.result});
  // "no-family" ends the attempt with an error and "accept" leaves the move to advance(). Another
  // result, such as the "channel-open" that completeSwitch() can send, is remembered and changes
  // nothing else.
  if (phase.result == "no-family") return ice::ErrPhaseBadFamily();
  if (phase.result == "accept") pendingAck_ = true;
  return Error();
}

// Hands remote candidates of the current family to Apply one at a time, without holding mu_ during
// the call. draining_ allows one drainer; a second or re-entrant caller returns success at once,
// while the running loop looks at the book again on each round.
Error PhaseSession::drainRemote() {
  {
    std::lock_guard lock(mu_);
    if (draining_ || closed_ || !remoteApplied_ || family_ == 0) return Error();
    draining_ = true;
  }
  Error err;
  for (;;) {
    CandidateInit init;
    int family = 0;
    uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !remoteApplied_ || family_ == 0) break;
      // family_ is read afresh each round, so a switch made during Apply moves the loop to the new
      // family's book. The fields are copied out while the lock is held because next points into
      // shared state.
      const protocol::P2PICEPhaseSignal* next = nextRemote(remote_[family_]);
      if (!next) break;
      family = family_;
      seq = remote_[family].next;
      init = CandidateInit{next->candidate, next->sdp_mid, next->sdp_mline_index, std::nullopt};
    }
    if (!callbacks_.Apply) {
      err = NewError("ICE phase candidate consumer is unavailable");
      break;
    }
    if ((err = callbacks_.Apply(init))) break;
    std::lock_guard lock(mu_);
    // The lock was released during Apply, so the entry is marked only if the book still stands at
    // the same sequence. A failed Apply leaves the loop earlier and its entry stays unmarked.
    if (remote_[family].next == seq) markRemoteApplied(remote_[family]);
  }
  // Every break arrives here, so draining_ is cleared after an error too and later calls can drain
  // again.
  std::lock_guard lock(mu_);
  draining_ = false;
  return err;
}

// The switch.

Error PhaseSession::requestSwitch(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // Setting switchReason_ under the same lock as this test makes the first reason win; later
    // calls return success without sending. receiveSwitchAck() compares the acknowledgement with
    // that reason.
    if (!initiator_ || opened_ || closed_ || renewal_ || family_ != 4 || !switchReason_.empty()) return Error();
    switchReason_ = reason;
    record("switch6_requested", {std::nullopt, 0, reason, ""});
  }
  auto families = availableSwitchFamilies();
  if (!families) return families.error();
  // The second member of the pair tells whether IPv6 is available. Without it there is nothing to
  // switch to, and no request is sent.
  if (!families->second) return ice::ErrPhaseBadFamily();
  return send(PhaseRecord("switch6", 0, reason));
}

// A targeted network with a standby set is judged by the standby interfaces and sources, not by
// the control's own view. Without a standby set the ordinary query is used.
Result<std::pair<bool, bool>> PhaseSession::availableSwitchFamilies() {
  if (network_->settings_.targeted) {
    if (auto standby = network_->standbyInterfaces_.load()) {
      return control_->AvailableFamiliesOn(
          std::make_shared<SnapshotNet>(network_->base_, standby->interfaces, standby->sources));
    }
  }
  return control_->AvailableFamilies();
}

// Chooses under one lock what advance() then does without it. The flags that make an action happen
// once are set where the action is chosen, so two concurrent passes cannot both take it. Family 0
// in the result means the session is not ready.
phaseActionSet PhaseSession::phaseActions(const ice::PhaseState& st) {
  std::lock_guard lock(mu_);
  phaseActionSet a;
  if (closed_ || !agreed_ || !localSDPSent_ || !ice::validPhaseFamily(family_)) return a;
  const int f = family_;
  a.family = f;
  const bool remote_complete = remoteComplete(remote_[f]);
  if (remote_complete && remoteApplied_) control_->SetPreferredRemoteDone(f);
  // The snapshot was taken before the lock, so its family must still match. With localSeq_ at 5
  // and localSent_ at 4 the record waits, because it would announce 5 as the last sequence too
  // early.
  if (st.Family == f && st.LocalDone && !flushing_ && localSent_[f] == localSeq_[f] && !localDone_[f]) {
    a.sendDone = true;
    localDone_[f] = true;
  }
  // Both sides must have finished, with no input or check pending and no valid pair. localDone_
  // may have been set just above, so one pass can report gather-done and also find the family
  // exhausted.
  a.exhausted = remote_complete && remoteApplied_ && localDone_[f] && st.Family == f && st.LocalDone &&
                !st.PreparationFailed && !st.Cancelled && !st.Sealed && st.PendingInputs == 0 &&
                st.PendingChecks == 0 && st.ValidPairs == 0;
  if (!initiator_ && f == 4 && a.exhausted && !unavailableSent_) {
    a.sendUnavailable = true;
    unavailableSent_ = true;
  }
  if (initiator_ && !opened_ && !renewal_ && f == 6 && a.exhausted && !v6ExhaustedFailed_) {
    a.failIPv6 = true;
    v6ExhaustedFailed_ = true;
  }
  // A "no-family" request can be answered at once, but an "exhausted" one waits until this side is
  // exhausted too. An opened channel ends the wait, and completeSwitch() then answers
  // "channel-open".
  if (!pendingSwitch_.empty() && !switchPreparing_ &&
      (opened_ || pendingSwitch_ == "no-family" || a.exhausted)) {
    switchPreparing_ = true;
    a.completeReason = pendingSwitch_;
  }
  // The offerer follows the same rule before it acts on an accepted switch, except that an opened
  // channel stops the move altogether.
  if (pendingAck_ && !applyingAck_ && !opened_ && (switchReason_ == "no-family" || a.exhausted)) {
    applyingAck_ = true;
    a.applyAck = true;
  }
  a.lastSeq = localSeq_[f];
  a.noLocal4 = noLocal4_;
  a.opened = opened_;
  return a;
}

// Gather-done goes out first, so the peer learns the last sequence before an unavailable or switch
// record from the same pass.
void PhaseSession::advance() {
  auto st = control_->Snapshot();
  if (!st) return;
  const phaseActionSet a = phaseActions(*st);
  if (a.family == 0) return;
  if (a.sendDone) {
    record("local_done", {std::nullopt, a.family, "", ""});
    protocol::P2PICEPhaseRecord done = PhaseRecord("gather-done", a.family);
    done.last_sequence = std::to_string(a.lastSeq);
    fail(send(std::move(done)));
  }
  // Both requests can come up in one pass; requestSwitch() lets only the first through, so
  // "no-family" takes precedence. On the answering side it returns without doing anything.
  if (a.noLocal4) fail(requestSwitch("no-family"));
  if (initiator_ && a.family == 4 && a.exhausted) fail(requestSwitch("exhausted"));
  if (a.failIPv6) {
    record("family_exhausted", {std::nullopt, 6, "exhausted", ""});
    fail(ice::ErrPhaseBadFamily());
  }
  if (a.sendUnavailable) fail(send(PhaseRecord("unavailable", 4, "exhausted")));
  if (!a.completeReason.empty()) fail(completeSwitch(a.completeReason, a.opened));
  if (a.applyAck) fail(applySwitchAck());
}

// Answers a switch request on the side that received it. IPv6 is staged before "accept" is sent,
// so the acknowledgement promises only what is prepared; family_ moves once the send has
// succeeded, and release comes last.
Error PhaseSession::completeSwitch(const std::string& reason, bool opened) {
  auto families = availableSwitchFamilies();
  if (!families) return families.error();
  std::string result;
  if (opened) {
    result = "channel-open";
  } else if (!families->second) {
    result = "no-family";
  } else if (Error err = control_->Stage(6, reason == "exhausted")) {
    std::lock_guard lock(mu_);
    // pendingSwitch_ is still set, so clearing this flag lets a later advance() try again. A
    // family that is not yet exhausted, or a session opened or closed meanwhile, is no error.
    switchPreparing_ = false;
    if (Is(err, ice::ErrPhaseNotExhausted()) || opened_ || closed_) return Error();
    return err;
  } else {
    result = "accept";
  }
  if (Error err = send(PhaseRecord("switch6-ack", 0, reason, result))) return err;
  {
    std::lock_guard lock(mu_);
    pendingSwitch_.clear();
    if (result == "accept") family_ = 6;
  }
  if (result != "accept") return Error();
  return releaseSwitch(reason);
}

// The offerer's half of the move. family_ changes only after Stage succeeds; if IPv4 is not
// exhausted yet, pendingAck_ stays set and a later advance() repeats the attempt.
Error PhaseSession::applySwitchAck() {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    reason = switchReason_;
  }
  const Error err = control_->Stage(6, reason == "exhausted");
  {
    std::lock_guard lock(mu_);
    applyingAck_ = false;
    if (!err) {
      family_ = 6;
      pendingAck_ = false;
    } else if (Is(err, ice::ErrPhaseNotExhausted()) || opened_ || closed_) {
      return Error();
    }
  }
  if (err) return err;
  return releaseSwitch(reason);
}

// Both callers set family_ to 6 beforehand, and drainRemote() depends on that to pick the IPv6
// book.
Error PhaseSession::releaseSwitch(const std::string& reason) {
  if (Error err = control_->Release()) return err;
  record("switch6_applied", {std::nullopt, 6, reason, "accept"});
  // Records of the new family that arrived before the move wait in their
  // book; nothing else would apply them until the next received record.
  return drainRemote();
}

}  // namespace brindlex::nativep2p
