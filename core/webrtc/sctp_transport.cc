/*
 * Carries messages over one usrsctp association whose packets travel through the transport below.
 * Create wires up the socket and the lower transport's callbacks, SetCallbacks must come before
 * Start, and Close tears everything down. Inbound packets enter usrsctp on the lower transport's
 * thread, and Collect moves the results into an inbox that ReadAll empties in delivery rounds,
 * where the callbacks run. Outbound messages go straight to usrsctp when they fit and otherwise
 * wait in a queue, which MoveQueued drains from a round or right after input. State, queue and
 * socket pointer are shared between these threads under mu_.
 */
#include "core/webrtc/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>

#include "core/webrtc/internal/output_batch.h"

namespace brindlex::webrtc {

namespace {

// Once this much is waiting inside usrsctp, a send reports EWOULDBLOCK and the message goes to
// queue_ instead.
constexpr int kSendBufferBytes = 262144;
constexpr int kReceiveBufferBytes = 1024 * 1024;
constexpr uint32_t kPathMtu = 1200;

// The id is an integer carried in the pointer field, matching the value registered with usrsctp
// and passed to usrsctp_conninput. The port is given in host order: 5000 (0x1388) is stored as the
// bytes 13 88.
sockaddr_conn ConnAddress(uintptr_t id, uint16_t port) {
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(port);
  sconn.sconn_addr = reinterpret_cast<void*>(id);
  return sconn;
}

// The option length is sizeof T, so value must have exactly the type the option expects. On false,
// errno still tells why.
template <typename T>
bool SetOption(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

// Reads errno, so call it directly after the failing call, before anything else can overwrite it.
Error SocketFailure(const char* what) { return WithCause(std::string("sctp: ") + what, ErrnoFailure(what, errno)); }

}  // namespace

// Only stores its arguments; the steps that can fail are in Setup, so that Create can return their
// error.
SctpTransport::SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config)
    : lower_(std::move(lower)), config_(std::move(config)) {}

// The lower transport's callbacks are installed only after Setup has succeeded. If it fails, Close
// undoes whatever part was done.
Result<std::shared_ptr<SctpTransport>> SctpTransport::Create(std::shared_ptr<PacketTransport> lower,
                                                             SctpConfig config) {
  if (!config.logger) config.logger = DiscardLogger();
  internal::EnsureUsrsctp();
  std::shared_ptr<SctpTransport> t(new SctpTransport(std::move(lower), std::move(config)));
  if (Error err = t->Setup()) {
    t->Close();
    return Fail(err);
  }
  // The association owns lower_, and lower_ keeps these callbacks, so a strong reference here
  // would form a cycle and neither would be freed.
  std::weak_ptr<SctpTransport> weak = t;
  t->lower_->OnReceive([weak](std::span<const uint8_t> packet) {
    auto self = weak.lock();
    if (!self) return;
    bool room;
    bool readable;
    std::vector<std::string> failures;
    {
      // Held across usrsctp_conninput because Close takes the same lock to set input_closed_
      // before it closes the socket; no packet is then inside usrsctp for this association.
      std::lock_guard lock(self->input_mu_);
      if (self->input_closed_) return;
      internal::InputScope input(self->id_);
      {
        internal::OutputBatch batch(self->id_, self->output_order_, *self->lower_);
        usrsctp_conninput(reinterpret_cast<void*>(self->id_), packet.data(), packet.size(), 0);
      }
      // Copied out because input ends with this block, while both answers are acted on after
      // input_mu_ is released.
      room = input.RoomFreed();
      readable = input.Readable();
      // What the input made readable is taken here, where usrsctp's buffers
      // were made; a round that is reading takes it instead.
      if (readable) {
        // Only tried, so the input thread does not wait behind a reader. If the lock is busy, the
        // Raise below still asks for a round that reads again.
        std::unique_lock read(self->read_mu_, std::try_to_lock);
        if (read.owns_lock()) self->Collect(&failures);
      }
    }
    for (const std::string& failure : failures) self->config_.logger->Warn(failure);
    if (room) self->FlushAfterInput();
    if (readable) self->signal_->Raise();
  });
  t->lower_->OnStateChange([weak](TransportState state) {
    auto self = weak.lock();
    if (!self) return;
    if (state == TransportState::kConnected) {
      // Start may be trying the same thing at this moment; the turn decides who connects. The
      // error is dropped here because Connect has already logged it.
      if (self->TakeConnectTurn()) (void)self->Connect();
      return;
    }
    if (state != TransportState::kClosed && state != TransportState::kFailed) return;
    {
      // Only a flag is set on this thread. The next round turns it into kClosed, so on_state runs
      // there with the other callbacks.
      std::lock_guard lock(self->mu_);
      self->lower_ended_ = true;
    }
    self->signal_->Raise();
  });
  return t;
}

// The id comes first because the address registration, the upcall and the bind all use it. An
// early return leaves the finished steps in place for Close to undo.
Error SctpTransport::Setup() {
  id_ = internal::RegisterAssociation(lower_, signal_);
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  // No receive callback is given, so data stays in usrsctp until Collect reads it, which is what
  // lets a full inbox hold the peer back.
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) return SocketFailure("socket");
  // Connecting and sending happen under mu_, so they must return EINPROGRESS or EWOULDBLOCK rather
  // than wait.
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return SocketFailure("non-blocking");
  usrsctp_set_upcall(sock_, internal::SocketUpcall, reinterpret_cast<void*>(id_));

  // An immediate close aborts rather than lingering on a path that may be gone.
  const linger abort_on_close{1, 0};
  const sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  const int on = 1;
  sctp_initmsg init{};
  // Asks for 1024 streams each way, ids 0 to 1023; the peer's own limits can lower that.
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  sctp_paddrparams params{};
  // With discovery off the path MTU stays at 1200, so a 16384-byte message is split into about 14
  // packets.
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  // The chain stops at the first failure, and the event loop below skips its calls once ok is
  // false, so errno still belongs to the option that failed.
  bool ok = SetOption(sock_, SOL_SOCKET, SO_LINGER, abort_on_close) &&
            SetOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            SetOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            SetOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            SetOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            SetOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) &&
            SetOption(sock_, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes) &&
            SetOption(sock_, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
  // These events arrive through the same reads as messages, marked MSG_NOTIFICATION.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && SetOption(sock_, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  if (!ok) return SocketFailure("setsockopt");
  sockaddr_conn local = ConnAddress(id_, config_.local_port);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return SocketFailure("bind");
  return {};
}

SctpTransport::~SctpTransport() { Close(); }

// Takes no lock, and the rounds read callbacks_ without one, hence the need to call it before
// Start.
void SctpTransport::SetCallbacks(SctpCallbacks callbacks) { callbacks_ = std::move(callbacks); }

// Moves kNew to kConnecting under the lock, so a second call gets an error. Begin receives one
// function that reports kConnecting and another that does the ordinary rounds.
Error SctpTransport::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    if (state_ != TransportState::kNew) return NewError("sctp: association already started");
    state_ = TransportState::kConnecting;
  }
  // Rounds hold only a weak reference between wake-ups, so dropping the last
  // owner ends the association.
  signal_->Begin(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) (void)self->DeliverRound(true);
      },
      [weak = weak_from_this(), signal = std::weak_ptr<internal::Signal>(signal_)] { DeliveryStep(weak, signal); });
  // Without a connected transport below, the INIT waits for it rather than
  // being lost and retried seconds later.
  if (lower_->State() == TransportState::kConnected && TakeConnectTurn()) return Connect();
  return {};
}

// Grants the INIT to one caller. If the lower transport connects before Start has set kConnecting,
// its callback is refused here, but Start then sees it connected and takes the turn; if it
// connects later, the callback takes it.
bool SctpTransport::TakeConnectTurn() {
  std::lock_guard lock(mu_);
  if (closed_ || state_ != TransportState::kConnecting || connect_sent_) return false;
  connect_sent_ = true;
  return true;
}

Error SctpTransport::Connect() {
  Error err;
  {
    // Held so that Close cannot free the socket under the call.
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    sockaddr_conn remote = ConnAddress(id_, config_.remote_port);
    // EINPROGRESS is the normal result on a non-blocking socket. The outcome arrives later as an
    // SCTP_ASSOC_CHANGE notification.
    if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
      err = SocketFailure("connect");
    }
  }
  if (err) config_.logger->Warn(err.text());
  return err;
}

void SctpTransport::DeliveryStep(const std::weak_ptr<SctpTransport>& weak,
                                 const std::weak_ptr<internal::Signal>& weak_signal) {
  // Kept as its own strong reference so that Ended can still be called when releasing self
  // destroys the association.
  auto signal = weak_signal.lock();
  if (!signal) return;
  // Taken before the work, so a wake-up raised during the round is not swallowed by it.
  signal->TakePending();
  // Held for one round only; if it is the last reference, the association
  // closes here and ends the rounds without touching it again.
  auto self = weak.lock();
  if (!self || !self->DeliverRound(false)) signal->Ended();
}

// The first round only reports kConnecting. Later ones read, then flush, then report amounts;
// false tells DeliveryStep to end the rounds.
bool SctpTransport::DeliverRound(bool first) {
  if (first) {
    if (callbacks_.on_state) callbacks_.on_state(TransportState::kConnecting);
    return true;
  }
  bool lower_ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    lower_ended = lower_ended_;
  }
  if (lower_ended) {
    SetState(TransportState::kClosed);
    return false;
  }
  // Reading comes before flushing: if it finds the notification that the association is up, state_
  // becomes kConnected and messages queued while connecting leave in this same round.
  ReadAll();
  std::vector<std::pair<uint16_t, size_t>> fell;
  Flush(&fell);
  if (callbacks_.on_buffered_amount) {
    for (const auto& [stream, bytes] : fell) callbacks_.on_buffered_amount(stream, bytes);
  }
  // Asked again because a notification or a callback may have ended the association during this
  // round.
  const TransportState state = State();
  return state != TransportState::kClosed && state != TransportState::kFailed;
}

// Runs on the input thread or in a round. It takes inbox_mu_ and mu_ only briefly, one after the
// other, and holds neither while reading from usrsctp.
void SctpTransport::Collect(std::vector<std::string>* failures) {
  std::vector<uint8_t>& buf = read_buf_;
  if (buf.size() != config_.max_message_bytes + 1) buf.resize(config_.max_message_bytes + 1);
  for (;;) {
    {
      // Checked before each read, so the inbox can pass its limit by one item: at 131071 bytes one
      // more is still read. Returning leaves the rest in usrsctp, and ReadAll comes back for it
      // after emptying the inbox.
      std::lock_guard lock(inbox_mu_);
      if (inbox_bytes_ >= kInboxBytes) return;
    }
    struct socket* sock;
    {
      // Only the pointer is fetched under mu_. Close closes the socket after it has ended the
      // rounds and passed through input_mu_, the two places from which this function is called.
      std::lock_guard lock(mu_);
      if (closed_) return;
      sock = sock_;
    }
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = usrsctp_recvv(sock, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &from_len,
                                    &info, &info_len, &info_type, &flags);
    // EWOULDBLOCK and EAGAIN mean everything has been read, and ENOTCONN that there is no
    // association to read from; other errors are worth a log line.
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN) {
        failures->push_back(std::string("sctp: read failed: ") + std::strerror(errno));
      }
      return;
    }
    // Starts as kEnd and stays so when n is 0, which is the end of the association.
    Inbound item{Inbound::Kind::kEnd, {}};
    if (n > 0) {
      const std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(n));
      if (flags & MSG_NOTIFICATION) {
        item.kind = Inbound::Kind::kNotification;
        item.message.data.assign(piece.begin(), piece.end());
      } else {
        // Keeps at most one byte over the limit. With a limit of 65536 and 60000 bytes held, room
        // is 5537; a 10000-byte piece is cut to that, giving 65537, and later pieces add nothing.
        const size_t room = config_.max_message_bytes + 1 - std::min(partial_.size(), config_.max_message_bytes + 1);
        if (piece.size() > room) partial_cut_ = true;
        partial_.insert(partial_.end(), piece.begin(), piece.begin() + std::min(room, piece.size()));
        // Without MSG_EOR the message goes on. partial_ outlives this call, so another reader can
        // finish it.
        if (!(flags & MSG_EOR)) continue;
        item.kind = Inbound::Kind::kMessage;
        item.message = SctpMessage{info.rcv_sid, ntohl(info.rcv_ppid), std::move(partial_)};
        // A moved-from vector has unspecified contents, so it is emptied before the next message
        // starts.
        partial_.clear();
        if (partial_cut_) {
          failures->push_back("sctp: inbound message exceeds " + std::to_string(config_.max_message_bytes) +
                              " bytes");
          partial_cut_ = false;
        }
      }
    }
    const bool end = item.kind == Inbound::Kind::kEnd;
    {
      std::lock_guard lock(inbox_mu_);
      inbox_bytes_ += kInboundCost + item.message.data.size();
      inbox_.push_back(std::move(item));
    }
    if (end) return;
  }
}

// Each pass swaps out the whole inbox and runs the callbacks with no lock held, so the input
// thread can go on filling it meanwhile.
void SctpTransport::ReadAll() {
  // Bounded: a batch, then the queue of sends and a fresh wait get a turn.
  for (int round = 0; round < 256; ++round) {
    std::vector<std::string> failures;
    {
      std::lock_guard read(read_mu_);
      Collect(&failures);
    }
    for (const std::string& failure : failures) config_.logger->Warn(failure);
    std::deque<Inbound> taken;
    {
      std::lock_guard lock(inbox_mu_);
      taken.swap(inbox_);
      // Reset at the swap, not as items are delivered, so another inbox's worth may gather while a
      // callback is slow.
      inbox_bytes_ = 0;
    }
    if (taken.empty()) return;
    for (Inbound& item : taken) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;  // a callback closed the association
      }
      switch (item.kind) {
        case Inbound::Kind::kNotification:
          HandleNotification(item.message.data);
          break;
        case Inbound::Kind::kEnd:
          // Anything after the end in this batch is dropped.
          SetState(TransportState::kClosed);
          return;
        case Inbound::Kind::kMessage:
          if (callbacks_.on_message) callbacks_.on_message(std::move(item.message));
          break;
      }
    }
  }
  // Reached only when all 256 passes found something, so more may be waiting and another round is
  // asked for.
  signal_->Raise();
}

// Structures are copied out of the bytes, which need no particular alignment, and a notification
// too short for its type is ignored.
void SctpTransport::HandleNotification(std::span<const uint8_t> data) {
  if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header;
  std::memcpy(&header, data.data(), sizeof header);
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change change;
      std::memcpy(&change, data.data(), sizeof change);
      if (change.sac_state == SCTP_COMM_UP) {
        SetState(TransportState::kConnected);
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP) {
        SetState(TransportState::kClosed);
      } else if (change.sac_state == SCTP_CANT_STR_ASSOC) {
        SetState(TransportState::kFailed);
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event event;
      std::memcpy(&event, data.data(), sizeof event);
      // An incoming reset is the peer closing its sending side. Resets of our own outgoing
      // streams, and denied or failed ones, are not reported.
      if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
          (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
        return;
      }
      // The stream ids follow the fixed part, two bytes each: a length of sizeof event plus 4
      // gives 2 ids. An empty list causes no callback.
      const size_t count = (std::min<size_t>(event.strreset_length, data.size()) - sizeof event) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        std::memcpy(&stream, data.data() + sizeof event + i * sizeof stream, sizeof stream);
        if (callbacks_.on_stream_reset) callbacks_.on_stream_reset(stream);
      }
      return;
    }
    default:
      return;  // sender dry and stream changes only wake the flush
  }
}

// kClosed and kFailed are final, and repeating the current state does nothing. The callback runs
// after mu_ is released because it may call Send, State or Close, which lock it again.
void SctpTransport::SetState(TransportState state) {
  {
    std::lock_guard lock(mu_);
    if (state_ == state || state_ == TransportState::kClosed || state_ == TransportState::kFailed) return;
    state_ = state;
  }
  if (callbacks_.on_state) callbacks_.on_state(state);
}

// The caller holds mu_. True means usrsctp took the message, false that it has no room yet, and an
// error that it refused it.
Result<bool> SctpTransport::TrySend(uint16_t stream, uint32_t ppid, const SctpSendOptions& options,
                                    std::span<const uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  // If both limits are set, the retransmission count wins. A count of 0 is still a limit: the
  // message is sent once and not repeated.
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.max_packet_life_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.max_packet_life_ms;
  }
  const ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return true;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
  return Fail(SocketFailure("send"));
}

// Accepts messages before the association is up and queues them. A failure in the direct attempt
// goes back to the caller, while one that happens later, from the queue, is only logged.
Error SctpTransport::Send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                          const SctpSendOptions& options) {
  if (data.empty()) return NewError("sctp: empty message");
  std::lock_guard lock(mu_);
  if (closed_ || state_ == TransportState::kClosed || state_ == TransportState::kFailed) return ErrClosed();
  // Before the try: room freed while it fails must still wake a round.
  signal_->wants_room.store(true);
  // With nothing queued the message goes from the caller's bytes; only what
  // usrsctp cannot take yet is copied.
  if (queue_.empty() && state_ == TransportState::kConnected) {
    internal::OutputBatch batch(id_, output_order_, *lower_);
    auto sent = TrySend(stream, ppid, options, data);
    if (!sent) return sent.error();
    if (*sent) return {};
  }
  buffered_[stream] += data.size();
  queue_.push_back(Pending{stream, ppid, options, std::vector<uint8_t>(data.begin(), data.end())});
  return {};
}

// Strictly first in, first out across all streams, stopping at the first message that does not
// fit. A message that fails with an error is logged by the caller and removed, so it cannot block
// those behind it.
bool SctpTransport::MoveQueued(std::vector<std::string>* failures) {
  bool moved = false;
  while (!queue_.empty()) {
    const Pending& next = queue_.front();
    Result<bool> sent = false;
    {
      internal::OutputBatch batch(id_, output_order_, *lower_);
      sent = TrySend(next.stream, next.ppid, next.options, next.data);
    }
    if (!sent) {
      failures->push_back(sent.error().text());
    } else if (!*sent) {
      break;
    }
    // next refers into the queue, so the amounts are updated before pop_front destroys it.
    buffered_[next.stream] -= next.data.size();
    fell_.insert(next.stream);
    queue_.pop_front();
    moved = true;
  }
  if (queue_.empty()) signal_->wants_room.store(false);
  return moved;
}

void SctpTransport::Flush(std::vector<std::pair<uint16_t, size_t>>* fell) {
  // Logged once the lock is let go: a logger may call into the channel's
  // owner, which reads the buffered amount under a lock of its own.
  std::vector<std::string> failures;
  {
    std::lock_guard lock(mu_);
    if (state_ != TransportState::kConnected) return;
    (void)MoveQueued(&failures);
    // Also covers streams noted by FlushAfterInput since the last round. The amount is the present
    // one: with 3000 bytes queued and a 1000-byte message gone, 2000 is reported, or more if Send
    // has added to it.
    for (uint16_t stream : fell_) {
      fell->emplace_back(stream, buffered_[stream]);
      // Dropping zero entries keeps the map to streams with waiting data; BufferedAmount reads a
      // missing entry as 0.
      if (buffered_[stream] == 0) buffered_.erase(stream);
    }
    fell_.clear();
  }
  for (const std::string& failure : failures) config_.logger->Warn(failure);
}

// Runs outside the delivery rounds, so it does not call on_buffered_amount itself: the streams
// stay in fell_ for the next Flush to report.
void SctpTransport::FlushAfterInput() {
  std::vector<std::string> failures;
  bool moved;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_ != TransportState::kConnected) return;
    moved = MoveQueued(&failures);
  }
  for (const std::string& failure : failures) config_.logger->Warn(failure);
  if (moved) signal_->Raise();
}

// Counts only queue_; a message usrsctp took at once does not show up here.
size_t SctpTransport::BufferedAmount(uint16_t stream) const {
  std::lock_guard lock(mu_);
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

// Does nothing and reports success unless the association is connected.
Error SctpTransport::ResetStream(uint16_t stream) {
  std::lock_guard lock(mu_);
  if (closed_ || state_ != TransportState::kConnected) return {};
  // A header followed by one stream id.
  alignas(sctp_reset_streams) uint8_t buf[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buf);
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  std::memcpy(buf + sizeof(sctp_reset_streams), &stream, sizeof stream);
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) != 0) {
    return SocketFailure("reset stream");
  }
  return {};
}

// Leaves state_ and the socket as they are. Before the INIT has been sent there is no association
// to abort, so it returns early.
void SctpTransport::Abort() {
  int failed = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || sock_ == nullptr || !connect_sent_) return;
    if (state_ != TransportState::kConnecting && state_ != TransportState::kConnected) return;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_flags = SCTP_ABORT;
    // An ABORT without a user cause; usrsctp wants a buffer even for no bytes.
    uint8_t none = 0;
    if (usrsctp_sendv(sock_, &none, 0, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0 && errno != ENOTCONN) {
      // Saved at once, since errno may change before the message is logged.
      failed = errno;
    }
  }
  // Logged outside the lock, as in Flush.
  if (failed != 0) config_.logger->Debug(std::string("sctp: abort failed: ") + std::strerror(failed));
}

TransportState SctpTransport::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The order matters: closed_ stops new work, then the rounds end, then input is shut out, and only
// then is the socket closed. A second caller returns at once, even if the first is still in
// progress.
void SctpTransport::Close() {
  struct socket* sock;
  bool notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sock = sock_;
    sock_ = nullptr;
    // True only for an association that was started and has not yet ended, so on_state does not
    // report an end twice.
    notify = state_ != TransportState::kNew && state_ != TransportState::kClosed && state_ != TransportState::kFailed;
    state_ = TransportState::kClosed;
    queue_.clear();
    buffered_.clear();
  }
  // Waits for a running round unless this is one: it returns as soon as the
  // callback that closed the association does.
  signal_->End();
  {
    // usrsctp frees a closing socket itself when input races with the close.
    std::lock_guard lock(input_mu_);
    input_closed_ = true;
  }
  if (sock != nullptr) {
    // Removed first so that closing the socket does not trigger the upcall.
    usrsctp_set_upcall(sock, nullptr, nullptr);
    usrsctp_close(sock);
  }
  // Comes after usrsctp_close, which may still send an ABORT under this id. It is 0 if
  // registration was not reached.
  if (id_ != 0) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    internal::UnregisterAssociation(id_);
  }
  lower_->OnReceive(nullptr);
  // Runs on the thread that called Close, with no lock held.
  if (notify && callbacks_.on_state) callbacks_.on_state(TransportState::kClosed);
}

}  // namespace brindlex::webrtc
