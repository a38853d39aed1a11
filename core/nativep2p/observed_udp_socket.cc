/*
 * Outgoing datagrams have their destination mapped before they reach the wrapped socket, and
 * incoming ones have their source mapped back, so the caller deals in token addresses throughout.
 * The write calls share one path that checks the protocol, looks up the token and, on first use,
 * resolves the server and binds the interface. That first success fixes the token and server pair
 * for the socket's life, and the read calls compare each sender with it. The mutex guards this
 * pair, and the slow resolution runs outside it.
 */
#include "core/nativep2p/observed_udp_socket.h"

#include "core/nativep2p/socket_binding.h"

namespace brindlex::nativep2p {

ObservedUDPSocket::ObservedUDPSocket(std::shared_ptr<net::UDPConn> socket, std::shared_ptr<Network> owner,
                                     Context ctx)
    : socket_(std::move(socket)), owner_(std::move(owner)), ctx_(std::move(ctx)) {}

Result<net::Addr> ObservedUDPSocket::target(const net::Addr& destination) {
  if (Error err = owner_->Done().Err()) return Fail(err);
  auto endpoint = owner_->tokenFor(destination.ip);
  if (!endpoint) return destination;
  // Reads bound_ and service_, so mu_ must be held at each call. It yields nothing while unbound,
  // the stored server for the bound token, and an error for another token, since one socket can be
  // pinned to only one service.
  auto bound_answer = [&]() -> std::optional<Result<net::Addr>> {
    if (!bound_) return std::nullopt;
    if (bound_->token == endpoint->token) return service_;
    return Fail(NewError("ICE socket cannot change its native service path"));
  };
  {
    std::lock_guard lock(mu_);
    if (auto answer = bound_answer()) return *answer;
  }
  auto server = owner_->resolveAt(ctx_, *endpoint);
  if (!server) return Fail(server.error());

  // Another thread may have bound the socket while this one was resolving, so the answer is
  // checked again before binding.
  std::lock_guard lock(mu_);
  if (auto answer = bound_answer()) return *answer;
  if (owner_->enhancementUnavailable(*endpoint)) {
    return Fail(NewError("native network snapshot is stale for a new enhanced socket"));
  }
  // The binding is recorded only after it succeeds; a failure leaves bound_ empty, and a later
  // write tries again.
  if (Error err = bindInterface(*socket_, endpoint->source.index)) {
    owner_->noteBindFailure(ctx_, endpoint->source, err);
    return Fail(Wrap("bind physical ICE socket", err));
  }
  bound_ = *endpoint;
  token_ = destination;
  service_ = net::Addr::UDP(*server, destination.port);
  if (PathCapture* capture = owner_->capture()) {
    // std::any matches only the exact stored type, so the pointer is cast to net::Conn* rather
    // than passed as this class.
    capture->socketPath("enhanced_socket_target", static_cast<net::Conn*>(this), endpoint->source.index,
                        service_.String());
    if (endpoint->source.index != 0) owner_->captureSocketBinding(*this, endpoint->source.index, service_.String());
  }
  return service_;
}

Result<net::Addr> ObservedUDPSocket::writeTarget(const net::Addr& to) {
  if (to.protocol != net::Protocol::kUDP) return Fail(NewError("native ICE socket requires UDP address"));
  auto destination = target(to);
  if (!destination) {
    if (auto endpoint = owner_->tokenFor(to.ip)) {
      owner_->reportOnce("udp/" + endpoint->alias, destination.error());
    }
  }
  return destination;
}

Result<size_t> ObservedUDPSocket::WriteTo(std::span<const uint8_t> data, const net::Addr& to) {
  auto destination = writeTarget(to);
  if (!destination) return Fail(destination.error());
  return socket_->WriteTo(data, *destination);
}

void ObservedUDPSocket::WriteBatchTo(std::span<const std::span<const uint8_t>> packets, const net::Addr& to,
                                     std::span<Result<size_t>> results) {
  auto destination = writeTarget(to);
  if (!destination) {
    // The two spans may differ in length, so filling stops at the shorter.
    for (size_t i = 0; i < packets.size() && i < results.size(); ++i) results[i] = Fail(destination.error());
    return;
  }
  socket_->WriteBatchTo(packets, *destination, results);
}

void ObservedUDPSocket::rewriteSource(net::Datagram& datagram) const {
  std::lock_guard lock(mu_);
  // Both addresses are unmapped because a dual-stack socket can report an IPv4 sender in its
  // IPv6-mapped form, which would not compare equal.
  if (bound_ && datagram.from.ip.Unmap() == service_.ip.Unmap() && datagram.from.port == service_.port) {
    datagram.from = token_;
  }
}

Result<net::Datagram> ObservedUDPSocket::ReadFrom(std::span<uint8_t> buf) {
  auto datagram = socket_->ReadFrom(buf);
  if (!datagram) return datagram;
  rewriteSource(*datagram);
  return datagram;
}

Error ObservedUDPSocket::WatchReadable(std::function<void()> on_ready) {
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_.get());
  if (watchable == nullptr) return NewError("socket cannot be watched");
  return watchable->WatchReadable(std::move(on_ready));
}

void ObservedUDPSocket::StopWatching() {
  if (auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_.get())) watchable->StopWatching();
}

Result<std::optional<net::Datagram>> ObservedUDPSocket::TryReadFrom(std::span<uint8_t> buf) {
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_.get());
  if (watchable == nullptr) return Fail(NewError("socket cannot be watched"));
  auto datagram = watchable->TryReadFrom(buf);
  // An error and an empty result both pass through, as neither holds a datagram to rewrite.
  if (!datagram || !*datagram) return datagram;
  rewriteSource(**datagram);
  return datagram;
}

Result<size_t> ObservedUDPSocket::TryReadBatch(std::span<const std::span<uint8_t>> bufs,
                                               std::span<net::Datagram> out) {
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_.get());
  if (watchable == nullptr) return Fail(NewError("socket cannot be watched"));
  auto got = watchable->TryReadBatch(bufs, out);
  if (!got) return got;
  // Only the first *got entries were filled by this read.
  for (size_t k = 0; k < *got; ++k) rewriteSource(out[k]);
  return got;
}

int ObservedUDPSocket::NativeICEInterface() const {
  std::lock_guard lock(mu_);
  return bound_ ? bound_->source.index : 0;
}

Error ObservedUDPSocket::Close() {
  if (PathCapture* capture = owner_->capture()) capture->socketPath("socket_closing", static_cast<net::Conn*>(this), 0, "");
  owner_->forget(this);
  return socket_->Close();
}

}  // namespace brindlex::nativep2p
