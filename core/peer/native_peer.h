// One peer connection of a document: the WebRTC stack's peer connection over
// a prepared native network, its one data channel "brindlex", the bounded
// event queue that the stack's callbacks fill and the page drains with
// "p2p_poll", the negotiation commands, the views on its counters, and the
// peer's logging and private-value wrapping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/logowner/log_owner.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/phase_session.h"
#include "core/peer/handshake_observer.h"
#include "core/peer/peer_owner.h"
#include "core/webrtc/peer_connection.h"

namespace brindlex::peer {

// The bounded first-in-first-out queue between a peer's producers and its
// single poller. Once ended, producers and the poller return at once.
class PeerEventQueue {
 public:
  static constexpr size_t kCapacity = 32;
  enum class Offer { kQueued, kFull, kEnded };

  // Waits for room; false when the queue ended first (the event is lost).
  bool Push(PeerEvent event);
  // Never waits.
  Offer TryPush(PeerEvent event);
  // Waits for the next event; none once the queue ended, even with events
  // left in it.
  std::optional<PeerEvent> Pop();
  size_t Size() const;
  // Waits, at most budget, until the poller has taken every queued event or
  // the queue ended; whether it is empty or ended.
  bool WaitTaken(std::chrono::milliseconds budget);
  void End();

 private:
  mutable std::mutex mu_;
  std::condition_variable items_;
  std::condition_variable room_;
  std::condition_variable taken_;
  std::deque<PeerEvent> events_;  // guarded by mu_
  bool ended_ = false;            // guarded by mu_
};

// Who a peer's log records name; kept apart from the peer so that a record
// may be written after the peer is gone (a path capture's late report).
struct PeerLogIdentity {
  std::shared_ptr<desktopclient::LogOwner> logs;  // null: nothing is written
  std::string log_trace;
  PeerObservationContext context;  // sanitised
  std::string id;
};

// One structured record of a peer; fields are JSON texts by key.
void writePeerRecord(const PeerLogIdentity& identity, std::string_view level, std::string_view message,
                     std::map<std::string, std::string> fields, const Error& cause);
// The "Desktop P2P path capture" record of a published capture.
void reportPathCapture(const PeerLogIdentity& identity, const nativep2p::PathCaptureResult& result);

class NativePeer final : public Peer, public std::enable_shared_from_this<NativePeer> {
 public:
  // The channel's buffered-amount-low threshold and the send budgets.
  static constexpr size_t kLowThreshold = 131072;
  static constexpr size_t kMaxFrame = 65536;
  static constexpr size_t kMaxFrameBase64 = 87384;
  static constexpr size_t kBufferBudget = 262144;
  static constexpr size_t kMaxSDP = 65536;
  static constexpr size_t kMaxCandidate = 4096;

  NativePeer(std::string id, std::shared_ptr<desktopclient::LogOwner> logs, std::string log_trace,
             PeerObservationContext sanitized);
  ~NativePeer() override;

  // Peer
  std::pair<PeerEvent, Error> Poll() override;
  std::pair<BufferObservation, Error> Send(std::string_view text, std::string_view data, bool binary) override;
  Error Description(std::string_view type, std::string_view sdp, bool local) override;
  std::pair<SessionDescription, Error> Offer(const std::optional<OfferOptions>& options) override;
  std::pair<json::RawMessage, Error> Stats() override;
  Error CreateChannel(std::string_view label) override;
  Error Candidate(std::string_view candidate, const std::optional<std::string>& sdp_mid,
                  std::optional<uint16_t> sdp_mline_index,
                  const std::optional<std::string>& username_fragment) override;
  Error SetConfiguration(const std::vector<P2PICEServer>& ice_servers, std::string_view request_id) override;
  void RevokeHints() override;
  bool confirmHeartbeat(const protocol::P2PPathConfirmation& confirmation, bool observe_only) override;
  Error ReceivePhaseSignal(std::string_view phase_signal, std::string_view phase_request_id) override;
  json::RawMessage PhaseReception() override;
  Error PreparePhase(const protocol::P2PICEPhaseDescription& description, std::string_view phase_request_id,
                     std::optional<bool> peer_support) override;
  Error PhaseOfferSent(std::string_view phase_request_id, std::string_view phase_sdp,
                       const std::optional<protocol::P2PICEPhaseDescription>& written_phase) override;
  Error PhaseSignalSent(std::string_view phase_request_id, std::string_view phase_signal) override;
  void RetirePhase(std::string_view phase_request_id) override;
  void NoteHandshakeFailure(std::string_view connection_id) override;
  void NoteHeartbeatFailure(std::string_view connection_id) override;
  Error PrivateError(const Error& failure) override;

  // The owner's side.
  const std::string& id() const { return id_; }
  const Context& lifetime() const { return ctx_; }
  void setConnectionID(std::string connection_id);
  // Builds the peer connection over network and registers the callbacks;
  // the network is closed on failure.
  Error install(std::shared_ptr<nativep2p::Network> network, bool relay_only);
  // Ends the peer, releases the connection and the network; idempotent.
  Error Close();
  // The first failure wins; ends the peer's lifetime.
  void fail(const Error& failure);
  BufferObservation Buffer();
  PeerObservation Observation();
  PeerRuntimeObservation RuntimeObservation();
  void rememberServers(const std::vector<P2PICEServer>& servers);
  // The single entry for a peer's transport problems (scope "" for the
  // network's own reports); level "warn" or "error".
  void reportScopedDiagnostic(std::string_view scope, std::string_view level, const Error& failure);

  // Address-family phases (native_peer_phase.cc). preparePhase starts a
  // session for the initial offer (renewal false, offer = the connection
  // identifier) or a renewal, replacing and closing the current one.
  Error preparePhase(const std::shared_ptr<nativep2p::Network>& network,
                     const protocol::P2PICEPhaseDescription& description, std::string_view offer, bool renewal,
                     std::optional<bool> peer_support);
  // The session is the peer's current one, the peer is open and the
  // session is not closed.
  bool isCurrentPhase(const std::shared_ptr<nativep2p::PhaseSession>& session);
  // What a session's callbacks do: a record to send becomes a
  // "phase_signal" event, a remote candidate goes to Candidate, a failure
  // closes a renewal or fails the peer. Refused for a session that is not
  // current.
  Error sendPhaseRecord(const std::shared_ptr<nativep2p::PhaseSession>& session, const std::string& text);
  Error applyPhaseCandidate(const std::shared_ptr<nativep2p::PhaseSession>& session,
                            const nativep2p::CandidateInit& init);
  void phaseFailure(const std::shared_ptr<nativep2p::PhaseSession>& session, bool renewal, const Error& failure);
  std::shared_ptr<nativep2p::PhaseSession> phaseSession();
  std::string phaseRequestID();
  // The scope whose IPv6 start-up path the first "v6-reuse" offer uses.
  void setStartupPreference(nativep2p::PreferenceScope scope);
  // The initial phase's evidence in the attempt's capture; renewals derive
  // theirs from it and never replace it.
  void setPhaseCapture(std::shared_ptr<nativep2p::PathICEPhaseCapture> capture);

  // Path confirmation (native_peer_path.cc): the native path of an open
  // peer's network when it is valid, else none.
  std::optional<protocol::P2PNativePath> nativePathPointer();
  // Set once by the owner before the peer is shared: the attempt's path
  // capture (may be null) and the isolated acceptance condition.
  void setPathCapture(std::shared_ptr<nativep2p::PathCaptureRecord> capture) { path_ = std::move(capture); }
  const std::shared_ptr<nativep2p::PathCaptureRecord>& pathCapture() const { return path_; }
  void setAcceptance(std::string condition) { acceptance_ = std::move(condition); }
  // Set once by the owner before the peer is shared: the handshake observer
  // of a peer whose log keeps debug records; null otherwise.
  void setHandshakeObserver(std::shared_ptr<HandshakeObserver> observer) { handshake_ = std::move(observer); }
  const std::shared_ptr<HandshakeObserver>& handshakeObserver() const { return handshake_; }
  const std::string& acceptance() const { return acceptance_; }
  PeerLogIdentity logIdentity() const;
  // kind + "_applied" with the SDP's candidates, or kind + "_failed".
  void captureDescription(std::string_view kind, std::string_view sdp, const Error& err);
  // Seals the capture with the status the peer's end gives.
  void sealPath(const Error& terminal, bool opened);
  // The ICE transport policy of the peer connection, none without one.
  std::optional<std::string> transportPolicy();
  // One structured log record of this peer; fields are JSON texts by key.
  void writePeerLog(std::string_view level, std::string_view message, std::map<std::string, std::string> fields,
                    const Error& cause);

  // Handshake observation (native_peer_handshake.cc). Every record needs a
  // log that keeps debug records; once the observer is closing only the
  // before-close record is written.
  void handshakeLog(std::string_view operation, std::string_view phase, std::string_view outcome,
                    std::map<std::string, std::string> fields);
  // The outcome of a named operation; the description steps log a fixed
  // summary instead of their error.
  void handshakeOperation(std::string_view operation, const Error& err);
  // Detail records, at most 96 of each kind per peer.
  void handshakeCandidateApplied(const Error& err, std::string_view candidate);
  void handshakeCandidateGathered(std::string_view candidate);
  // transaction: "0x" and the identifier's 24 hexadecimal digits.
  void observeUnknownICETransaction(std::string_view transaction);
  // A layer's new state: a path-capture event layer + "_" + status, and
  // with an observer a record.
  void handshakeState(std::string_view layer, std::string_view status);

 private:
  void postEvent(PeerEvent event);
  // The connection's closing messages, written while the network still
  // carries them (see Close).
  void farewell(const std::shared_ptr<webrtc::PeerConnection>& pc);
  // A failed DTLS transport ends the peer with its cause, once the page has
  // seen the "failed" state that came before; false when DTLS did not fail.
  bool failOnDtls(const std::shared_ptr<webrtc::PeerConnection>& pc);
  void open();
  void receive(bool text, std::span<const uint8_t> bytes);
  PeerEvent terminalEvent();
  Result<std::shared_ptr<webrtc::PeerConnection>> connection();
  void rememberSDP(std::string_view sdp, bool local);
  // SetConfiguration's work on the accepted servers.
  Error configure(const std::shared_ptr<webrtc::PeerConnection>& pc,
                  const Result<std::vector<P2PICEServer>>& selected);
  void waitOpened();
  Error createChannel(std::string_view label);
  Error describe(std::string_view type, std::string_view sdp, bool local);
  bool debugLogging() const;
  bool allowHandshakeDetail(std::atomic<uint64_t> HandshakeObserver::*counter);
  // The gathering, DTLS and selected-pair callbacks, and with an observer
  // the snapshot task (at most 15 ticks of 1 s, until the channel opens).
  void startHandshakeObservation(const std::shared_ptr<webrtc::PeerConnection>& pc);
  // With an observer, the SCTP transport's state as the "sctp" layer's.
  void handshakeSctpState(const std::shared_ptr<webrtc::PeerConnection>& pc);
  HandshakeSnapshot readHandshakeSnapshot(const std::shared_ptr<webrtc::PeerConnection>& pc);
  // Stores and logs one snapshot; false when the task should stop.
  bool snapshotHandshake(const std::shared_ptr<webrtc::PeerConnection>& pc);
  // Marks the observer closing and takes what the close record needs;
  // none without an observer.
  std::optional<HandshakeCloseRequest> beforeHandshakeClose(const std::shared_ptr<webrtc::DataChannel>& dc);
  void logHandshakeClose(const std::optional<HandshakeCloseRequest>& request, const Error& terminal, bool opened);
  // Waits for the snapshot task after the lifetime ended.
  void stopHandshakeSnapshots();
  void writePeerLogWithCause(std::string_view level, std::string_view message,
                             std::map<std::string, std::string> fields, const Error& cause);
  // Logs a diagnostic; answers its effective level.
  std::string logScopedDiagnostic(std::string_view scope, std::string_view level, const Error& private_error,
                                  const std::string& summary);
  // The network of an open peer whose connection identifier is
  // connection_id (non-empty), called under the state lock.
  template <typename Note>
  void noteFailure(std::string_view connection_id, Note note);

  const std::string id_;
  const std::shared_ptr<desktopclient::LogOwner> logs_;
  const std::string log_trace_;
  const PeerObservationContext context_;  // sanitised
  std::shared_ptr<nativep2p::PathCaptureRecord> path_;  // set before sharing
  std::string acceptance_;                              // set before sharing
  std::shared_ptr<HandshakeObserver> handshake_;        // set before sharing; may be null
  Context ctx_;
  CancelFunc cancel_;
  PeerEventQueue events_;

  std::mutex opened_mu_;
  std::condition_variable opened_cv_;
  bool opened_ = false;  // guarded by opened_mu_
  std::once_flag open_once_;

  std::mutex send_mu_;
  std::mutex negotiation_mu_;

  std::mutex buffer_mu_;          // never taken while mu_ is held
  uint64_t buffer_sequence_ = 0;  // guarded by buffer_mu_

  std::mutex mu_;  // guards every field below
  std::string connection_id_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<nativep2p::Network> network_;
  std::shared_ptr<webrtc::DataChannel> dc_;
  Error terminal_;
  bool closed_ = false;
  std::vector<std::string> private_values_;
  std::vector<std::string> remote_description_values_;
  std::vector<std::string> local_description_values_;
  std::optional<protocol::P2PICEPhaseDescription> phase_description_;
  Error phase_read_error_;
  std::optional<protocol::P2PPathConfirmation> path_confirmation_;
  std::optional<bool> phase_timeout_retry_;
  std::shared_ptr<nativep2p::PhaseSession> phase_session_;
  std::shared_ptr<nativep2p::PathICEPhaseCapture> phase_capture_;
  std::string phase_request_id_;
  std::optional<nativep2p::PreferenceScope> startup_preference_;
  std::thread snapshot_task_;  // started only while the peer is open

  std::atomic<bool> reading_{false};
  std::atomic<uint64_t> before_open_messages_{0};
  std::atomic<uint64_t> received_binary_{0};
  std::atomic<uint64_t> accepted_binary_{0};
  std::atomic<uint64_t> received_frames_{0};
  std::atomic<uint64_t> polled_frames_{0};
  std::atomic<uint64_t> accepted_sends_{0};
  std::atomic<uint64_t> polls_received_{0};
  std::atomic<uint64_t> polls_returned_{0};
  std::atomic<int64_t> last_poll_received_{0};
  std::atomic<int64_t> last_poll_returned_{0};
  std::atomic<uint64_t> diagnostics_dropped_{0};
};

}  // namespace brindlex::peer
