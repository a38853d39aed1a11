// A packet transport whose lower transport is attached later: the peer
// connection builds SCTP and its data channels at once, while the DTLS
// transport below them can only be made once negotiation has chosen the DTLS
// role and named the remote fingerprint.
#pragma once

#include <memory>
#include <mutex>

#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc::internal {

// Thread-safe. Until Attach, sends fail and the state is new; after it,
// everything passes through to the lower transport.
class LateTransport final : public PacketTransport, public std::enable_shared_from_this<LateTransport> {
 public:
  // Takes over lower's receive and state callbacks and reports its current
  // state when that is not new. observer (may be null) sees every state of
  // lower first. Once only; a later call is refused.
  Error Attach(std::shared_ptr<PacketTransport> lower, StateCallback observer = nullptr);

  Error Send(std::span<const uint8_t> datagram) override;
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override;
  void OnReceive(ReceiveCallback callback) override;
  void OnStateChange(StateCallback callback) override;
  TransportState State() const override;
  // Detaches; the lower transport stays open (its owner closes it).
  void Close() override;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<PacketTransport> lower_;
  bool closed_ = false;
  std::shared_ptr<const ReceiveCallback> on_receive_;
  std::shared_ptr<const StateCallback> on_state_;
};

}  // namespace brindlex::webrtc::internal
