/*
 * Runs data channels over one SCTP association. DataChannels takes the transport's callbacks,
 * finds the channel by stream number and drives its state, while a DataChannel sends straight
 * through the shared transport. Channels created before the DTLS role is known wait without a
 * number until SetRole. DataChannels may lock a channel while holding its own lock, so a channel
 * must release its lock before it calls Forget. User callbacks are copied under a lock and called
 * after it is released, so they may call back into these classes.
 */
#include "core/webrtc/data_channel.h"

namespace brindlex::webrtc {

namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

const char* DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "closed";
}

// ---- DataChannel

DataChannel::DataChannel(std::weak_ptr<DataChannels> owner, std::shared_ptr<SctpTransport> sctp, int32_t stream,
                         DcepOpen open, bool local, size_t remote_max_message_bytes)
    : owner_(std::move(owner)), sctp_(std::move(sctp)), stream_(stream), open_(std::move(open)), local_(local),
      remote_max_message_bytes_(remote_max_message_bytes) {}

DataChannelState DataChannel::ReadyState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<uint16_t> DataChannel::id() const {
  // Loaded once, so that the check and the conversion see the same value even if SetRole stores a
  // number meanwhile.
  const int32_t stream = stream_.load();
  if (stream == kNoStream) return std::nullopt;
  return static_cast<uint16_t>(stream);
}

size_t DataChannel::BufferedAmount() const {
  const int32_t stream = stream_.load();
  return stream == kNoStream ? 0 : sctp_->BufferedAmount(static_cast<uint16_t>(stream));
}

size_t DataChannel::BufferedAmountLowThreshold() const {
  std::lock_guard lock(mu_);
  return low_threshold_;
}

// Only stores the value and raises no event. The next send and the next fall of the buffered
// amount are measured against it.
void DataChannel::SetBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard lock(mu_);
  low_threshold_ = bytes;
}

// A channel that is already open does not run a callback set now, because SetOpen calls it only at
// the change to open.
void DataChannel::OnOpen(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(callback);
}
void DataChannel::OnClose(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(callback);
}
void DataChannel::OnError(std::function<void(const Error&)> callback) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(callback);
}
void DataChannel::OnMessage(std::function<void(bool, std::span<const uint8_t>)> callback) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(callback);
}
void DataChannel::OnBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_low_ = std::move(callback);
}

Error DataChannel::SendText(std::string_view text) { return SendMessage(kPpidString, kPpidStringEmpty, Bytes(text)); }

Error DataChannel::SendBinary(std::span<const uint8_t> data) {
  return SendMessage(kPpidBinary, kPpidBinaryEmpty, data);
}

Error DataChannel::SendMessage(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data) {
  if (ReadyState() != DataChannelState::kOpen) return NewError("data channel is not open");
  // Zero stands for no limit. With a limit of 1000, a message of 1000 bytes passes and one of 1001
  // is refused before it reaches the transport.
  const size_t remote_max = remote_max_message_bytes_.load();
  if (remote_max != 0 && data.size() > remote_max) {
    return NewError("data channel: message exceeds the remote maximum message size");
  }
  SctpSendOptions options;
  // The transport takes ordering and reliability with each send, so every message repeats what the
  // channel was opened with.
  options.unordered = open_.unordered;
  if (open_.max_retransmits) options.max_retransmits = static_cast<uint16_t>(*open_.max_retransmits);
  if (open_.max_packet_life_ms) options.max_packet_life_ms = static_cast<uint16_t>(*open_.max_packet_life_ms);
  // An empty message travels as one byte under its own payload id.
  static constexpr uint8_t kStandIn[1] = {0};
  Error err = data.empty() ? sctp_->Send(stream(), empty_ppid, kStandIn, options)
                           : sctp_->Send(stream(), ppid, data, options);
  if (err) return err;
  // The amount is read under mu_, as BufferedAmountFell reads it: whichever
  // of the two comes second sees what the other left.
  std::lock_guard lock(mu_);
  // Arms the low event. With a threshold of 1000, a send that leaves 1500 bytes buffered sets the
  // flag and one that leaves 1000 does not.
  if (sctp_->BufferedAmount(stream()) > low_threshold_) above_threshold_ = true;
  return {};
}

// An open channel, or one whose open message has been marked as sent, goes to closing and resets
// its stream; HandleStreamReset finishes the close when the remote answers. A channel the remote
// has not heard of closes at once, as does one whose transport is not connected or refuses the
// reset.
void DataChannel::Close() {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosing || state_ == DataChannelState::kClosed) return;
    if (state_ == DataChannelState::kOpen || open_sent_) {
      state_ = DataChannelState::kClosing;
    }
  }
  if (ReadyState() == DataChannelState::kClosing && sctp_->State() == TransportState::kConnected) {
    if (Error err = sctp_->ResetStream(stream()); !err) return;  // closed when the remote resets its side
  }
  SetClosed();
}

// Only a connecting channel changes, so an ack that follows data, or a second ack, has no effect,
// and a closing channel is not opened again.
void DataChannel::SetOpen() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kConnecting) return;
    state_ = DataChannelState::kOpen;
    callback = on_open_;
  }
  if (callback) callback();
}

// Several paths lead here: Close, a remote reset, the end of the transport. The first to set the
// state does the work, so the close callback runs at most once.
void DataChannel::SetClosed() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
    callback = on_close_;
  }
  // Forget takes the owner's lock and drops the owner's reference, so the caller must hold a
  // reference of its own. The stream number is free again before the callback runs, and a channel
  // created there may receive it.
  if (auto owner = owner_.lock()) owner->Forget(this);
  if (callback) callback();
}

void DataChannel::Deliver(uint32_t ppid, std::span<const uint8_t> data) {
  std::function<void(bool, std::span<const uint8_t>)> callback;
  {
    std::lock_guard lock(mu_);
    // Messages that arrive once closing has begun are dropped.
    if (state_ != DataChannelState::kOpen) return;
    callback = on_message_;
  }
  if (!callback) return;
  const bool text = ppid == kPpidString || ppid == kPpidStringEmpty;
  const bool empty = ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
  callback(text, empty ? std::span<const uint8_t>() : data);
}

void DataChannel::BufferedAmountFell() {
  std::function<void()> callback;
  {
    // The amount now, not the one the flush saw: sends made since then (from
    // another thread, or from the low callback of another channel of this
    // association) may have raised it above the threshold again, and an
    // event for the older amount would leave no event for the next fall.
    std::lock_guard lock(mu_);
    if (!above_threshold_ || sctp_->BufferedAmount(stream()) > low_threshold_) return;
    // Cleared before the callback runs, so each rise above the threshold yields one event and a
    // send made in the callback can arm the next.
    above_threshold_ = false;
    callback = on_low_;
  }
  if (callback) callback();
}

// ---- DataChannels

DataChannels::DataChannels(std::shared_ptr<SctpTransport> sctp, std::optional<DtlsRole> role,
                           size_t remote_max_message_bytes, std::shared_ptr<LeveledLogger> logger)
    : sctp_(std::move(sctp)), logger_(logger ? std::move(logger) : DiscardLogger()), role_(role),
      remote_max_message_bytes_(remote_max_message_bytes) {}

std::shared_ptr<DataChannels> DataChannels::Create(std::shared_ptr<SctpTransport> sctp, std::optional<DtlsRole> role,
                                                   size_t remote_max_message_bytes,
                                                   std::shared_ptr<LeveledLogger> logger) {
  std::shared_ptr<DataChannels> d(new DataChannels(std::move(sctp), role, remote_max_message_bytes, std::move(logger)));
  // The transport keeps these callbacks and DataChannels keeps the transport. Shared pointers in
  // the callbacks would form a cycle, and neither would ever be destroyed.
  std::weak_ptr<DataChannels> weak = d;
  SctpCallbacks callbacks;
  callbacks.on_state = [weak](TransportState state) {
    if (auto self = weak.lock()) self->HandleState(state);
  };
  callbacks.on_message = [weak](SctpMessage&& message) {
    if (auto self = weak.lock()) self->HandleMessage(std::move(message));
  };
  callbacks.on_stream_reset = [weak](uint16_t stream) {
    if (auto self = weak.lock()) self->HandleStreamReset(stream);
  };
  callbacks.on_buffered_amount = [weak](uint16_t stream, size_t) {
    if (auto self = weak.lock()) self->HandleBufferedAmount(stream);
  };
  d->sctp_->SetCallbacks(std::move(callbacks));
  return d;
}

Result<std::shared_ptr<DataChannel>> DataChannels::CreateDataChannel(std::string label, const DataChannelInit& init) {
  if (init.max_retransmits && init.max_packet_life_time_ms) {
    return Fail(NewError("data channel: max retransmits and max packet life time are exclusive"));
  }
  // The DCEP open message carries both lengths in 16-bit fields, so 65535 is the largest that
  // fits.
  if (label.size() > 65535 || init.protocol.size() > 65535) return Fail(NewError("data channel: label too long"));
  DcepOpen open;
  open.unordered = !init.ordered;
  open.max_retransmits = init.max_retransmits;
  open.max_packet_life_ms = init.max_packet_life_time_ms;
  open.label = std::move(label);
  open.protocol = init.protocol;
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (!role_) {
      // Each role may use only every second stream number, so no more than half can wait; SetRole
      // relies on this limit when it numbers them.
      if (unnumbered_.size() >= kSctpStreams / 2) return Fail(NewError("data channel: no free stream id"));
      channel.reset(new DataChannel(weak_from_this(), sctp_, DataChannel::kNoStream, std::move(open), true,
                                    remote_max_message_bytes_));
      unnumbered_.push_back(channel);
      return channel;
    }
    // The number is chosen and entered in the map under one lock, so two threads cannot pick the
    // same one.
    auto stream = FreeStream(*role_);
    if (!stream) return Fail(NewError("data channel: no free stream id"));
    channel.reset(new DataChannel(weak_from_this(), sctp_, *stream, std::move(open), true, remote_max_message_bytes_));
    channels_[*stream] = channel;
  }
  // The state is read after the channel is in the map. If the transport connects later,
  // HandleState finds the channel there; if both get to it, SendOpen lets only one through.
  if (sctp_->State() == TransportState::kConnected) SendOpen(channel);
  return channel;
}

// Call with mu_ held. The client uses even numbers and the server odd ones, lowest free first:
// with 0 and 4 taken, a client gets 2.
std::optional<uint16_t> DataChannels::FreeStream(DtlsRole role) const {
  uint16_t stream = role == DtlsRole::kClient ? 0 : 1;
  while (stream < kSctpStreams && channels_.contains(stream)) stream += 2;
  if (stream >= kSctpStreams) return std::nullopt;
  return stream;
}

// Numbers the waiting channels in the order of their creation, so for a server the first two
// become 1 and 3. It sends no open message; HandleState does that when the transport connects.
Error DataChannels::SetRole(DtlsRole role, size_t remote_max_message_bytes) {
  std::lock_guard lock(mu_);
  if (role_) return NewError("data channel: the DTLS role is already set");
  role_ = role;
  remote_max_message_bytes_ = remote_max_message_bytes;
  for (const auto& channel : unnumbered_) {
    // At most half the streams were handed out, so one of this parity is free.
    const uint16_t stream = *FreeStream(role);
    channel->remote_max_message_bytes_ = remote_max_message_bytes;
    channel->stream_ = stream;
    // A channel that is closed but has not yet reached Forget gets no entry, and its number goes
    // to the next channel in the list.
    if (channel->ReadyState() != DataChannelState::kClosed) channels_[stream] = channel;
  }
  unnumbered_.clear();
  return {};
}

void DataChannels::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(mu_);
  on_data_channel_ = std::move(callback);
}

void DataChannels::SendOpen(const std::shared_ptr<DataChannel>& channel) {
  {
    // Test and set happen under one lock, so the open message is sent at most once.
    std::lock_guard lock(channel->mu_);
    if (channel->open_sent_ || channel->state_ != DataChannelState::kConnecting) return;
    channel->open_sent_ = true;
  }
  if (Error err = sctp_->Send(channel->stream(), kPpidControl, EncodeDcepOpen(channel->open_), {})) {
    logger_->Warn("datachannel: cannot send open: " + err.text());
  }
}

void DataChannels::HandleState(TransportState state) {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    // Copied because SetClosed calls Forget, which takes mu_ and erases from this map.
    for (const auto& [_, c] : channels_) channels.push_back(c);
  }
  if (state == TransportState::kConnected) {
    for (const auto& c : channels) {
      if (c->local_) SendOpen(c);
    }
  } else if (state == TransportState::kClosed || state == TransportState::kFailed) {
    for (const auto& c : channels) c->SetClosed();
  }
}

void DataChannels::HandleMessage(SctpMessage&& message) {
  if (message.ppid == kPpidControl) {
    HandleControl(message.stream, message.data);
    return;
  }
  // Checked before the lookup, so a message with an unknown payload id cannot open a waiting
  // channel.
  if (message.ppid != kPpidString && message.ppid != kPpidBinary && message.ppid != kPpidStringEmpty &&
      message.ppid != kPpidBinaryEmpty) {
    logger_->Warn("datachannel: dropping a message with payload id " + std::to_string(message.ppid));
    return;
  }
  auto channel = Find(message.stream);
  if (!channel) {
    logger_->Debug("datachannel: dropping a message on a stream without a channel");
    return;
  }
  // Data on a channel still waiting for its ack acknowledges it.
  channel->SetOpen();
  channel->Deliver(message.ppid, message.data);
}

void DataChannels::HandleControl(uint16_t stream, std::span<const uint8_t> data) {
  auto decoded = DecodeDcep(data);
  if (!decoded) {
    logger_->Warn("datachannel: " + decoded.error().text());
    return;
  }
  if (decoded->ack) {
    if (auto channel = Find(stream)) channel->SetOpen();
    return;
  }
  std::shared_ptr<DataChannel> channel;
  std::function<void(std::shared_ptr<DataChannel>)> receiver;
  {
    std::lock_guard lock(mu_);
    // The remote must use the numbers of its own role. If this side is the client, stream 3 is
    // accepted and stream 2 refused; while the role is unknown, every open is refused.
    const bool remote_parity = role_ && (stream % 2 == 0) == (*role_ == DtlsRole::kServer);
    // An open on a number already in use is refused too, which leaves the existing channel
    // untouched.
    if (remote_parity && !channels_.contains(stream)) {
      channel.reset(new DataChannel(weak_from_this(), sctp_, stream, std::move(decoded->open), false,
                                    remote_max_message_bytes_));
      // A remote channel starts out open without SetOpen, so its open callback does not run; the
      // receiver gets it ready for sending.
      channel->state_ = DataChannelState::kOpen;
      channels_[stream] = channel;
      receiver = on_data_channel_;
    }
  }
  // Logged outside the lock: the logger may call into the channels' owner,
  // which creates channels under a lock of its own.
  if (!channel) {
    logger_->Warn("datachannel: refusing an open on stream " + std::to_string(stream));
    return;
  }
  // The ack goes out before the receiver runs, so it is handed to the transport ahead of what the
  // receiver sends.
  if (Error err = sctp_->Send(stream, kPpidControl, EncodeDcepAck(), {})) {
    logger_->Warn("datachannel: cannot send ack: " + err.text());
  }
  if (receiver) receiver(channel);
}

void DataChannels::HandleStreamReset(uint16_t stream) {
  auto channel = Find(stream);
  if (!channel) return;
  // The remote side closed: reset ours too unless this side began the close.
  if (channel->ReadyState() != DataChannelState::kClosing) (void)sctp_->ResetStream(stream);
  channel->SetClosed();
}

void DataChannels::HandleBufferedAmount(uint16_t stream) {
  if (auto channel = Find(stream)) channel->BufferedAmountFell();
}

// Returns a shared reference, which keeps the channel alive for the caller even if Forget removes
// it right after the lock is released.
std::shared_ptr<DataChannel> DataChannels::Find(uint16_t stream) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

void DataChannels::Forget(const DataChannel* channel) {
  std::lock_guard lock(mu_);
  std::erase_if(unnumbered_, [&](const auto& c) { return c.get() == channel; });
  const int32_t stream = channel->stream_.load();
  if (stream == DataChannel::kNoStream) return;
  auto it = channels_.find(static_cast<uint16_t>(stream));
  // The pointer is compared as well, because the number may by now belong to another channel,
  // whose entry must stay.
  if (it != channels_.end() && it->second.get() == channel) channels_.erase(it);
}

// Closes numbered and waiting channels first and the transport last. If the transport then reports
// its own end through HandleState, SetClosed ignores channels that are already closed.
void DataChannels::Close() {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, c] : channels_) channels.push_back(c);
    channels.insert(channels.end(), unnumbered_.begin(), unnumbered_.end());
  }
  for (const auto& c : channels) c->SetClosed();
  sctp_->Close();
}

}  // namespace brindlex::webrtc
