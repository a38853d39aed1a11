/*
 * Agrees with the peer on one address family, notes when each description has gone out or been
 * applied, and sends local candidates as numbered records of that family. AcceptAnswer fixes the
 * family; MarkRemoteSDP then activates the control on an initiator and replays messages held back
 * until both steps are done. MarkLocalSDPSent does the like for local candidates queued before the
 * offer went out, and SignalWritten counts the records the channel confirms. These steps end in
 * advance(), which decides what is due next. The shared state sits under mu_, which is released
 * before calling the control, the callbacks or advance(), since those can lead back into the
 * session.
 */
#include "core/nativep2p/phase_session.h"

#include <sstream>

#include "core/ice/candidate.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/snapshot_net.h"
#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::nativep2p {

namespace {

// The token after the first "ufrag" token of a candidate line; empty when
// there is none.
std::string CandidateUfrag(std::string_view line) {
  std::istringstream tokens{std::string(line)};
  std::string token;
  while (tokens >> token) {
    if (token == "ufrag") {
      std::string value;
      // With "ufrag" as the last token this read fails and value stays empty, which callers treat
      // like a line without a user fragment.
      tokens >> value;
      return value;
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<PhaseSession> Network::BeginICEPhase(const protocol::P2PICEPhaseDescription& offer, bool initiator,
                                                     bool renewal, PhaseCallbacks callbacks) {
  auto session = std::make_shared<PhaseSession>(shared_from_this(), offer, initiator, renewal, std::move(callbacks));
  // The session owns the control and the control keeps this callback, so a strong pointer here
  // would form a cycle and neither would be freed. It is also why the control is made after the
  // session: the weak pointer needs a finished shared_ptr.
  std::weak_ptr<PhaseSession> weak = session;
  session->control_ = ice::NewPhaseControl(renewal, [weak](const ice::PhaseState&) {
    if (auto strong = weak.lock()) strong->advance();
  });
  if (session->callbacks_.Capture) session->callbacks_.Capture->bind(session->control_);
  SetICEPhaseControl(session->control_);
  return session;
}

PhaseSession::PhaseSession(std::shared_ptr<Network> network, protocol::P2PICEPhaseDescription offer, bool initiator,
                           bool renewal, PhaseCallbacks callbacks)
    : network_(std::move(network)),
      offer_(std::move(offer)),
      initiator_(initiator),
      renewal_(renewal),
      callbacks_(std::move(callbacks)) {}

void PhaseSession::record(std::string_view kind, PhaseFact fact) {
  if (callbacks_.Capture) callbacks_.Capture->record(kind, fact);
}

// Agreement.

Result<std::pair<bool, bool>> PhaseSession::availableInitialFamilies(bool recheck) {
  auto families = control_->AvailableFamilies();
  // The live list is consulted just when the caller needs IPv4 and the network's own view lacks
  // it; an available IPv4 skips the extra listing.
  if (!families || !recheck || families->first) return families;
  return recheckLiveIPv4(families->first, families->second);
}

// Second look at the machine's interfaces when a prepared network shows no IPv4. Each failure on
// the way goes to the diagnostic hook, if there is one, and leaves the given pair as it was, so a
// broken check cannot turn agreement into an error.
std::pair<bool, bool> PhaseSession::recheckLiveIPv4(bool v4, bool v6) {
  const auto& preparation = network_->settings_.preparation;
  auto prepared = std::dynamic_pointer_cast<SnapshotNet>(network_->base_);
  if (!preparation || !prepared) return {v4, v6};
  const auto& diagnostic = network_->settings_.diagnostic;
  auto live = preparation->readLiveInterfaces();
  if (!live) {
    if (diagnostic) diagnostic(Wrap("live interface check before IPv4 fallback", live.error()));
    return {v4, v6};
  }
  // Only the listing of this network is read: the prepared one serves as
  // its platform network.
  auto live_net = std::make_shared<SnapshotNet>(prepared, *live, nullptr);
  auto families = control_->AvailableFamiliesOn(live_net);
  if (!families) {
    if (diagnostic) diagnostic(Wrap("live address-family check before IPv4 fallback", families.error()));
    return {v4, v6};
  }
  if (!families->first) return {v4, v6};
  // The prepared list is replaced just after the live one has proved to hold IPv4, so later users
  // of the network see the address this result promises. The move is the last use of live.
  prepared->replaceInterfaces(std::move(*live));
  preparation->triggerBackgroundRefresh(network_->settings_.capture, "live_ipv4_recovered");
  return {true, families->second};
}

Error PhaseSession::AcceptAnswer(const std::string& direction, const std::string& mode, const std::string& reason,
                                 const std::string& result) {
  if (direction != "answer" || offer_.direction != "offer" || mode != offer_.mode || reason != offer_.reason) {
    return NewError("ICE phase answer does not echo its offer");
  }
  const protocol::P2PICEPhaseDescription answer{direction, mode, reason, result};
  {
    // An identical repeat succeeds without a second family check; a different answer is a
    // conflict, whatever the first one agreed on.
    std::lock_guard lock(mu_);
    if (acceptedAnswer_) {
      if (*acceptedAnswer_ == answer) return Error();
      return NewError("conflicting ICE phase answer");
    }
  }
  // With "v4-first", "accept" gives 4 and "no-family" gives 6; any other mode gives 6. Only family
  // 4 asks for the live recheck below.
  const int family = mode == "v4-first" && result != "no-family" ? 4 : 6;
  auto families = availableInitialFamilies(family == 4);
  if (!families) return families.error();
  // "no-family" is a usable answer to "v4-first" alone, where it means moving on to IPv6. Family 6
  // also needs a local IPv6 address, while a missing local IPv4 does not fail here: it is kept in
  // noLocal4_.
  if (family == 6 && ((result == "no-family" && mode != "v4-first") || !families->second)) {
    return ice::ErrPhaseBadFamily();
  }
  std::lock_guard lock(mu_);
  // The family lookup ran without the lock, so another answer may have been accepted meanwhile;
  // the first one stands.
  if (acceptedAnswer_) return *acceptedAnswer_ == answer ? Error() : NewError("conflicting ICE phase answer");
  agreed_ = true;
  family_ = family;
  noLocal4_ = family == 4 && !families->first;
  acceptedAnswer_ = answer;
  return Error();
}

// The first call claims the work through remoteActivating_, so a concurrent call cannot activate
// the control twice. remoteApplied_ follows after Activate has succeeded; on failure the claim is
// dropped and a later call may try again. An answerer, or an initiator without local IPv4, is
// marked applied at once with no activation.
Error PhaseSession::MarkRemoteSDP() {
  bool fresh = false;
  bool activate = false;
  std::optional<protocol::P2PICEPhaseDescription> description;
  int family = 0;
  {
    std::lock_guard lock(mu_);
    fresh = !remoteApplied_ && !remoteActivating_;
    if (fresh) {
      activate = initiator_ && agreed_ && !noLocal4_;
      if (activate) {
        remoteActivating_ = true;
      } else {
        remoteApplied_ = true;
      }
    }
    description = initiator_ ? acceptedAnswer_ : std::optional(offer_);
    family = family_;
  }
  if (fresh && description) record("remote_description_applied", {description, 0, "", ""});
  if (activate) {
    if (Error err = control_->Activate(family)) {
      std::lock_guard lock(mu_);
      remoteActivating_ = false;
      return err;
    }
    {
      std::lock_guard lock(mu_);
      remoteApplied_ = true;
      remoteActivating_ = false;
    }
    record("initial_applied", {description, family, "", ""});
  }
  if (Error err = drainRemote()) return err;
  if (Error err = flushPendingSignals()) return err;
  advance();
  return Error();
}

Error PhaseSession::flushPendingSignals() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    if (!agreed_ || !remoteApplied_) return Error();
    // The queue is emptied under the lock but replayed without it, because Receive works on the
    // same session and mu_ is not recursive.
    held.swap(pendingSignals_);
  }
  for (const std::string& message : held) {
    if (Error err = Receive(message)) return err;
  }
  return Error();
}

// Local side.

void PhaseSession::ObserveLocalDescriptionWrite(const std::optional<protocol::P2PICEPhaseDescription>& description) {
  if (!callbacks_.Capture) return;
  if (description && protocol::Valid(*description)) {
    record("description_written", {description, 0, "", ""});
  } else {
    record("incomplete", {std::nullopt, 0, "written_description_unavailable", ""});
  }
}

Error PhaseSession::MarkLocalSDPSent(std::string_view sdp) {
  std::vector<CandidateInit> held;
  {
    std::lock_guard lock(mu_);
    embedded_.clear();
    size_t start = 0;
    while (start <= sdp.size()) {
      size_t end = sdp.find('\n', start);
      if (end == std::string_view::npos) end = sdp.size();
      std::string_view line = sdp.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
      // Dropping the two characters "a=" leaves the text in the form CandidateInit carries, so
      // localCandidateFamilyLocked can find it by plain comparison.
      if (line.starts_with("a=candidate:")) embedded_.emplace(line.substr(2));
      if (line.starts_with("a=ice-ufrag:")) ufrag_ = std::string(line.substr(12));
    }
    // Set in the same locked section as the swap: a candidate arriving at this moment is either in
    // held or goes out directly, and cannot be stranded in localPending_.
    localSDPSent_ = true;
    flushing_ = true;
    held.swap(localPending_);
  }
  Error flush_err;
  for (const CandidateInit& init : held) {
    // The loop breaks instead of returning so that flushing_ is cleared and advance() runs on an
    // error too.
    if ((flush_err = LocalCandidate(init))) break;
  }
  {
    std::lock_guard lock(mu_);
    flushing_ = false;
  }
  advance();
  return flush_err;
}

Result<int> PhaseSession::localCandidateFamilyLocked(const CandidateInit& init) {
  // Candidates already in the description and those of another ICE generation are dropped before
  // the family is looked at, so they raise no error even while no family is agreed.
  if (embedded_.contains(init.candidate)) return 0;
  if (const std::string ufrag = CandidateUfrag(init.candidate); !ufrag.empty() && ufrag != ufrag_) return 0;
  if (!ice::validPhaseFamily(family_)) return Fail(ice::ErrPhaseNotReady());
  auto candidate = ice::UnmarshalCandidate(init.candidate);
  if (!candidate) return Fail(candidate.error());
  const int family = phaseCandidateFamily(**candidate);
  if (family == 0 || family == family_) return family_;
  return 0;
}

Error PhaseSession::LocalCandidate(const CandidateInit& init) {
  int family = 0;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ice::ErrPhaseClosed();
    if (!localSDPSent_) {
      if (localPending_.size() >= kPhaseQueueBudget) {
        return NewError("ICE phase pending candidates exceed the existing queue budget");
      }
      localPending_.push_back(init);
      return Error();
    }
    auto belongs = localCandidateFamilyLocked(init);
    if (!belongs) return belongs.error();
    if (*belongs == 0) return Error();
    family = *belongs;
    if (localDone_[family]) return NewError("local ICE candidate arrived after phase completion");
    // Numbers start at 1 and are taken after the skip checks, so skipped candidates leave no gap
    // in the sequence.
    seq = ++localSeq_[family];
  }
  protocol::P2PICEPhaseSignal signal;
  signal.phase = {1, "candidate", family, std::to_string(seq), "", "", ""};
  signal.candidate = init.candidate;
  signal.sdp_mid = init.sdpMid;
  signal.sdp_mline_index = init.sdpMLineIndex;
  const std::string raw = phaseMessageText(signal);
  {
    std::lock_guard lock(mu_);
    // The record is stored before it is sent, since its confirmation may arrive on another thread,
    // or from within Send, before Send returns.
    localWrites_[family][seq] = phaseWrite{raw, false};
  }
  if (Error err = sendRaw(raw)) return err;
  // Without deferred writes a successful Send is itself the confirmation.
  if (!callbacks_.DeferredWrites) return SignalWritten(raw);
  return Error();
}

Error PhaseSession::SignalWritten(const std::string& message) {
  auto read = protocol::ReadP2PICEPhaseSignal(message);
  if (!read) return read.error();
  if (!*read) return NewError("ICE phase write requires a phase record");
  const protocol::P2PICEPhaseRecord& phase = (*read)->phase;
  if (phase.operation != "candidate") {
    observeSignalWrite(phase);
    return Error();
  }
  auto seq = parsePhaseSequence(phase.sequence);
  if (!seq) return seq.error();
  {
    std::lock_guard lock(mu_);
    // The family comes from the message text and indexes seven-slot arrays, so it is checked
    // first.
    if (!ice::validPhaseFamily(static_cast<int>(phase.family)))
      return NewError("ICE phase write has no matching local candidate");
    auto& writes = localWrites_[phase.family];
    auto found = writes.find(*seq);
    if (found == writes.end() || found->second.raw != message) {
      return NewError("ICE phase write has no matching local candidate");
    }
    // A repeated confirmation is accepted but not counted again, which keeps localSent_ from
    // running ahead of the records really written.
    if (!found->second.confirmed) {
      found->second.confirmed = true;
      ++localSent_[phase.family];
    }
  }
  advance();
  return Error();
}

void PhaseSession::observeSignalWrite(const protocol::P2PICEPhaseRecord& phase) {
  if (phase.operation != "switch6" && phase.operation != "switch6-ack") return;
  record(phase.operation + "_written", {std::nullopt, 0, phase.reason, phase.result});
}

Error PhaseSession::send(protocol::P2PICEPhaseRecord phase) {
  protocol::P2PICEPhaseSignal signal;
  signal.phase = std::move(phase);
  return sendRaw(phaseMessageText(signal));
}

Error PhaseSession::sendRaw(const std::string& raw) {
  {
    std::lock_guard lock(mu_);
    // The lock covers just this check; a sender that confirms its write at once calls back into
    // SignalWritten, which takes mu_ itself.
    if (closed_) return ice::ErrPhaseClosed();
  }
  if (!callbacks_.Send) return NewError("ICE phase signaling sender is unavailable");
  return callbacks_.Send(raw);
}

void PhaseSession::fail(const Error& err) {
  if (!err) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (callbacks_.Failure) callbacks_.Failure(err);
}

// Lifecycle.

void PhaseSession::Opened() {
  int family = 0;
  {
    std::lock_guard lock(mu_);
    // Set before Seal, so a decision step running from here on already sees the channel as open.
    opened_ = true;
    family = family_;
  }
  control_->Seal();
  record("opened", {std::nullopt, family, "", ""});
  advance();
}

void PhaseSession::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before Cancel, so errors that the cancelling brings up find the session closed and are
    // not reported by fail().
    closed_ = true;
  }
  record("retired", {});
  control_->Cancel();
}

bool PhaseSession::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int PhaseSession::Family() {
  std::lock_guard lock(mu_);
  return family_;
}

bool PhaseSession::TimeoutRetryEligible() {
  {
    std::lock_guard lock(mu_);
    // Only an unopened IPv4 attempt with the remote description applied qualifies; the control
    // then has to have finished its work with nothing blocking a retry.
    if (family_ != 4 || !remoteApplied_ || opened_) return false;
  }
  return !control_->TimeoutRetryBlocked() && control_->WorkFinished();
}

std::pair<PhaseSnapshot, Error> PhaseSession::Snapshot() {
  PhaseSnapshot out;
  {
    std::lock_guard lock(mu_);
    out.Family = family_;
    out.Agreed = agreed_;
    out.LocalSDP = localSDPSent_;
    out.RemoteSDP = remoteApplied_;
    out.Opened = opened_;
    out.Closed = closed_;
    if (ice::validPhaseFamily(family_)) {
      out.LocalSequence = localSeq_[family_];
      out.LocalWritten = localSent_[family_];
      // next is the number awaited, so the last one taken is one less: after records 1 to 3 it is
      // 4 and this reports 3. With no family agreed the sequence fields stay at zero.
      out.RemoteSequence = remote_[family_].next - 1;
      out.RemoteLast = remote_[family_].last;
    }
  }
  auto native = control_->Snapshot();
  // The session's fields are returned beside the error, so a failing control does not hide them.
  if (!native) return {out, native.error()};
  out.Native = *native;
  return {out, Error()};
}

}  // namespace brindlex::nativep2p
