// A peer's handshake observation: the debug records of the signalling steps
// the page drove, the state changes of the connection's layers, the
// selected pair, the once-a-second snapshots until the channel opens, and
// the record of the close. Layer states also reach the path capture.
#include <chrono>

#include "core/ice/candidate.h"
#include "core/peer/native_peer.h"
#include "core/redaction/core_summary.h"
#include "core/redaction/private_value.h"

namespace brindlex::peer {

namespace {

// handshakeLog compares against this name: once the peer is closing, a record passes only under
// this operation, so logHandshakeClose must use the same constant.
constexpr std::string_view kBeforeClose = "native_handshake_before_close";
// What a failed description step logs instead of the stack's error, which
// may quote the description.
constexpr std::string_view kDescriptionNotApplied =
    "native WebRTC stack did not apply the session description (input omitted)";

// "connecting", "connected", "closed", else "unknown".
std::string SctpStateName(const std::shared_ptr<webrtc::SctpTransport>& sctp) {
  // There may be no SCTP transport to ask yet, so null is reported like an unlisted state.
  if (!sctp) return "unknown";
  switch (sctp->State()) {
    case webrtc::TransportState::kConnecting:
      return "connecting";
    case webrtc::TransportState::kConnected:
      return "connected";
    case webrtc::TransportState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

// Expects a hexadecimal digit and does not check it: 'b' and 'B' both give 11, and whatever is
// neither 0-9 nor a-f is taken for an upper-case digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// A peer without a log owner counts as one whose debug level is off.
bool NativePeer::debugLogging() const { return logs_ && logs_->Enabled(logging::kLevelDebug); }

// The common exit of the observation records. Field values must arrive already encoded as JSON;
// the four keys set here replace entries the caller gave under the same names.
void NativePeer::handshakeLog(std::string_view operation, std::string_view phase, std::string_view outcome,
                              std::map<std::string, std::string> fields) {
  if (!debugLogging()) return;
  // The teardown's own state changes are not the handshake's story.
  if (handshake_ && handshake_->closing.load() && operation != kBeforeClose) return;
  fields["event"] = json::Quoted("connection.lifecycle");
  fields["phase"] = json::Quoted(phase);
  fields["outcome"] = json::Quoted(outcome);
  fields["operation"] = json::Quoted(operation);
  writePeerLog("debug", "Desktop native handshake observation", std::move(fields), {});
}

// Records one signalling step. The verdict on err supplies phase and outcome, and an empty err
// leaves error_summary out.
void NativePeer::handshakeOperation(std::string_view operation, const Error& err) {
  if (!debugLogging()) return;
  const HandshakeVerdict verdict = handshakeOperationVerdict(err);
  std::map<std::string, std::string> fields;
  // For the two description steps the error text is replaced by the fixed sentence; other errors
  // go through PrivateError before they are summarized.
  if (err) {
    const bool description =
        operation == "native_handshake_local_description" || operation == "native_handshake_remote_description";
    fields["error_summary"] =
        json::Quoted(description ? kDescriptionNotApplied : desktopclient::ErrorSummary(PrivateError(err)));
  }
  handshakeLog(operation, verdict.phase, verdict.outcome, std::move(fields));
}

// Takes a pointer to the counter's member, so each kind of detail spends its own allowance. The
// debug check comes first: with the level off, nothing is counted.
bool NativePeer::allowHandshakeDetail(std::atomic<uint64_t> HandshakeObserver::*counter) {
  if (!handshake_ || !debugLogging()) return false;
  return handshake_->allow((*handshake_).*counter);
}

// A failure is wrapped together with the candidate as its private value, so that the summary is
// made from an error that knows which text is private. Success passes an empty error.
void NativePeer::handshakeCandidateApplied(const Error& err, std::string_view candidate) {
  if (!allowHandshakeDetail(&HandshakeObserver::candidates)) return;
  handshakeOperation("native_handshake_remote_candidate",
                     err ? desktopclient::NewPrivateValueError(err, std::string(candidate), {}, /*network=*/true)
                         : Error());
}

// Logs only the candidate's kind, not its address. Text that does not parse still gives a record,
// with the kind of an unspecified candidate.
void NativePeer::handshakeCandidateGathered(std::string_view candidate) {
  if (!allowHandshakeDetail(&HandshakeObserver::localCandidates)) return;
  Result<std::shared_ptr<ice::Candidate>> parsed = ice::UnmarshalCandidate(candidate);
  const std::string kind = handshakeCandidateKind(parsed ? (*parsed)->Type() : ice::CandidateType::kUnspecified);
  handshakeLog("native_handshake_local_candidate", "progressed", "unknown",
               {{"local_candidate_kind", json::Quoted(kind)}});
}

void NativePeer::observeUnknownICETransaction(std::string_view transaction) {
  if (!allowHandshakeDetail(&HandshakeObserver::transactions)) return;
  // "0x" and 24 hexadecimal digits: the 12 bytes of the identifier.
  std::string bytes;
  // Starts behind "0x" and takes two digits a turn; i + 1 keeps the pair in range. With 26
  // characters the last pair is at 24 and 25, which makes 12 bytes; a shorter text gives fewer.
  for (size_t i = 2; i + 1 < transaction.size(); i += 2) {
    // The shift binds tighter than the or: "ab" becomes 10 << 4 | 11 = 171, the byte 0xab.
    bytes.push_back(static_cast<char>(HexDigit(transaction[i]) << 4 | HexDigit(transaction[i + 1])));
  }
  handshakeLog("native_handshake_ice_response_discarded", "progressed", "unknown",
               {{"transaction_ref", json::Quoted(handshakeReference(id_, bytes))},
                {"reason", json::Quoted("unknown_transaction")}});
}

// The capture and the log are independent: the mark, such as "dtls_connected", is made at whatever
// log level, and also while the peer is closing, when handshakeLog drops the record.
void NativePeer::handshakeState(std::string_view layer, std::string_view status) {
  if (path_) path_->Mark(std::string(layer) + "_" + std::string(status));
  if (handshake_) {
    handshakeLog("native_handshake_state", "progressed", "unknown",
                 {{"handshake_layer", json::Quoted(layer)}, {"status", json::Quoted(status)}});
  }
}

void NativePeer::startHandshakeObservation(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  if (!handshake_ && !path_) return;
  // The peer holds the connection and the connection holds these callbacks; a strong reference in
  // them would keep both alive.
  const std::weak_ptr<NativePeer> weak = weak_from_this();
  pc->OnIceGatheringStateChange([weak](ice::GatheringState state) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) {
      self->handshakeState("ice_gathering", webrtc::IceGatheringStateName(state));
    }
  });
  pc->OnDtlsStateChange([weak](webrtc::TransportState state) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) self->handshakeState("dtls", webrtc::TransportStateName(state));
  });
  pc->OnSelectedCandidatePairChange([weak](const webrtc::SelectedCandidatePair& pair) {
    std::shared_ptr<NativePeer> self = weak.lock();
    // Without an id on both sides there is no complete pair to describe.
    if (!self || pair.local.id.empty() || pair.remote.id.empty()) return;
    self->handshakeLog("native_handshake_selected_pair", "progressed", "unknown",
                       {{"local_candidate_kind", json::Quoted(handshakeCandidateKind(pair.local.type))},
                        {"remote_candidate_kind", json::Quoted(handshakeCandidateKind(pair.remote.type))}});
  });
  // A peer with only a path capture needs the callbacks above but no snapshots.
  if (!handshake_) return;
  const Context lifetime = ctx_;
  std::lock_guard lock(mu_);
  // Close takes the task after marking the peer closed; a closed peer
  // starts none.
  if (closed_) return;
  // The task owns the connection but not the peer, and waits on its own copy of the context, so a
  // sleeping task does not prolong the peer's life.
  snapshot_task_ = std::thread([weak, lifetime, pc] {
    const Context::Clock::time_point start = Context::Clock::now();
    for (int tick = 1; tick <= kHandshakeSnapshots; ++tick) {
      // Deadlines count from start, so slow readings do not add up: the third is due at three
      // seconds even if the second took 400 ms.
      if (lifetime.WaitUntil(start + std::chrono::seconds(tick))) return;
      std::shared_ptr<NativePeer> self = weak.lock();
      if (!self || !self->snapshotHandshake(pc)) return;
    }
  });
}

// Unlike the other layers this one needs an observer, so a capture alone gets no "sctp_" marks.
void NativePeer::handshakeSctpState(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  if (handshake_) handshakeState("sctp", SctpStateName(pc->sctp_transport()));
}

HandshakeSnapshot NativePeer::readHandshakeSnapshot(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  HandshakeSnapshot s;
  s.observed_at = std::chrono::system_clock::now();
  std::shared_ptr<webrtc::DataChannel> dc;
  {
    // Only the copy of dc_ needs the lock; the stack is queried below with mu_ released.
    std::lock_guard lock(mu_);
    dc = dc_;
  }
  s.peer_state = webrtc::PeerConnectionStateName(pc->ConnectionState());
  s.ice_state = webrtc::IceConnectionStateName(pc->IceConnectionState());
  s.ice_gathering_state = webrtc::IceGatheringStateName(pc->IceGatheringState());
  s.sctp_state = SctpStateName(pc->sctp_transport());
  const std::shared_ptr<webrtc::DtlsTransport> dtls = pc->dtls_transport();
  // A missing DTLS transport reads as "new", where a missing SCTP transport reads as "unknown".
  s.dtls_state = dtls ? webrtc::TransportStateName(dtls->State()) : "new";
  if (dc) s.data_channel_state = webrtc::DataChannelStateName(dc->ReadyState());
  const webrtc::StatsReport report = pc->GetStats();
  s.summary = summarizeHandshakePairs(report, report.selected_candidate_pair_id, id_);
  return s;
}

// Returns whether the task should go on. The reading that finds the channel open is still stored
// and logged, then ends the series.
bool NativePeer::snapshotHandshake(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  auto snapshot = std::make_shared<const HandshakeSnapshot>(readHandshakeSnapshot(pc));
  // A reading taken while the peer closes describes the teardown.
  if (handshake_->closing.load() || ctx_.Done()) return false;
  // The snapshot is immutable once shared, so a close may read the latest one while the task
  // replaces it.
  handshake_->latest.store(snapshot);
  handshakeLog("native_handshake_snapshot", "progressed", "unknown", handshakeSnapshotFields(*snapshot));
  return snapshot->data_channel_state != "open";
}

// Must run before the teardown, while the channel still shows the state it had when the close was
// asked for.
std::optional<HandshakeCloseRequest> NativePeer::beforeHandshakeClose(
    const std::shared_ptr<webrtc::DataChannel>& dc) {
  if (!handshake_) return std::nullopt;
  // Set before latest is read: a reading that reaches its check after this is discarded.
  handshake_->closing.store(true);
  HandshakeCloseRequest request;
  request.latest = handshake_->latest.load();
  request.requested_at = std::chrono::system_clock::now();
  request.dropped = handshake_->dropped.load();
  if (dc) request.channel_state = webrtc::DataChannelStateName(dc->ReadyState());
  return request;
}

// Second half of the close, for the request beforeHandshakeClose returned; without an observer
// that is empty and nothing is logged.
void NativePeer::logHandshakeClose(const std::optional<HandshakeCloseRequest>& request, const Error& terminal,
                                   bool opened) {
  if (!request) return;
  std::map<std::string, std::string> fields = handshakeCloseFields(*request);
  const HandshakeVerdict verdict = handshakeCloseVerdict(terminal, opened);
  if (!verdict.error_code.empty()) fields["error_code"] = json::Quoted(verdict.error_code);
  if (!verdict.reason.empty()) fields["reason"] = json::Quoted(verdict.reason);
  if (terminal) fields["error_summary"] = json::Quoted(desktopclient::ErrorSummary(PrivateError(terminal)));
  handshakeLog(kBeforeClose, verdict.phase, verdict.outcome, std::move(fields));
}

void NativePeer::stopHandshakeSnapshots() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    // The move leaves the member empty, so a second call finds nothing to join. The join waits
    // until the lock is released, because the task takes mu_ for its readings.
    task = std::move(snapshot_task_);
  }
  if (!task.joinable()) return;
  // The task itself may hold the last reference to the peer.
  if (task.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
    task.detach();
  } else {
    task.join();
  }
}

}  // namespace brindlex::peer
