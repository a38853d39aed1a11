// Demultiplexing of the datagrams of one ICE connection by their first byte
// (RFC 7983): STUN, ZRTP, DTLS, TURN channel data and RTP/RTCP each go to the
// endpoint registered for their kind. A datagram whose kind has no endpoint
// yet (early DTLS records from a peer that finished ICE first) is queued,
// within a bound, and handed over once the endpoint takes receipt.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/webrtc/logger.h"
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc {

enum class PacketKind { kStun, kZrtp, kDtls, kTurnChannel, kRtp, kUnknown };

// The kind a datagram belongs to by its first byte; an empty one is unknown.
PacketKind ClassifyPacket(std::span<const uint8_t> datagram);

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // Datagrams queued while their kind has no receiving endpoint.
  static constexpr size_t kMaxQueuedPackets = 64;

  // Takes over lower's receive and state callbacks.
  static std::shared_ptr<Mux> Create(std::shared_ptr<PacketTransport> lower, std::shared_ptr<LeveledLogger> logger);
  ~Mux();

  // The endpoint for one kind; it sends through lower and reports lower's
  // state. Queued datagrams of the kind reach it when it installs its
  // receiver. A kind has at most one endpoint: a second one replaces the first.
  std::shared_ptr<PacketTransport> NewEndpoint(PacketKind kind);

  // Detaches from lower and closes it.
  void Close();

 private:
  class Endpoint;
  Mux(std::shared_ptr<PacketTransport> lower, std::shared_ptr<LeveledLogger> logger);
  void Dispatch(std::span<const uint8_t> datagram);
  void BroadcastState(TransportState state);
  void SetReceiver(Endpoint* endpoint, PacketTransport::ReceiveCallback callback);
  void Remove(Endpoint* endpoint);

  const std::shared_ptr<PacketTransport> lower_;
  const std::shared_ptr<LeveledLogger> logger_;
  // Lock order: dispatch_mu_ before mu_. dispatch_mu_ serialises delivery so
  // queued datagrams reach an endpoint before newer ones.
  std::mutex dispatch_mu_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Endpoint>> endpoints_;  // guarded by mu_
  struct Queued {
    PacketKind kind;
    std::vector<uint8_t> data;
  };
  std::deque<Queued> queue_;  // guarded by mu_
};

}  // namespace brindlex::webrtc
