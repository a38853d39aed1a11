/*
 * Runs one native WebRTC peer on behalf of a page that polls it. Callbacks from the connection and
 * its data channel turn into events in a bounded queue, which Poll hands out one by one, while
 * Offer, Description, Candidate and Send carry calls the other way. install has to succeed before
 * a channel can be created or anything negotiated. The first failure is kept in terminal_, cancels
 * the lifetime context and ends the queue, after which Poll answers "closed"; Close then tears
 * down the connection and network. Errors pass through PrivateError before they are summarised, so
 * that known credentials, candidates and SDP lines travel along as private values.
 */
#include "core/peer/native_peer.h"

#include <chrono>

#include "core/base/encoding.h"
#include "core/base/thread.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/ids/ids.h"
#include "core/nativep2p/acceptance_policy.h"
#include "core/peer/peer_diagnostics.h"
#include "core/protocol/p2p_phase_readers.h"
#include "core/redaction/core_summary.h"
#include "core/redaction/private_value.h"
#include "core/stun/uri.h"

namespace brindlex::peer {

using desktopclient::ErrorSummary;
using desktopclient::NewPrivateValueError;
using desktopclient::privateValueError;

namespace {

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PeerEvent Event(std::string kind) {
  PeerEvent event;
  event.kind = std::move(kind);
  return event;
}

// The member pointer picks which string of the event is filled: Event("state", &PeerEvent::state,
// "connected") sets state and leaves the other fields at their defaults.
PeerEvent Event(std::string kind, std::string PeerEvent::*member, std::string value) {
  PeerEvent event = Event(std::move(kind));
  event.*member = std::move(value);
  return event;
}

// How long a closing peer waits for its closing messages to be written
// before its network stops carrying packets.
constexpr std::chrono::milliseconds kFarewellBudget{250};
// How long a peer whose DTLS failed waits for the page to poll the "failed"
// state before the peer ends (and its poll answers "closed" instead).
constexpr std::chrono::milliseconds kFailedStateBudget{1000};

const Error& ErrNotReady() {
  static const Error err = NewError("native peer is closed or not ready");
  return err;
}

// The net layer's logger interface over a peer: trace, debug and info are
// off (never formatted), warnings and errors become scoped diagnostics.
class PeerLeveledLogger final : public net::LeveledLogger {
 public:
  // Holds the peer weakly because the peer owns the connection whose settings carry the logger
  // factory; a strong pointer could keep all of them alive in a circle.
  PeerLeveledLogger(std::weak_ptr<NativePeer> peer, std::string scope)
      : peer_(std::move(peer)), scope_(std::move(scope)) {}
  bool Enabled(net::LogLevel level) const override {
    return level == net::LogLevel::kWarn || level == net::LogLevel::kError;
  }
  void Log(net::LogLevel level, std::string_view text) override {
    // Tested again here, so a caller that skips Enabled gets no lower level through.
    if (!Enabled(level)) return;
    std::shared_ptr<NativePeer> peer = peer_.lock();
    if (!peer) return;
    brindlex::Error cause = NewError(std::string(text));
    // The search for a transaction identifier applies to warnings alone; error texts go on as they
    // are and rely on the values that PrivateError adds.
    if (level == net::LogLevel::kWarn) {
      // The agent's unknown-transaction warnings name a transaction
      // identifier that no summary may show.
      if (std::optional<std::string> transaction = unknownTransactionID(scope_, text)) {
        cause = NewPrivateValueError(cause, *transaction, {}, /*network=*/true);
        peer->observeUnknownICETransaction(*transaction);
      }
    }
    peer->reportScopedDiagnostic(scope_, level == net::LogLevel::kWarn ? "warn" : "error", cause);
  }

 private:
  const std::weak_ptr<NativePeer> peer_;
  const std::string scope_;
};

class PeerLoggerFactory final : public net::LoggerFactory {
 public:
  explicit PeerLoggerFactory(std::weak_ptr<NativePeer> peer) : peer_(std::move(peer)) {}
  std::shared_ptr<net::LeveledLogger> NewLogger(std::string_view scope) override {
    return std::make_shared<PeerLeveledLogger>(peer_, std::string(scope));
  }

 private:
  const std::weak_ptr<NativePeer> peer_;
};

}  // namespace

// ---- PeerEventQueue

// Waiters are woken once the lock is let go, so a woken one does not at
// once block on it again (a wake-up per message on the receive path).
bool PeerEventQueue::Push(PeerEvent event) {
  {
    // Blocks while the queue is full, which slows the producer down instead of losing its event.
    // The wait also ends when the queue does, so ended_ is tested before the event is added; false
    // means the event was discarded.
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return ended_ || events_.size() < kCapacity; });
    if (ended_) return false;
    events_.push_back(std::move(event));
  }
  items_.notify_one();
  return true;
}

// For producers that must not wait. Full and ended are separate answers because an event refused
// by a full queue is worth counting, whereas one for an ended peer is not.
PeerEventQueue::Offer PeerEventQueue::TryPush(PeerEvent event) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return Offer::kEnded;
    if (events_.size() >= kCapacity) return Offer::kFull;
    events_.push_back(std::move(event));
  }
  items_.notify_one();
  return Offer::kQueued;
}

// Waits for an event or the end, and the end wins: with three messages still queued, a Pop after
// End returns nothing and they are never delivered.
std::optional<PeerEvent> PeerEventQueue::Pop() {
  std::optional<PeerEvent> event;
  bool emptied;
  {
    std::unique_lock lock(mu_);
    items_.wait(lock, [&] { return ended_ || !events_.empty(); });
    if (ended_) return std::nullopt;
    event = std::move(events_.front());
    events_.pop_front();
    // Noted under the lock, since another producer may push as soon as it is let go.
    emptied = events_.empty();
  }
  // One event taken frees one place, so waking one producer is enough. Those in WaitTaken wait for
  // an empty queue and are woken when it becomes empty.
  room_.notify_one();
  if (emptied) taken_.notify_all();
  return event;
}

// True when the queue is empty or has ended, false when the budget runs out first. Taken means
// popped by a poll, not yet handled by the page.
bool PeerEventQueue::WaitTaken(std::chrono::milliseconds budget) {
  std::unique_lock lock(mu_);
  return taken_.wait_for(lock, budget, [&] { return ended_ || events_.empty(); });
}

size_t PeerEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// May be called repeatedly. Queued events stay in place and still count in Size, but Pop no longer
// returns them.
void PeerEventQueue::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  items_.notify_all();
  room_.notify_all();
  taken_.notify_all();
}

// ---- NativePeer: lifecycle

NativePeer::NativePeer(std::string id, std::shared_ptr<desktopclient::LogOwner> logs, std::string log_trace,
                       PeerObservationContext sanitized)
    : id_(std::move(id)), logs_(std::move(logs)), log_trace_(std::move(log_trace)), context_(std::move(sanitized)) {
  // This context is the peer's lifetime. Once it is cancelled, connection() refuses, waitOpened
  // returns and Poll gives the closing event.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

// Does nothing after an earlier Close. By now weak pointers to the peer no longer lock, so
// callbacks fired by this teardown find no peer.
NativePeer::~NativePeer() { (void)Close(); }

void NativePeer::setConnectionID(std::string connection_id) {
  std::lock_guard lock(mu_);
  connection_id_ = std::move(connection_id);
}

// The peer must already be held by a shared_ptr, because weak_from_this feeds the logger factory
// and the callbacks. This method takes charge of the network: both failing paths close it and join
// its error to theirs, and after success Close does so.
Error NativePeer::install(std::shared_ptr<nativep2p::Network> network, bool relay_only) {
  webrtc::SettingEngine settings;
  network->Configure(settings);
  // Set after Configure, so that the peer's factory is the one that stays.
  settings.logger_factory = std::make_shared<PeerLoggerFactory>(weak_from_this());
  webrtc::Configuration configuration;
  configuration.ice_transport_policy = relay_only ? webrtc::IceTransportPolicy::kRelay : webrtc::IceTransportPolicy::kAll;
  configuration = network->Configuration(configuration);

  Result<std::shared_ptr<webrtc::PeerConnection>> made = webrtc::PeerConnection::Create(configuration, settings);
  if (!made) return Join({made.error(), network->Close()});
  std::shared_ptr<webrtc::PeerConnection> pc = *made;
  bool stored = false;
  {
    // Close may have run while the connection was being made, and it will not tear down twice.
    // Testing closed_ and storing under one lock means that either Close finds the connection or
    // it is closed right here.
    std::lock_guard lock(mu_);
    if (!closed_) {
      pc_ = pc;
      network_ = network;
      stored = true;
    }
  }
  if (!stored) {
    pc->Close();
    return Join({ErrCancelled(), network->Close()});
  }

  startHandshakeObservation(pc);
  // The callbacks live in the connection, which the peer owns, so they hold the peer weakly and do
  // nothing once it is gone.
  const std::weak_ptr<NativePeer> weak = weak_from_this();
  pc->OnIceCandidate([weak](const std::optional<webrtc::IceCandidateInit>& candidate) {
    std::shared_ptr<NativePeer> self = weak.lock();
    // The end of gathering is no event.
    if (!self || !candidate) return;
    self->handshakeCandidateGathered(candidate->candidate);
    if (const auto& capture = self->pathCapture()) capture->SignalCandidate("desktop_candidate_produced", candidate->candidate);
    // With a phase session the candidate goes out through it and no "candidate" event is posted; a
    // failure to send it that way ends the peer.
    if (std::shared_ptr<nativep2p::PhaseSession> session = self->phaseSession()) {
      // A phased peer sends its candidates as numbered phase records.
      if (Error err = session->LocalCandidate({candidate->candidate, candidate->sdp_mid, candidate->sdp_mline_index,
                                               std::nullopt})) {
        self->fail(err);
      }
      return;
    }
    PeerEvent event = Event("candidate");
    event.candidate = ICECandidateInit{
        .candidate = candidate->candidate,
        .sdpMid = candidate->sdp_mid,
        .sdpMLineIndex = candidate->sdp_mline_index,
        .usernameFragment = std::nullopt,
    };
    self->postEvent(std::move(event));
  });
  // The connection is held weakly as well: a callback that owned the connection storing it would
  // keep that connection alive for good.
  pc->OnConnectionStateChange([weak, connection = std::weak_ptr<webrtc::PeerConnection>(pc)](
                                   webrtc::PeerConnectionState state) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) {
      self->handshakeState("peer", webrtc::PeerConnectionStateName(state));
      // Posted before failOnDtls, which waits for the page to take exactly this event.
      self->postEvent(Event("state", &PeerEvent::state, webrtc::PeerConnectionStateName(state)));
      if (state != webrtc::PeerConnectionState::kFailed) return;
      // The result is ignored, since false just means that DTLS is not what failed; the peer then
      // stays alive with its connection in the "failed" state.
      if (std::shared_ptr<webrtc::PeerConnection> pc = connection.lock()) (void)self->failOnDtls(pc);
    }
  });
  pc->OnIceConnectionStateChange([weak](ice::ConnectionState state) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) {
      self->handshakeState("ice", webrtc::IceConnectionStateName(state));
      self->postEvent(Event("ice_state", &PeerEvent::state, webrtc::IceConnectionStateName(state)));
    }
  });
  return {};
}

// The gate for every negotiation call. After fail, pc_ is still set but the context is done, so
// this refuses. The returned pointer keeps the connection alive even if Close runs meanwhile.
Result<std::shared_ptr<webrtc::PeerConnection>> NativePeer::connection() {
  std::lock_guard lock(mu_);
  if (closed_ || !pc_ || ctx_.Done()) return Fail(ErrNotReady());
  return pc_;
}

// Ends the peer without tearing it down: closed_ stays false, so a later Close still does its full
// work. The first failure is the one kept; later ones repeat the wake-ups but neither replace it
// nor send another farewell.
void NativePeer::fail(const Error& failure) {
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    // A closed peer ended without a failure: what its closing connection
    // reports afterwards (the channel closing) is no failure of the peer.
    if (closed_) return;
    if (!terminal_) {
      terminal_ = failure;
      pc = pc_;
    }
  }
  // The peer's network ends with its lifetime; the remote side learns of the
  // end before that.
  if (pc) farewell(pc);
  cancel_(failure);
  events_.End();
  // ctx_ is not guarded by this mutex, so the notification has to be made under it. Otherwise a
  // thread that had just found the context alive, but was not yet asleep, would miss the wake-up.
  std::lock_guard lock(opened_mu_);
  opened_cv_.notify_all();
}

// closed_ is set in the same step that takes the connection and network, so one caller does the
// teardown and others return at once with no error, possibly before it is finished. dc_ is copied,
// not moved, and stays readable afterwards.
Error NativePeer::Close() {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<nativep2p::Network> network;
  std::shared_ptr<nativep2p::PhaseSession> session;
  std::shared_ptr<webrtc::DataChannel> dc;
  Error terminal;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    pc = std::move(pc_);
    network = std::move(network_);
    session = phase_session_;
    terminal = terminal_;
    dc = dc_;
  }
  bool session_was_closed = false;
  if (session) {
    // Read before Close changes the answer: a session that had already ended by itself must not
    // lead to a retry below.
    session_was_closed = session->Closed();
    session->Close();
  }
  // Before the teardown, whose state changes are then no longer recorded.
  const std::optional<HandshakeCloseRequest> handshake_close = beforeHandshakeClose(dc);
  bool opened = false;
  {
    std::lock_guard lock(opened_mu_);
    opened = opened_;
  }
  // The closing messages go out before the lifetime ends, since the network
  // refuses every write from then on.
  if (pc) farewell(pc);
  // Wakes a waiting poll (it answers "closed") and every waiting producer.
  cancel_(ErrCancelled());
  events_.End();
  {
    std::lock_guard lock(opened_mu_);
    opened_cv_.notify_all();
  }
  stopHandshakeSnapshots();
  if (pc) pc->Close();
  // The network goes last, since the connection sends through it. Its error is the one that Close
  // returns.
  Error closed = network ? network->Close() : Error();
  if (session) {
    // A retry needs three things: the session was still running, the network closed without error
    // and the session itself allows it. Observation reports the flag, so it is settled only after
    // Close has reached this point.
    const bool retry = !session_was_closed && !closed && session->TimeoutRetryEligible();
    std::lock_guard lock(mu_);
    phase_timeout_retry_ = retry;
  }
  logHandshakeClose(handshake_close, terminal, opened);
  sealPath(terminal, opened);
  return closed;
}

// Waits while the queue is full, so a page that polls slowly holds up the calling thread. The
// result is dropped because an ended peer has no use for the event.
void NativePeer::postEvent(PeerEvent event) { (void)events_.Push(std::move(event)); }

void NativePeer::farewell(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  // On a thread of its own, so that a write that does not finish (a TURN
  // connection that does not drain) costs this peer at most the budget; the
  // network's close ends such a write.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, which can outlast this call when the budget runs out; locals on this
  // stack would be gone when it finishes.
  auto done = std::make_shared<Done>();
  // The captured pointer keeps the connection alive until Farewell returns, even after the peer
  // has let go of it.
  StartNamedThread("peer.farewell", [pc, done] {
    pc->Farewell();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mu);
  // The predicate covers a farewell that finished before the wait began. fail and Close each run
  // this, so a peer that fails and is then closed may spend the 250 ms twice.
  done->cv.wait_for(lock, kFarewellBudget, [&] { return done->done; });
}

// Returns false, and changes nothing, unless the DTLS transport itself has failed. It blocks the
// thread that reports the state for up to kFailedStateBudget, plus the farewell inside fail.
bool NativePeer::failOnDtls(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  const std::shared_ptr<webrtc::DtlsTransport> dtls = pc->dtls_transport();
  if (!dtls || dtls->State() != webrtc::TransportState::kFailed) return false;
  const Error cause = dtls->failure();
  const Error failure =
      cause.text() == webrtc::kFingerprintMismatch
          ? WithCause("native DTLS certificate check failed: the remote certificate does not match the remote "
                      "description's fingerprint",
                      cause)
          : WithCause("native DTLS transport failed: " + cause.text(), cause);
  // The page polls the "failed" state before the peer's end hides it.
  (void)events_.WaitTaken(kFailedStateBudget);
  // Reached whether or not the page took the event in time; the wait ends at once if the queue is
  // already empty.
  fail(failure);
  return true;
}

// The error is copied out first because PrivateError takes mu_ itself.
PeerEvent NativePeer::terminalEvent() {
  Error terminal;
  {
    std::lock_guard lock(mu_);
    terminal = terminal_;
  }
  return Event("closed", &PeerEvent::error_summary, ErrorSummary(PrivateError(terminal)));
}

// Blocks until there is an event or the peer ends, and allows one reader at a time. The end of the
// peer is reported as a "closed" event, not as an error.
std::pair<PeerEvent, Error> NativePeer::Poll() {
  polls_received_.fetch_add(1);
  last_poll_received_.store(NowUnixMillis());
  // Its destructor runs on each way out, the refused second reader included, so polls received
  // minus polls returned gives those still in progress.
  struct Returned {
    NativePeer* peer;
    ~Returned() {
      peer->polls_returned_.fetch_add(1);
      peer->last_poll_returned_.store(NowUnixMillis());
    }
  } returned{this};

  bool idle = false;
  // A second reader is refused rather than queued, since two readers would split the event order
  // between them.
  if (!reading_.compare_exchange_strong(idle, true)) {
    return {{}, NewError("native peer already has a reader")};
  }
  // Created after the exchange has succeeded, so a refused caller cannot clear the flag of the
  // reader that is running.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{reading_};

  // The loss is reported once the queued events are out. exchange takes the count and resets it,
  // so 7 drops are reported as 7 once and not again.
  if (events_.Size() == 0) {
    if (const uint64_t dropped = diagnostics_dropped_.exchange(0)) {
      return {Event("diagnostic", &PeerEvent::error_summary,
                    "native diagnostics queue pressure: " + std::to_string(dropped) + " records dropped"),
              {}};
    }
  }
  std::optional<PeerEvent> event = events_.Pop();
  // An event popped just as the lifetime ended gives way to the closing event.
  if (!event || ctx_.Done()) return {terminalEvent(), {}};
  if (event->kind == "message") polled_frames_.fetch_add(1);
  return {std::move(*event), {}};
}

// ---- the data channel

Error NativePeer::CreateChannel(std::string_view label) {
  // The work sits in createChannel so that each of its early returns is recorded here, in one
  // place.
  Error err = createChannel(label);
  handshakeOperation("native_handshake_channel_create", err);
  return err;
}

Error NativePeer::createChannel(std::string_view label) {
  if (label != "brindlex") return NewError("unsupported native channel label");
  Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection();
  if (!pc) return pc.error();
  {
    // An early refusal that saves making a channel for nothing. It does not settle the matter,
    // because mu_ is let go before the channel is made.
    std::lock_guard lock(mu_);
    if (closed_ || dc_) return NewError("native channel already created or closed");
  }
  // Made outside mu_: the stack may log through this peer, which takes it.
  Result<std::shared_ptr<webrtc::DataChannel>> made = (*pc)->CreateDataChannel(std::string(label));
  if (!made) return made.error();
  std::lock_guard lock(mu_);
  // Two callers can both pass the first test, and Close can run in between. The one that comes too
  // late closes its own channel and leaves the stored one alone.
  if (closed_ || dc_) {
    (*made)->Close();
    return NewError("native channel already created or closed");
  }
  // Handlers are attached under the same lock that stores the channel, so whoever reads dc_ under
  // mu_ finds it fully wired.
  dc_ = *made;
  dc_->SetBufferedAmountLowThreshold(kLowThreshold);
  const std::weak_ptr<NativePeer> weak = weak_from_this();
  dc_->OnBufferedAmountLow([weak] {
    if (std::shared_ptr<NativePeer> self = weak.lock()) {
      PeerEvent event = Event("buffer");
      // Read through Buffer, so that this reading shares one sequence with the observations
      // returned by Send.
      event.buffer = self->Buffer();
      self->postEvent(std::move(event));
    }
  });
  dc_->OnOpen([weak, connection = std::weak_ptr<webrtc::PeerConnection>(*pc)] {
    std::shared_ptr<NativePeer> self = weak.lock();
    if (!self) return;
    self->open();
    if (std::shared_ptr<webrtc::PeerConnection> pc = connection.lock()) self->handshakeSctpState(pc);
  });
  dc_->OnClose([weak, connection = std::weak_ptr<webrtc::PeerConnection>(*pc)] {
    if (std::shared_ptr<NativePeer> self = weak.lock()) {
      self->handshakeState("data_channel", "closed");
      // A channel that closes because DTLS failed is no goodbye: the
      // connection's "failed" state ends the peer with the cause.
      if (std::shared_ptr<webrtc::PeerConnection> pc = connection.lock()) {
        const std::shared_ptr<webrtc::DtlsTransport> dtls = pc->dtls_transport();
        if (dtls && dtls->State() == webrtc::TransportState::kFailed) return;
      }
      self->fail(NewError("native data channel closed"));
    }
  });
  dc_->OnError([weak](const Error& err) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) self->fail(WithCause("native data channel: " + err.text(), err));
  });
  dc_->OnMessage([weak](bool text, std::span<const uint8_t> bytes) {
    if (std::shared_ptr<NativePeer> self = weak.lock()) self->receive(text, bytes);
  });
  return {};
}

void NativePeer::open() {
  // A repeated open signal from the channel yields no second "open" event.
  std::call_once(open_once_, [this] {
    if (std::shared_ptr<nativep2p::PhaseSession> session = phaseSession()) session->Opened();
    if (path_) path_->Mark("data_channel_open");
    handshakeState("data_channel", "open");
    PeerEvent event = Event("open");
    event.before_open_messages = before_open_messages_.load();
    // Queued before opened_ is set. receive waits for opened_, so the page sees "open" ahead of
    // every message. It is also done outside opened_mu_, because the push may block on a full
    // queue.
    postEvent(std::move(event));
    std::lock_guard lock(opened_mu_);
    opened_ = true;
    opened_cv_.notify_all();
  });
}

// Also returns when the peer ends, so the caller has to test ctx_ before it relies on an open
// channel.
void NativePeer::waitOpened() {
  std::unique_lock lock(opened_mu_);
  opened_cv_.wait(lock, [&] { return opened_ || ctx_.Done(); });
}

// A frame that breaks a rule ends the whole peer instead of being skipped. A good frame may hold
// the calling thread twice: until the channel is open, and while the queue is full.
void NativePeer::receive(bool text, std::span<const uint8_t> bytes) {
  const std::string_view frame(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text && !utf8::Valid(frame)) {
    fail(NewError("native inbound text frame is invalid UTF-8"));
    return;
  }
  if (frame.size() > kMaxFrame) {
    fail(NewError("native inbound frame exceeds budget"));
    return;
  }
  // Counted on arrival, before either wait; compared with polled_frames_, it shows how many frames
  // have not reached the page.
  received_frames_.fetch_add(1);
  if (!text) received_binary_.fetch_add(1);
  {
    std::lock_guard lock(opened_mu_);
    // Such early frames are not lost: the wait below holds them until open() is done.
    if (!opened_) before_open_messages_.fetch_add(1);
  }
  waitOpened();
  if (ctx_.Done()) return;
  PeerEvent event = Event("message");
  event.binary = !text;
  if (text) {
    event.text.assign(frame);
  } else {
    event.data.assign(frame);
  }
  postEvent(std::move(event));
}

BufferObservation NativePeer::Buffer() {
  std::shared_ptr<webrtc::DataChannel> dc;
  {
    std::lock_guard lock(mu_);
    dc = dc_;
  }
  // The stack is read under a lock of the observation's own, never under mu_:
  // the stack logs through this peer, which takes mu_, while holding its own
  // locks. Counting and reading under one lock keeps the sequence in the
  // order of the amounts.
  std::lock_guard lock(buffer_mu_);
  BufferObservation observation;
  // The number goes up even without a channel, when the amount is 0. A higher sequence therefore
  // always belongs to a later reading, and a reader may discard one that arrives late.
  observation.sequence = ++buffer_sequence_;
  observation.bytes = dc ? dc->BufferedAmount() : 0;
  return observation;
}

std::pair<BufferObservation, Error> NativePeer::Send(std::string_view text, std::string_view data, bool binary) {
  // Holds the budget test and the send together; otherwise two senders could both see the same
  // buffered amount and overshoot the budget between them.
  std::lock_guard send_lock(send_mu_);
  std::string decoded;
  // A view into either the caller's text or decoded, which is declared out here so that it
  // outlives the send.
  std::string_view frame;
  if (binary) {
    // Tested on the encoded length, so oversized input is refused before any decoding. The decoded
    // length still has to pass the common test below.
    if (data.size() > kMaxFrameBase64) return {{}, NewError("native outbound frame exceeds budget")};
    Result<std::string> bytes = encoding::Base64DecodeStrict(data);
    if (!bytes) return {{}, bytes.error()};
    decoded = std::move(*bytes);
    frame = decoded;
  } else {
    if (!utf8::Valid(text)) return {{}, NewError("native text frame is invalid UTF-8")};
    frame = text;
  }
  if (frame.size() > kMaxFrame) return {{}, NewError("native outbound frame exceeds budget")};

  std::shared_ptr<webrtc::DataChannel> dc;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = closed_ || ctx_.Done();
    dc = dc_;
  }
  if (ended || !dc || dc->ReadyState() != webrtc::DataChannelState::kOpen) {
    return {{}, NewError("native data channel is not open")};
  }
  // The whole frame must fit: an amount that lands exactly on kBufferBudget passes, one byte more
  // is refused. The caller gets an error at once and is expected to try later, not to wait in
  // here.
  if (dc->BufferedAmount() + frame.size() > kBufferBudget) {
    return {{}, NewError("native data channel buffer budget exhausted")};
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  Error err = binary ? dc->SendBinary(bytes) : dc->SendText(frame);
  // Accepted means that the stack took the frame, not that it arrived. A frame the stack refused
  // is not counted, but still returns a buffer reading beside its error.
  if (!err) {
    accepted_sends_.fetch_add(1);
    if (binary) accepted_binary_.fetch_add(1);
  }
  // No native path is known to this build, so the observation carries none.
  return {Buffer(), err};
}

// ---- negotiation

std::pair<SessionDescription, Error> NativePeer::Offer(const std::optional<OfferOptions>& options) {
  // The lambda gathers all early returns into one result and lets go of the negotiation lock
  // before the outcome is recorded.
  std::pair<SessionDescription, Error> result = [&]() -> std::pair<SessionDescription, Error> {
    std::lock_guard negotiation(negotiation_mu_);
    Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection();
    if (!pc) return {{}, pc.error()};
    webrtc::OfferOptions stack_options;
    if (options) stack_options.ice_restart = options->ICERestart;
    Result<webrtc::SessionDescription> offer = (*pc)->CreateOffer(stack_options);
    // Failed offers are captured too, with an empty SDP and the error. The offer is not applied
    // here; that takes a call to Description with local set.
    captureDescription("desktop_offer_created", offer ? std::string_view(offer->sdp) : std::string_view(),
                       offer ? Error() : offer.error());
    if (!offer) return {{}, offer.error()};
    return {{.type = webrtc::SdpTypeName(offer->type), .sdp = offer->sdp}, {}};
  }();
  handshakeOperation("native_handshake_offer", result.second);
  return result;
}

Error NativePeer::Description(std::string_view type, std::string_view sdp, bool local) {
  Error err = describe(type, sdp, local);
  handshakeOperation(local ? "native_handshake_local_description" : "native_handshake_remote_description", err);
  return err;
}

Error NativePeer::describe(std::string_view type, std::string_view sdp, bool local) {
  std::lock_guard negotiation(negotiation_mu_);
  // Comes before any parsing or applying, so that an error quoting a line of this SDP already
  // finds that line among the private values.
  rememberSDP(sdp, local);
  if (!local) {
    Result<std::optional<protocol::P2PICEPhaseDescription>> phase = protocol::ReadP2PICEPhaseSDP(sdp);
    std::shared_ptr<nativep2p::PhaseSession> session;
    {
      std::lock_guard lock(mu_);
      // Both are set on each remote description, so a good one clears the error of an earlier bad
      // one.
      phase_description_ = phase ? *phase : std::nullopt;
      phase_read_error_ = phase ? Error() : phase.error();
      session = phase_session_;
    }
    // Without a phase session, an unreadable or absent phase is just remembered. With one it is
    // fatal, and the answer must be accepted before the stack sees the SDP.
    if (session) {
      if (!phase) return phase.error();
      if (!*phase) return NewError("negotiated ICE phase answer is absent");
      const protocol::P2PICEPhaseDescription& answer = **phase;
      if (Error err = session->AcceptAnswer(answer.direction, answer.mode, answer.reason, answer.result)) return err;
    }
  }
  Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection();
  if (!pc) return pc.error();
  // The same limit as in rememberSDP, so an SDP that reaches the stack has always had its lines
  // remembered.
  if (sdp.size() > kMaxSDP) return NewError("native SDP exceeds signaling budget");
  Result<webrtc::SdpType> parsed = webrtc::ParseSdpType(type);
  if (!parsed) return parsed.error();
  const webrtc::SessionDescription description{*parsed, std::string(sdp)};
  if (local) {
    Error err = (*pc)->SetLocalDescription(description);
    captureDescription("desktop_local_description", sdp, err);
    return err;
  }
  Error err = (*pc)->SetRemoteDescription(description);
  if (!err) {
    // The stack has already taken the description at this point; a failure to mark it is
    // nevertheless returned as the result of the call.
    if (std::shared_ptr<nativep2p::PhaseSession> session = phaseSession()) err = session->MarkRemoteSDP();
  }
  captureDescription("desktop_remote_description", sdp, err);
  return err;
}

// Takes no negotiation lock, so a candidate does not wait behind SetConfiguration, which may hold
// that lock until gathering ends.
Error NativePeer::Candidate(std::string_view candidate, const std::optional<std::string>& sdp_mid,
                            std::optional<uint16_t> sdp_mline_index,
                            const std::optional<std::string>& username_fragment) {
  Error err;
  if (Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection(); !pc) {
    err = pc.error();
  } else if (candidate.size() > kMaxCandidate) {
    err = NewError("native candidate exceeds signaling budget");
  } else {
    // The candidate travels with the error as a private value, since the text of a stack error may
    // repeat it.
    err = NewPrivateValueError(
        (*pc)->AddIceCandidate({std::string(candidate), sdp_mid, sdp_mline_index, username_fragment}),
        std::string(candidate), {}, /*network=*/true);
  }
  handshakeCandidateApplied(err, candidate);
  if (path_) {
    path_->SignalCandidate(err ? "desktop_candidate_apply_failed" : "desktop_candidate_submitted_to_brindlex_webrtc",
                           candidate);
  }
  return err;
}

Error NativePeer::SetConfiguration(const std::vector<P2PICEServer>& ice_servers, std::string_view request_id) {
  std::lock_guard negotiation(negotiation_mu_);
  Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection();
  if (!pc) return pc.error();
  Result<std::vector<P2PICEServer>> selected = nativep2p::AcceptancePolicy(acceptance_).Select(ice_servers);
  // A failed selection is passed on rather than returned here, so that the record below covers
  // refused configurations as well.
  Error err = configure(*pc, selected);
  if (!acceptance_.empty() && path_) {
    path_->RecordAcceptanceConfiguration(acceptance_, request_id, "", ice_servers,
                                         selected ? *selected : std::vector<P2PICEServer>{}, transportPolicy(), err);
  }
  return err;
}

Error NativePeer::configure(const std::shared_ptr<webrtc::PeerConnection>& pc,
                            const Result<std::vector<P2PICEServer>>& selected) {
  if (!selected) return selected.error();
  // A gathering run that has started is left to finish before the servers change. The outcome of
  // the wait is ignored; what matters is whether the peer ended meanwhile, in which case the
  // reason for its end is returned.
  if (pc->IceGatheringState() == ice::GatheringState::kGathering) {
    (void)pc->WaitForGatheringComplete(ctx_);
    if (ctx_.Done()) return ctx_.Cause();
  }
  const std::vector<P2PICEServer> copy = *selected;
  // Remembered before the stack gets the servers, so errors from the new configuration can already
  // be matched against them.
  rememberServers(copy);
  // Starts from the configuration in force, so that settings such as the transport policy carry
  // over and just the server list is rebuilt.
  webrtc::Configuration configuration = pc->GetConfiguration();
  configuration.ice_servers.clear();
  for (const P2PICEServer& server : copy) configuration.ice_servers.push_back({server.urls, server.username, server.credential});
  std::shared_ptr<nativep2p::Network> network;
  {
    std::lock_guard lock(mu_);
    network = network_;
  }
  if (network) configuration = network->RestartConfiguration(configuration);
  return pc->SetConfiguration(configuration);
}

void NativePeer::RevokeHints() {
  std::shared_ptr<nativep2p::Network> network;
  {
    std::lock_guard lock(mu_);
    network = network_;
  }
  if (network) network->RevokeServiceHints();
}

void NativePeer::rememberServers(const std::vector<P2PICEServer>& servers) {
  std::vector<std::string> values;
  for (const P2PICEServer& server : servers) {
    values.push_back(server.username);
    values.push_back(server.credential);
    for (const std::string& url : server.urls) {
      // The host is kept beside the full URL because an error may name it alone. A URL that does
      // not parse is still kept whole.
      values.push_back(url);
      if (Result<stun::URI> uri = stun::ParseURI(url)) values.push_back(uri->host);
    }
  }
  std::lock_guard lock(mu_);
  // Appended, never replaced: credentials of earlier servers can still turn up in late errors.
  private_values_.insert(private_values_.end(), values.begin(), values.end());
}

void NativePeer::rememberSDP(std::string_view sdp, bool local) {
  if (sdp.size() > kMaxSDP) return;
  std::vector<std::string> lines;
  std::vector<std::string> credentials;
  size_t start = 0;
  // Splits at either line-end character, so "v=0\r\ns=-\r\n" gives "v=0", an empty piece, "s=-"
  // and two more empty pieces; empty ones are skipped. start may equal the size, where substr is
  // still valid, and the next step past it ends the loop.
  while (start <= sdp.size()) {
    size_t end = sdp.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = sdp.substr(start, end - start);
    if (!line.empty()) {
      lines.emplace_back(line);
      // The value is also stored without its prefix: "a=ice-ufrag:ab12" adds "ab12", since an
      // error may quote the bare credential.
      if (line.starts_with("a=ice-pwd:") || line.starts_with("a=ice-ufrag:")) {
        credentials.emplace_back(line.substr(line.find(':') + 1));
      }
    }
    start = end + 1;
  }
  lines.insert(lines.end(), credentials.begin(), credentials.end());
  // Replaces the values of this side alone, so a new local description leaves the remote one's
  // lines in place.
  std::lock_guard lock(mu_);
  (local ? local_description_values_ : remote_description_values_) = std::move(lines);
}

// ---- statistics and observations

std::pair<json::RawMessage, Error> NativePeer::Stats() {
  Result<std::shared_ptr<webrtc::PeerConnection>> pc = connection();
  if (!pc) return {{}, pc.error()};
  // Both transports must exist before the ICE transport is dereferenced below.
  if (!(*pc)->sctp_transport() || !(*pc)->dtls_transport()) {
    return {{}, NewError("native selected transport unavailable")};
  }
  std::optional<webrtc::SelectedCandidatePair> pair = (*pc)->ice_transport()->SelectedPair();
  if (!pair) return {{}, NewError("native selected pair unavailable")};
  // Shaped like a browser's stats report, keyed by identifier: the transport names the pair, and
  // the pair names its two ends. The fixed identifiers must match across the entries, or a reader
  // cannot follow the chain.
  json::Writer w;
  w.BeginObject();
  w.Key("native-transport").BeginObject();
  w.Key("id").String("native-transport").Key("type").String("transport");
  w.Key("selectedCandidatePairId").String("native-pair").EndObject();
  w.Key("native-pair").BeginObject();
  w.Key("id").String("native-pair").Key("type").String("candidate-pair");
  w.Key("localCandidateId").String("native-local").Key("remoteCandidateId").String("native-remote");
  w.Key("selected").Bool(true).EndObject();
  const auto side = [&](const char* id, const char* type, const webrtc::IceCandidateInfo& c) {
    w.Key(id).BeginObject();
    w.Key("id").String(id).Key("type").String(type);
    w.Key("candidateType").String(ice::String(c.type));
    w.Key("address").String(c.address).Key("port").Uint(c.port);
    w.EndObject();
  };
  side("native-local", "local-candidate", pair->local);
  side("native-remote", "remote-candidate", pair->remote);
  w.EndObject();
  return {json::RawMessage{w.Take()}, {}};
}

// The counters are read one after another, not as one snapshot, so under traffic they may disagree
// by a few events.
PeerObservation NativePeer::Observation() {
  PeerObservation o;
  o.received_frames = received_frames_.load();
  o.polled_frames = polled_frames_.load();
  o.accepted_sends = accepted_sends_.load();
  o.queued_events = static_cast<int64_t>(events_.Size());
  o.polls_received = polls_received_.load();
  o.polls_returned = polls_returned_.load();
  {
    std::lock_guard lock(mu_);
    o.ice_phase_timeout_retry = phase_timeout_retry_;
  }
  return o;
}

PeerRuntimeObservation NativePeer::RuntimeObservation() {
  PeerRuntimeObservation o;
  o.received_binary = received_binary_.load();
  o.accepted_binary = accepted_binary_.load();
  o.before_open_messages = before_open_messages_.load();
  // Read without resetting, so it shows the drops that no poll has reported yet.
  o.diagnostics_dropped = diagnostics_dropped_.load();
  o.poll_pending = reading_.load();
  o.last_poll_received_unix_ms = last_poll_received_.load();
  o.last_poll_returned_unix_ms = last_poll_returned_.load();
  o.observation = Observation();
  o.context = context_;
  o.peer_id = id_;
  Error terminal;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> dc;
  {
    // Copied out so that PrivateError, which takes mu_, and the questions to the stack below run
    // without the lock.
    std::lock_guard lock(mu_);
    terminal = terminal_;
    pc = pc_;
    dc = dc_;
  }
  if (terminal) o.error_summary = ErrorSummary(PrivateError(terminal));
  if (dc) o.channel_state = webrtc::DataChannelStateName(dc->ReadyState());
  // Close moves pc_ away, so a closed peer reports no connection state or candidate kinds, while
  // its channel state is still given above.
  if (pc) {
    o.state = webrtc::PeerConnectionStateName(pc->ConnectionState());
    if (pc->sctp_transport() && pc->dtls_transport()) {
      if (std::optional<webrtc::SelectedCandidatePair> pair = pc->ice_transport()->SelectedPair()) {
        o.local_candidate_kind = ice::String(pair->local.type);
        o.remote_candidate_kind = ice::String(pair->remote.type);
      }
    }
  }
  return o;
}

// ---- logging and diagnostics

Error NativePeer::PrivateError(const Error& failure) {
  if (!failure) return {};
  // Gathers everything private that this peer knows: server values and the SDP lines of both
  // sides. The result wraps the failure, so its cause stays reachable.
  std::vector<std::string> values;
  {
    std::lock_guard lock(mu_);
    values = private_values_;
    values.insert(values.end(), remote_description_values_.begin(), remote_description_values_.end());
    values.insert(values.end(), local_description_values_.begin(), local_description_values_.end());
  }
  // The failure may carry private values of its own, such as a candidate or a transaction
  // identifier; the new outer wrapper has to know them too.
  if (const privateValueError* inner = As<privateValueError>(failure)) {
    values.insert(values.end(), inner->values().begin(), inner->values().end());
    values.push_back(inner->value());
  }
  return NewPrivateValueError(failure, "", std::move(values), /*network=*/true);
}

void NativePeer::writePeerLog(std::string_view level, std::string_view message,
                              std::map<std::string, std::string> fields, const Error& cause) {
  writePeerLogWithCause(level, message, std::move(fields), cause ? PrivateError(cause) : cause);
}

// Expects a cause that has already been through PrivateError, as reportScopedDiagnostic provides;
// writePeerLog is the way in for a raw one.
void NativePeer::writePeerLogWithCause(std::string_view level, std::string_view message,
                                       std::map<std::string, std::string> fields, const Error& cause) {
  writePeerRecord(logIdentity(), level, message, std::move(fields), cause);
}

PeerLogIdentity NativePeer::logIdentity() const { return {logs_, log_trace_, context_, id_}; }

// Works from the identity alone and needs no peer. Values in fields must already be JSON text,
// because they are written raw, and the common keys set below overwrite those of the caller.
void writePeerRecord(const PeerLogIdentity& identity, std::string_view level, std::string_view message,
                     std::map<std::string, std::string> fields, const Error& cause) {
  const std::shared_ptr<desktopclient::LogOwner>& logs = identity.logs;
  const PeerObservationContext& context = identity.context;
  if (!logs) return;
  Result<std::string> event_id = ids::New("log");
  if (!event_id) {
    // Without an identifier the record is not written; the log owner is told of the failure
    // together with the cause that would have been logged.
    logs->RecordDiagnosticFailure(Join({cause, event_id.error()}));
    return;
  }
  // A peer that belongs to a traced attempt logs under that trace; one without falls back to the
  // log's own trace and is marked as host lifecycle.
  fields["association"] = json::Quoted(context.trace_id.empty() ? "host_lifecycle" : "p2p_attempt");
  fields["trace_id"] = json::Quoted(context.trace_id.empty() ? identity.log_trace : context.trace_id);
  fields["time"] = json::Quoted(FormatRFC3339Nano(NowUTC()));
  fields["level"] = json::Quoted(level);
  fields["component"] = json::Quoted("desktop");
  fields["message"] = json::Quoted(message);
  fields["event_id"] = json::Quoted(*event_id);
  fields["direction"] = json::Quoted("internal");
  fields["transport"] = json::Quoted("p2p");
  fields["native_peer_id"] = json::Quoted(identity.id);
  fields["p2p_attempt_id"] = json::Quoted(context.p2p_attempt_id);
  if (context.device_id.empty()) {
    // Removes a value the caller may have put in, so the key is absent rather than empty when
    // there is no device.
    fields.erase("device_id");
  } else {
    fields["device_id"] = json::Quoted(context.device_id);
  }
  json::Writer w;
  w.BeginObject();
  // The map is sorted, so records have their keys in a stable alphabetical order.
  for (const auto& [key, value] : fields) w.Key(key).Raw(value);
  w.EndObject();
  desktopclient::Admission admission = logs->Offer(w.text(), false);
  // A log that has stopped taking records is normal while shutting down and is not reported as a
  // failure.
  if (admission.error && !Is(admission.error, desktopclient::ErrLogAdmissionStopped())) {
    logs->RecordDiagnosticFailure(Join({cause, admission.error}));
  }
}

std::string NativePeer::logScopedDiagnostic(std::string_view scope, std::string_view level,
                                            const Error& private_error, const std::string& summary) {
  // Messages from a teardown are expected, so the classification is told when the peer is ending
  // or its handshake is closing.
  const bool cleanup = ctx_.Done() || (handshake_ && handshake_->closing.load());
  const DiagnosticClass c = classifyTransportDiagnostic(scope, level, summary, cleanup);
  // The classified level is returned even without a log, because the caller uses it to decide
  // whether the page hears of the diagnostic.
  if (!logs_) return c.level;
  std::map<std::string, std::string> fields = {
      {"event", json::Quoted("application.diagnostic")},
      {"phase", json::Quoted("progressed")},
      {"outcome", json::Quoted("partial")},
      {"operation", json::Quoted("native_transport_diagnostic")},
      {"reason", json::Quoted(c.reason)},
      {"error_summary", json::Quoted(summary)},
  };
  if (!c.error_code.empty()) fields["error_code"] = json::Quoted(c.error_code);
  if (handshake_) fields["during_cleanup"] = cleanup ? "true" : "false";
  writePeerLogWithCause(c.level, "Desktop native transport diagnostic", std::move(fields), private_error);
  return c.level;
}

// Redacts once, then uses the same summary for the log, the page and, as a last resort, standard
// error.
void NativePeer::reportScopedDiagnostic(std::string_view scope, std::string_view level, const Error& failure) {
  if (!failure) return;
  const Error private_error = PrivateError(failure);
  const std::string summary = ErrorSummary(private_error);
  // What was classified as debug goes no further than the log.
  if (logScopedDiagnostic(scope, level, private_error, summary) == "debug") return;
  // Must not block: loggers are called from inside the stack, possibly under its locks, and a wait
  // for the page could stall the connection. An ended queue needs no count, as nobody polls for
  // it.
  if (events_.TryPush(Event("diagnostic", &PeerEvent::error_summary, summary)) != PeerEventQueue::Offer::kFull) return;
  diagnostics_dropped_.fetch_add(1);
  // With a log the diagnostic is already on record. Without one it would be lost here, so it goes
  // to standard error, and if even that fails the peer ends with both errors.
  if (logs_) return;
  if (Error err = writeStandardError(emergencyDiagnosticLine(summary))) {
    fail(Join({failure, WithCause("native diagnostic emergency output: " + err.text(), err)}));
  }
}

}  // namespace brindlex::peer
