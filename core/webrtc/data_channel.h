// Data channels over one SCTP association. DataChannels assigns stream ids by
// DTLS role (the DTLS client takes even ids, the server odd ones; channels made
// before the role is known get theirs when it is set), opens
// channels with DCEP (open, then ack) and routes each stream's messages to its
// channel. Channels the remote side opens are acknowledged; without an
// OnDataChannel receiver their data is dropped. A channel closes by resetting
// its stream in both directions.
#pragma once

#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/webrtc/dcep.h"
#include "core/webrtc/dtls_transport.h"
#include "core/webrtc/sctp_transport.h"

namespace brindlex::webrtc {

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// "connecting", "open", "closing", "closed".
const char* DataChannelStateName(DataChannelState state);

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two; neither means fully reliable.
  std::optional<uint16_t> max_packet_life_time_ms;
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
};

class DataChannels;

// Thread-safe. Callbacks run in the association's delivery rounds (Close of a
// channel that never opened reports on the caller's thread); a callback that
// blocks holds back every later message of the association.
class DataChannel {
 public:
  inline static constexpr size_t kDefaultLowThreshold = 0;

  const std::string& label() const { return open_.label; }
  const std::string& protocol() const { return open_.protocol; }
  // The stream id; none until the DTLS role is known.
  std::optional<uint16_t> id() const;
  bool ordered() const { return !open_.unordered; }
  std::optional<uint32_t> max_retransmits() const { return open_.max_retransmits; }
  std::optional<uint32_t> max_packet_life_time_ms() const { return open_.max_packet_life_ms; }

  DataChannelState ReadyState() const;
  // Bytes sent on this channel that SCTP has not taken yet.
  size_t BufferedAmount() const;
  size_t BufferedAmountLowThreshold() const;
  // OnBufferedAmountLow fires when the buffered amount falls from above the
  // threshold to at most it.
  void SetBufferedAmountLowThreshold(size_t bytes);

  void OnOpen(std::function<void()> callback);
  void OnClose(std::function<void()> callback);
  void OnError(std::function<void(const Error&)> callback);
  // is_text tells a string message from a binary one; an empty message has
  // an empty span.
  void OnMessage(std::function<void(bool is_text, std::span<const uint8_t> data)> callback);
  void OnBufferedAmountLow(std::function<void()> callback);

  // Never blocks. Fails unless open, and for a message larger than the
  // remote description's max-message-size.
  Error SendText(std::string_view text);
  Error SendBinary(std::span<const uint8_t> data);

  // Starts the closing handshake (a reset of the stream).
  void Close();

 private:
  friend class DataChannels;
  static constexpr int32_t kNoStream = -1;
  DataChannel(std::weak_ptr<DataChannels> owner, std::shared_ptr<SctpTransport> sctp, int32_t stream,
              DcepOpen open, bool local, size_t remote_max_message_bytes);
  uint16_t stream() const { return static_cast<uint16_t>(stream_.load()); }
  Error SendMessage(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data);
  // State changes made by DataChannels; each reports to the callbacks.
  void SetOpen();
  void SetClosed();
  void Deliver(uint32_t ppid, std::span<const uint8_t> data);
  // The stream's queue went down; reports a fall to at most the threshold.
  void BufferedAmountFell();

  const std::weak_ptr<DataChannels> owner_;
  const std::shared_ptr<SctpTransport> sctp_;
  // Set once, before the channel can open or send (DataChannels::SetRole).
  std::atomic<int32_t> stream_;
  const DcepOpen open_;
  const bool local_;  // opened by this side
  std::atomic<size_t> remote_max_message_bytes_;

  // Guards every field below; taken before the SCTP transport's lock.
  mutable std::mutex mu_;
  DataChannelState state_ = DataChannelState::kConnecting;
  bool open_sent_ = false;
  size_t low_threshold_ = kDefaultLowThreshold;
  bool above_threshold_ = false;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(const Error&)> on_error_;
  std::function<void(bool, std::span<const uint8_t>)> on_message_;
  std::function<void()> on_low_;
};

class DataChannels : public std::enable_shared_from_this<DataChannels> {
 public:
  // Installs sctp's callbacks; make it before sctp->Start(). role is this
  // side's DTLS role (none: not known yet, see SetRole);
  // remote_max_message_bytes comes from the remote description (0: no limit).
  static std::shared_ptr<DataChannels> Create(std::shared_ptr<SctpTransport> sctp, std::optional<DtlsRole> role,
                                              size_t remote_max_message_bytes,
                                              std::shared_ptr<LeveledLogger> logger = nullptr);

  // Sets the role and the remote limit once negotiation tells them; channels
  // made before get their stream ids now, in the order they were made. Before
  // the association starts only; a second call is refused.
  Error SetRole(DtlsRole role, size_t remote_max_message_bytes);

  // A new channel on the lowest free stream id of this side's parity; it
  // opens once the association is up and the remote side acknowledges.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, const DataChannelInit& init = {});
  // Receives channels the remote side opens (null: acknowledge and drop).
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
  // Closes every channel (they report closed) and the association.
  void Close();

 private:
  friend class DataChannel;
  DataChannels(std::shared_ptr<SctpTransport> sctp, std::optional<DtlsRole> role, size_t remote_max_message_bytes,
               std::shared_ptr<LeveledLogger> logger);
  // The lowest free stream id of role's parity, or none; under mu_.
  std::optional<uint16_t> FreeStream(DtlsRole role) const;
  void HandleState(TransportState state);
  void HandleMessage(SctpMessage&& message);
  void HandleControl(uint16_t stream, std::span<const uint8_t> data);
  void HandleStreamReset(uint16_t stream);
  void HandleBufferedAmount(uint16_t stream);
  void SendOpen(const std::shared_ptr<DataChannel>& channel);
  std::shared_ptr<DataChannel> Find(uint16_t stream);
  void Forget(const DataChannel* channel);

  const std::shared_ptr<SctpTransport> sctp_;
  const std::shared_ptr<LeveledLogger> logger_;

  std::mutex mu_;  // guards the fields below; lock order: DataChannels::mu_ before DataChannel::mu_
  std::optional<DtlsRole> role_;
  size_t remote_max_message_bytes_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> unnumbered_;  // made before the role was known
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
};

}  // namespace brindlex::webrtc
