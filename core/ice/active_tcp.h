// The active side of ICE-TCP: an outgoing TCP stream towards a remote passive
// candidate, used as a packet socket with each packet framed (RFC 4571).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/context.h"
#include "core/net/conn.h"
#include "core/net/logger.h"
#include "core/net/packet_buffer.h"
#include "core/net/tcp_socket.h"

namespace brindlex::ice {

// The system picks a free port on the interface address in `address`
// ("192.0.2.1:0", "[2001:db8::1]:0") through a short-lived listener.
// A listener address that is not TCP fails with "invalid address".
Result<net::Addr> getTCPAddrOnInterface(std::string_view address);

// Thread-safe; Close may run on any thread. Dialling, reading and writing run
// on two tasks of the connection's own; their failures are logged at info
// level and show as a closed socket (ErrClosedPipe) or as silence.
class activeTCPConn final : public net::PacketConn, public std::enable_shared_from_this<activeTCPConn> {
 public:
  // Every frame fits (its length field has 16 bits), so a large frame from
  // the remote end never leaves the stream out of step; a packet longer than
  // the reader's buffer is dropped there.
  static constexpr size_t kFrameBufferBytes = 65535;

  // Reads the next received packet; ErrClosedPipe once closed.
  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  // Queues data as one packet whatever `to` is; packets written before the
  // stream connects are sent once it does.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override;
  // Closes both packet queues and the stream; never fails.
  Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const;
  // Act on the stream; ErrEOF before it connects or once closed.
  Error SetDeadline(net::Deadline deadline) override;
  Error SetReadDeadline(net::Deadline deadline) override;
  Error SetWriteDeadline(net::Deadline deadline) override;

  bool closed() const { return closed_.load(); }

 private:
  friend std::shared_ptr<activeTCPConn> newActiveTCPConn(const Context&, std::string_view, const net::Addr&,
                                                         std::shared_ptr<net::LeveledLogger>);
  activeTCPConn() = default;
  void DialAndWrite(Context ctx, net::Addr local, net::Addr remote);
  void ReadFrames(std::shared_ptr<net::TCPSocket> stream);
  std::shared_ptr<net::TCPSocket> stream() const;
  Error ApplyDeadline(Error (net::TCPSocket::*set)(net::Deadline), net::Deadline deadline);

  net::PacketBuffer readBuffer;
  net::PacketBuffer writeBuffer;
  std::shared_ptr<net::LeveledLogger> log_;
  CancelFunc cancel_dial_;  // set before the dial task starts, never changed
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<net::Addr> localAddr;       // guarded by mu_
  std::optional<net::Addr> remoteAddr;      // guarded by mu_
  std::shared_ptr<net::TCPSocket> conn;     // guarded by mu_
};

// Returns at once; the stream is dialled from a free port on local_address to
// remote within ctx. When no local port can be had the record comes back
// already closed. Closing the record also abandons a dial in progress.
std::shared_ptr<activeTCPConn> newActiveTCPConn(const Context& ctx, std::string_view local_address,
                                                const net::Addr& remote, std::shared_ptr<net::LeveledLogger> log);

}  // namespace brindlex::ice
