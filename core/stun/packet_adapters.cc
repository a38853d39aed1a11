#include "core/stun/packet_adapters.h"

#include <cstring>

#include "core/net/errors.h"

namespace brindlex::stun {

StreamPacketConn::StreamPacketConn(std::shared_ptr<net::Conn> stream) : stream_(std::move(stream)) {}

Result<net::Datagram> StreamPacketConn::ReadFrom(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  if (broken_) return Fail(broken_);
  uint8_t chunk[4096];
  // Each pass either yields a message or reads more; the stream's own
  // deadline and Close end a pass that waits.
  for (;;) {
    auto next = framer_.Next();
    if (!next) {
      broken_ = next.error();
      return Fail(broken_);
    }
    if (*next) {
      const std::vector<uint8_t>& message = **next;
      const size_t n = std::min(message.size(), buf.size());
      // An empty buffer may have no storage at all.
      if (n > 0) std::memcpy(buf.data(), message.data(), n);
      if (n < message.size()) return Fail(net::ErrShortBuffer());
      return net::Datagram{n, stream_->RemoteAddr()};
    }
    auto n = stream_->Read(chunk);
    if (!n) return Fail(n.error());
    framer_.Feed(std::span<const uint8_t>(chunk, *n));
  }
}

Result<size_t> StreamPacketConn::WriteTo(std::span<const uint8_t> data, const net::Addr&) {
  const std::vector<uint8_t> frame = FrameForStream(data);
  std::lock_guard lock(write_mu_);
  auto n = stream_->Write(frame);
  if (!n) return Fail(n.error());
  return data.size();
}

Result<net::Datagram> DatagramPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto n = conn_->Read(buf);
  if (!n) return Fail(n.error());
  return net::Datagram{*n, conn_->RemoteAddr()};
}

}  // namespace brindlex::stun
