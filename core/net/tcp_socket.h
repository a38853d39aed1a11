// The system's TCP connection and listener behind the TCPConn and Listener
// interfaces (see conn.h for the threading and blocking rules), and the calls
// that open them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/base/context.h"
#include "core/net/conn.h"
#include "core/net/internal/poll_fd.h"

namespace brindlex::net {

class TCPSocket final : public TCPConn {
 public:
  // Adopts a connected non-blocking TCP socket.
  TCPSocket(int fd, int domain, Addr local, Addr remote);

  // A short read; ErrEOF once the peer has shut down its side.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Writes everything (several system writes when needed).
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error Close() override;
  Error CloseWrite() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(Deadline deadline) override { return fd_.SetDeadlines(deadline); }
  Error SetReadDeadline(Deadline deadline) override { return fd_.SetDeadline(internal::Side::kRead, deadline); }
  Error SetWriteDeadline(Deadline deadline) override { return fd_.SetDeadline(internal::Side::kWrite, deadline); }
  Error Control(const std::function<Error(int fd)>& fn) override { return fd_.Control(fn); }

 private:
  friend Result<std::shared_ptr<TCPSocket>> DialTCP(const Context&, std::string_view, const std::optional<Addr>&,
                                                    const Addr&, const ControlFunc&);
  Error OpFail(const char* op, const Error& cause) const;
  // Waits for a non-blocking connect within ctx, then learns both addresses.
  Error WaitConnected(const Context& ctx);

  internal::PollFD fd_;
  const int domain_;
  Addr local_;   // set before the socket is shared, never changed after
  Addr remote_;  // set before the socket is shared, never changed after
};

class TCPListenerSocket final : public Listener, public RawConn {
 public:
  TCPListenerSocket(int fd, int domain, Addr local);
  Result<std::shared_ptr<Conn>> Accept() override;
  Result<std::shared_ptr<TCPSocket>> AcceptTCP();
  Error Close() override;
  net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(Deadline deadline) { return fd_.SetDeadline(internal::Side::kRead, deadline); }
  Error Control(const std::function<Error(int fd)>& fn) override { return fd_.Control(fn); }

 private:
  internal::PollFD fd_;
  const int domain_;
  const Addr local_;
};

// A listening socket on local (any address, any port when none); network is
// "tcp", "tcp4" or "tcp6".
Result<std::shared_ptr<TCPListenerSocket>> ListenTCP(std::string_view network, const std::optional<Addr>& local,
                                                     const ControlFunc& control = nullptr);

// Connects to remote within ctx: a cancelled or expired ctx ends the attempt
// promptly with its error inside an OpError ("dial tcp4 <remote>: ...").
Result<std::shared_ptr<TCPSocket>> DialTCP(const Context& ctx, std::string_view network,
                                           const std::optional<Addr>& local, const Addr& remote,
                                           const ControlFunc& control = nullptr);

}  // namespace brindlex::net
