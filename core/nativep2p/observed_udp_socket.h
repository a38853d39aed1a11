// The UDP socket a Network hands the ICE agent for host, server-reflexive and
// TURN-over-UDP traffic. A datagram to an enhanced alias's token address goes
// to the server address the network selects for it, and the socket pins
// itself to that alias's service interface before its first such datagram;
// replies from that server read as coming from the token. Every other
// address passes unchanged. The ICE agent reads the bound interface through
// its socket hook. Thread-safe as conn.h says.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"
#include "core/ice/network_hooks.h"
#include "core/net/conn.h"
#include "core/nativep2p/network.h"

namespace brindlex::nativep2p {

class ObservedUDPSocket final : public net::UDPConn,
                                public net::WatchablePacketConn,
                                public ice::nativeInterfaceSocket {
 public:
  ObservedUDPSocket(std::shared_ptr<net::UDPConn> socket, std::shared_ptr<Network> owner, Context ctx);

  // Only UDP addresses: "native ICE socket requires UDP address" otherwise.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override;
  // The destination is checked and rewritten once, as for one WriteTo, and
  // the batch goes to the platform socket whole; a refusal (an ended
  // network, a non-UDP address, a failed binding) is every packet's result.
  void WriteBatchTo(std::span<const std::span<const uint8_t>> packets, const net::Addr& to,
                    std::span<Result<size_t>> results) override;
  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  // Served by the input thread when the socket beneath can be; the replies'
  // addresses read as ReadFrom gives them.
  Error WatchReadable(std::function<void()> on_ready) override;
  void StopWatching() override;
  Result<std::optional<net::Datagram>> TryReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<net::Datagram> out) override;
  // The interface index of the bound alias's service; 0 while unbound.
  int NativeICEInterface() const override;
  // Forgets the socket in its network and closes it.
  Error Close() override;

  // Unchanged: no address rewriting.
  Result<size_t> Read(std::span<uint8_t> buf) override { return socket_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return socket_->Write(data); }
  net::Addr LocalAddr() const override { return socket_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return socket_->RemoteAddr(); }
  Error SetDeadline(net::Deadline deadline) override { return socket_->SetDeadline(deadline); }
  Error SetReadDeadline(net::Deadline deadline) override { return socket_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(net::Deadline deadline) override { return socket_->SetWriteDeadline(deadline); }
  Error Control(const std::function<Error(int fd)>& fn) override { return socket_->Control(fn); }

 private:
  Result<net::Addr> target(const net::Addr& destination);
  // The UDP check and target, its failure reported once per alias.
  Result<net::Addr> writeTarget(const net::Addr& to);
  // A reply from the bound service reads as coming from its token.
  void rewriteSource(net::Datagram& datagram) const;

  const std::shared_ptr<net::UDPConn> socket_;
  const std::shared_ptr<Network> owner_;
  const Context ctx_;
  mutable std::mutex mu_;             // held while binding, never across a read or write
  std::optional<Endpoint> bound_;     // guarded by mu_; set once
  net::Addr service_;                 // guarded by mu_
  net::Addr token_;                   // guarded by mu_
};

}  // namespace brindlex::nativep2p
