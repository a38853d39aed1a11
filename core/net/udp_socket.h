// The system's UDP socket behind the UDPConn interface (see conn.h for the
// threading and blocking rules), and the calls that open one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/net/conn.h"
#include "core/net/internal/poll_fd.h"

namespace brindlex::net {

class UDPSocket final : public UDPConn, public WatchablePacketConn {
 public:
  // Adopts a bound non-blocking UDP socket; remote is invalid when unconnected.
  UDPSocket(int fd, int domain, Addr local, Addr remote);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Result<Datagram> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const Addr& to) override;
  // sendmmsg(2): up to kBatchMessages datagrams per system call.
  void WriteBatchTo(std::span<const std::span<const uint8_t>> packets, const Addr& to,
                    std::span<Result<size_t>> results) override;
  Error Close() override;

  static constexpr size_t kBatchMessages = 64;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(Deadline deadline) override { return fd_.SetDeadlines(deadline); }
  Error SetReadDeadline(Deadline deadline) override { return fd_.SetDeadline(internal::Side::kRead, deadline); }
  Error SetWriteDeadline(Deadline deadline) override { return fd_.SetDeadline(internal::Side::kWrite, deadline); }
  Error Control(const std::function<Error(int fd)>& fn) override { return fd_.Control(fn); }
  Error WatchReadable(std::function<void()> on_ready) override { return fd_.WatchReadable(std::move(on_ready)); }
  void StopWatching() override { fd_.StopWatching(); }
  Result<std::optional<Datagram>> TryReadFrom(std::span<uint8_t> buf) override;
  // recvmmsg(2): up to kBatchMessages datagrams per system call.
  Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<Datagram> out) override;

 private:
  Error OpFail(const char* op, const Error& cause, const Addr* peer = nullptr) const;

  internal::PollFD fd_;
  const int domain_;
  const Addr local_;
  const Addr remote_;
};

// A UDP socket bound to local (any address and port when none). network is
// "udp", "udp4" or "udp6"; "udp" with no specific local address makes a
// dual-stack socket. Failures are OpErrors ("listen udp ...").
Result<std::shared_ptr<UDPSocket>> ListenUDP(std::string_view network, const std::optional<Addr>& local,
                                             const ControlFunc& control = nullptr);

// A UDP socket connected to remote, bound to local when given.
Result<std::shared_ptr<UDPSocket>> DialUDP(std::string_view network, const std::optional<Addr>& local,
                                           const Addr& remote, const ControlFunc& control = nullptr);

}  // namespace brindlex::net
