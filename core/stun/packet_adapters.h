// Packet sockets over connections, for TURN over streams and over DTLS.
//
// StreamPacketConn carries whole STUN and ChannelData messages over a byte
// stream (TCP, TLS): each WriteTo is one write of one message (ChannelData
// padded to 4 bytes), each ReadFrom returns one whole message. A stream that
// carries anything else fails the reader for good.
// DatagramPacketConn turns a connected datagram connection (DTLS) into a
// packet socket whose every datagram comes from, and goes to, the peer.
// Both own the connection below; thread-safety as net::PacketConn.
#pragma once

#include <memory>
#include <mutex>

#include "core/net/conn.h"
#include "core/stun/stream_framer.h"

namespace brindlex::stun {

class StreamPacketConn final : public net::PacketConn {
 public:
  explicit StreamPacketConn(std::shared_ptr<net::Conn> stream);

  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  // The destination is the stream's peer, whatever `to` says.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }

 private:
  const std::shared_ptr<net::Conn> stream_;
  std::mutex read_mu_;  // one reader at a time owns framer_ and broken_
  StreamFramer framer_;
  Error broken_;
  std::mutex write_mu_;  // keeps each message's bytes together
};

class DatagramPacketConn final : public net::PacketConn {
 public:
  explicit DatagramPacketConn(std::shared_ptr<net::Conn> datagrams) : conn_(std::move(datagrams)) {}

  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr&) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }

 private:
  const std::shared_ptr<net::Conn> conn_;
};

}  // namespace brindlex::stun
