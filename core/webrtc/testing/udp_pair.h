// Two packet transports joined by a pair of connected loopback UDP sockets,
// standing in for a selected ICE pair in tests of the layers above it.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/net/errors.h"
#include "core/net/udp_socket.h"
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc::testing {

class UdpTransport final : public PacketTransport {
 public:
  explicit UdpTransport(std::shared_ptr<net::UDPSocket> socket) : socket_(std::move(socket)) {}
  ~UdpTransport() override {
    Close();
    if (reader_.joinable()) reader_.detach();  // only when destroyed by its own reader
  }

  // Starts the reader thread; the state becomes connected.
  void Start() {
    {
      std::lock_guard lock(mu_);
      state_ = TransportState::kConnected;
    }
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = socket_->Read(buf);
        if (!n) {
          if (Is(n.error(), net::ErrClosedConn())) return;
          continue;  // a refused datagram (ICMP) or a short buffer
        }
        std::lock_guard held(input_gate_);
        ReceiveCallback receive;
        {
          std::lock_guard lock(mu_);
          receive = on_receive_;
        }
        if (receive) receive(std::span<const uint8_t>(buf.data(), *n));
      }
    });
  }

  Error Send(std::span<const uint8_t> datagram) override {
    {
      std::lock_guard lock(mu_);
      if (drop_sends_) return {};
    }
    auto n = socket_->Write(datagram);
    return n ? Error() : n.error();
  }
  void OnReceive(ReceiveCallback callback) override {
    std::lock_guard lock(mu_);
    on_receive_ = std::move(callback);
  }
  void OnStateChange(StateCallback callback) override {
    std::lock_guard lock(mu_);
    on_state_ = std::move(callback);
  }
  TransportState State() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Also waits for the reader thread, unless called on it.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (state_ == TransportState::kClosed) return;
      state_ = TransportState::kClosed;
    }
    (void)socket_->Close();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }
  // While the returned lock is held, what arrives waits in the socket: the
  // reader hands nothing up.
  std::unique_lock<std::mutex> HoldInput() { return std::unique_lock(input_gate_); }
  // Loses every later outgoing datagram (a path that went silent).
  void DropSends() {
    std::lock_guard lock(mu_);
    drop_sends_ = true;
  }

 private:
  const std::shared_ptr<net::UDPSocket> socket_;
  mutable std::mutex mu_;
  TransportState state_ = TransportState::kNew;  // guarded by mu_
  ReceiveCallback on_receive_;                   // guarded by mu_
  StateCallback on_state_;                       // guarded by mu_
  bool drop_sends_ = false;                      // guarded by mu_
  std::mutex input_gate_;                        // held by the reader while it hands a datagram up
  std::thread reader_;
};

// Two transports connected to each other over 127.0.0.1, not yet started.
inline std::pair<std::shared_ptr<UdpTransport>, std::shared_ptr<UdpTransport>> MakeUdpPair() {
  const net::Addr loopback = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0);
  // Takes a free port for a, then connects each socket to the other.
  auto probe = net::ListenUDP("udp4", loopback).value();
  const net::Addr a_addr = probe->LocalAddr();
  (void)probe->Close();
  auto b = net::DialUDP("udp4", loopback, a_addr).value();
  auto a = net::DialUDP("udp4", a_addr, b->LocalAddr()).value();
  return {std::make_shared<UdpTransport>(a), std::make_shared<UdpTransport>(b)};
}

}  // namespace brindlex::webrtc::testing
