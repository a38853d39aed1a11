// The relayed packet socket of a TURN allocation: its local address is the
// relayed transport address. Writing to a peer first installs a permission
// for the peer's IP (kept refreshed), sends Send indications while a channel
// binding for the peer is made in the background, then ChannelData. Inbound
// Data indications and ChannelData are read with ReadFrom; ChannelData is
// taken on a number from the moment it is asked for, since the server may
// relay on it before its answer to the binding arrives. A background task
// refreshes the allocation, the permissions and the channel bindings; Close
// stops it and frees the allocation (lifetime 0). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/conn.h"
#include "core/net/packet_buffer.h"

namespace brindlex::stun {

class TURNClient;

class RelayConn final : public net::PacketConn {
 public:
  RelayConn(std::shared_ptr<TURNClient> client, net::Addr relayed, net::Addr mapped, std::chrono::seconds lifetime);
  ~RelayConn() override;

  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return relayed_; }
  // The client's address as the server saw it.
  net::Addr MappedAddr() const { return mapped_; }
  Error SetDeadline(net::Deadline d) override { return SetReadDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override;
  // Writes never wait for the peer; the deadline is not needed.
  Error SetWriteDeadline(net::Deadline) override { return {}; }

  // Called by the client's reader.
  void DeliverFromPeer(const net::Addr& peer, std::span<const uint8_t> data);
  void DeliverChannelData(uint16_t channel, std::span<const uint8_t> data);

  // Starts the background task; called once by the client after Allocate.
  void Start();

 private:
  enum class BindState { kWanted, kBinding, kBound };
  struct Binding {
    net::Addr peer;
    uint16_t number = 0;
    BindState state = BindState::kWanted;
    std::chrono::steady_clock::time_point bound_at;
    std::chrono::steady_clock::time_point retry_at;  // after a failure
  };
  struct Permission {
    net::IPAddr ip;
    std::chrono::steady_clock::time_point installed_at;
  };

  Error EnsurePermission(const net::IPAddr& ip);
  Error CreatePermissions(const std::vector<net::IPAddr>& ips);
  Error Bind(uint16_t number, const net::Addr& peer);
  Error RefreshAllocation(std::chrono::seconds lifetime);
  void Maintain();

  const std::shared_ptr<TURNClient> client_;
  const net::Addr relayed_;
  const net::Addr mapped_;
  net::PacketBuffer inbound_;

  std::mutex permission_mu_;  // serialises permission creation; taken before mu_

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool closed_ = false;
  std::chrono::seconds lifetime_;
  std::chrono::steady_clock::time_point refreshed_at_;
  std::map<std::string, Permission> permissions_;  // by IP text
  std::map<std::string, Binding> bindings_;        // by peer address text
  std::map<uint16_t, net::Addr> channels_;         // every number handed out, bound or not yet
  uint16_t next_channel_ = 0x4000;

  std::thread maintainer_;
};

}  // namespace brindlex::stun
