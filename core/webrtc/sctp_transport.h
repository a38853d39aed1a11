// One SCTP association over a packet transport (DTLS), on usrsctp in its
// AF_CONN mode: both sides connect from port 5000 to port 5000 (simultaneous
// INIT), no Nagle delay, stream resets enabled. Messages carry a stream id
// and a payload protocol id; sends never block (what usrsctp cannot take yet
// waits in a queue counted per stream); inbound messages are reassembled up
// to a bound. Everything the association reports runs in its own delivery
// rounds, one at a time on a serial queue of the stack's shared pool, which
// also read the socket: while a callback blocks, nothing more is read and
// SCTP's receive window pushes back on this peer alone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "core/webrtc/internal/usrsctp_stack.h"
#include "core/webrtc/logger.h"
#include "core/webrtc/packet_transport.h"

struct socket;

namespace brindlex::webrtc {

inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint16_t kSctpStreams = 1024;

struct SctpConfig {
  uint16_t local_port = kSctpPort;
  uint16_t remote_port = kSctpPort;
  // Inbound messages longer than this arrive cut to max_message_bytes + 1
  // bytes, so the layer above refuses them by size without holding more.
  size_t max_message_bytes = 65536;
  std::shared_ptr<LeveledLogger> logger;
};

// How one message is sent: ordered or not; fully reliable, or given up
// after a number of retransmissions or a lifetime (at most one of the two).
struct SctpSendOptions {
  bool unordered = false;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_ms;
};

struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> data;
};

// The callbacks; all run in the association's delivery rounds, one at a time.
struct SctpCallbacks {
  std::function<void(TransportState)> on_state;
  std::function<void(SctpMessage&&)> on_message;
  // The remote side reset its outgoing stream (it closed a channel).
  std::function<void(uint16_t stream)> on_stream_reset;
  // A stream's queued amount went down to bytes.
  std::function<void(uint16_t stream, size_t bytes)> on_buffered_amount;
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  // Takes over lower's receive and state callbacks; lower should be
  // connected before Start.
  static Result<std::shared_ptr<SctpTransport>> Create(std::shared_ptr<PacketTransport> lower, SctpConfig config);
  ~SctpTransport();

  // Installs the callbacks; before Start only.
  void SetCallbacks(SctpCallbacks callbacks);
  // Starts the delivery rounds, and the association's INIT as soon as the
  // transport below is connected. Once only.
  Error Start();
  // Queues one message; an empty one is refused (payload ids 56 and 57 carry
  // a one-byte stand-in). Fails once the association is closed.
  Error Send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const SctpSendOptions& options);
  // Bytes of the stream's messages not yet taken by SCTP.
  size_t BufferedAmount(uint16_t stream) const;
  // Resets the outgoing side of stream (the close of a channel).
  Error ResetStream(uint16_t stream);
  TransportState State() const;
  // Sends the association's ABORT now, on the calling thread, when there is
  // an association to end; nothing else stops (Close still does). Never
  // waits for a delivery round, so a callback blocked above it cannot
  // hold it back.
  void Abort();
  // Aborts the association, stops the delivery rounds (waiting for a running one unless called from it)
  // and closes nothing below. A second Close does nothing.
  void Close();

 private:
  struct Pending {
    uint16_t stream;
    uint32_t ppid;
    SctpSendOptions options;
    std::vector<uint8_t> data;
  };
  SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config);
  Error Setup();
  // Whether this call is the one that sends the INIT.
  bool TakeConnectTurn();
  Error Connect();
  static void DeliveryStep(const std::weak_ptr<SctpTransport>& weak, const std::weak_ptr<internal::Signal>& signal);
  // One wake-up's work; false once the association has ended.
  bool DeliverRound(bool first);
  void ReadAll();
  // What usrsctp holds goes into the inbox until usrsctp has nothing more
  // or the inbox is full; the caller holds read_mu_. Failures to log (once
  // the locks are let go) are added to failures.
  void Collect(std::vector<std::string>* failures);
  void HandleNotification(std::span<const uint8_t> data);
  void SetState(TransportState state);
  // Sends what waits; the streams whose amounts went down are added to fell.
  void Flush(std::vector<std::pair<uint16_t, size_t>>* fell);
  // On the input's thread, once its input freed room: sends what now fits,
  // and wakes a round to report the amounts only when something went.
  void FlushAfterInput();
  // Under mu_: hands queued messages to usrsctp while they fit, noting their
  // streams in fell_ and the failures; whether any left the queue.
  bool MoveQueued(std::vector<std::string>* failures);
  // One attempt; EWOULDBLOCK gives false with no error.
  Result<bool> TrySend(uint16_t stream, uint32_t ppid, const SctpSendOptions& options,
                       std::span<const uint8_t> data);

  const std::shared_ptr<PacketTransport> lower_;
  const SctpConfig config_;
  std::shared_ptr<internal::Signal> signal_ = std::make_shared<internal::Signal>();
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;
  SctpCallbacks callbacks_;  // written before Start, read in the delivery rounds

  mutable std::mutex mu_;  // lock order: mu_ before usrsctp's own locks
  TransportState state_ = TransportState::kNew;  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  std::deque<Pending> queue_;                     // guarded by mu_
  std::map<uint16_t, size_t> buffered_;           // guarded by mu_
  std::set<uint16_t> fell_;                       // guarded by mu_: amounts gone down, not yet reported
  bool lower_ended_ = false;                      // guarded by mu_: DTLS closed or failed
  bool connect_sent_ = false;                     // guarded by mu_

  // Input is fed to usrsctp under input_mu_, and never once Close has begun.
  std::mutex input_mu_;
  bool input_closed_ = false;  // guarded by input_mu_
  // Orders the association's output batches (see internal::OutputBatch);
  // taken after mu_ or input_mu_, never before them.
  std::mutex output_order_;

  // Reading from usrsctp: one reader at a time, the input's thread right
  // after its input or a delivery round. It guards what usrsctp hands over
  // (one buffer for the association's life) and the message being
  // reassembled. Taken after input_mu_, before mu_.
  std::mutex read_mu_;
  std::vector<uint8_t> read_buf_;
  std::vector<uint8_t> partial_;
  bool partial_cut_ = false;

  // What was read and waits for a delivery round, in the order read:
  // messages, notices, and the end of the association. Reading stops while
  // it holds kInboxBytes or more, so SCTP's window closes when the rounds
  // (the page) do not keep up.
  struct Inbound {
    enum class Kind { kMessage, kNotification, kEnd } kind;
    SctpMessage message;
  };
  static constexpr size_t kInboxBytes = 128 * 1024;
  // What an item costs beside its bytes, so that a flood of one-byte
  // messages fills the inbox as its memory does.
  static constexpr size_t kInboundCost = sizeof(Inbound) + 64;
  std::mutex inbox_mu_;
  std::deque<Inbound> inbox_;  // guarded by inbox_mu_
  size_t inbox_bytes_ = 0;     // guarded by inbox_mu_
};

}  // namespace brindlex::webrtc
