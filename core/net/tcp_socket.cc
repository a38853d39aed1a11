/*
 * Runs TCP over non-blocking descriptors while callers see blocking calls: reads, writes and
 * accepts hand a system call and its poll event to the PollFD, and failures come back wrapped with
 * operation, network and address. Dialling picks an address family, opens the socket, starts the
 * connect and gives the descriptor to a TCPSocket, whose WaitConnected must succeed before callers
 * get it. Listening follows the same family choice, then binds, and accepting turns new
 * descriptors into the same TCPSocket type. Until such an object exists, the opening function owns
 * the descriptor and closes it on failure.
 */
#include "core/net/tcp_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/net/errors.h"
#include "core/net/internal/socket_ops.h"

namespace brindlex::net {

using internal::Side;

TCPSocket::TCPSocket(int fd, int domain, Addr local, Addr remote)
    : fd_(fd), domain_(domain), local_(std::move(local)), remote_(std::move(remote)) {}

// The network name comes from the socket's own family, so a connection dialled as plain "tcp"
// still reports the concrete one.
Error TCPSocket::OpFail(const char* op, const Error& cause) const {
  return OpFailure(op, internal::FamilyNetwork(Protocol::kTCP, domain_), remote_.String(), cause);
}

Result<size_t> TCPSocket::Read(std::span<uint8_t> buf) {
  auto n = fd_.Io(Side::kRead, POLLIN, "recv", [&](int fd) { return recv(fd, buf.data(), buf.size(), 0); });
  if (!n) return Fail(OpFail("read", n.error()));
  // recv returns 0 both at end of stream and for a zero-length buffer, so an empty buf yields 0
  // bytes rather than a false EOF.
  if (*n == 0 && !buf.empty()) return Fail(ErrEOF());
  return static_cast<size_t>(*n);
}

Result<size_t> TCPSocket::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  // If the kernel takes 65536 of 100000 bytes, the next send starts at offset 65536 with 34464
  // left. Empty data still makes one send call, so its error is reported. When a later send fails,
  // the count already sent is not returned.
  do {
    auto n = fd_.Io(Side::kWrite, POLLOUT, "send", [&](int fd) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
      // could end the process.
      return send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    });
    if (!n) return Fail(OpFail("write", n.error()));
    done += static_cast<size_t>(*n);
  } while (done < data.size());
  return done;
}

Error TCPSocket::Close() {
  if (Error err = fd_.Close()) return OpFail("close", err);
  return {};
}

Error TCPSocket::CloseWrite() {
  // Shuts down only the sending half, so the descriptor stays open and Read keeps working.
  Error err = fd_.Control([](int fd) { return shutdown(fd, SHUT_WR) == 0 ? Error() : ErrnoFailure("shutdown", errno); });
  return err ? OpFail("close", err) : Error();
}

TCPListenerSocket::TCPListenerSocket(int fd, int domain, Addr local) : fd_(fd), domain_(domain), local_(std::move(local)) {}

Result<std::shared_ptr<TCPSocket>> TCPListenerSocket::AcceptTCP() {
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
  // requested here, as PollFD-driven I/O needs it.
  auto fd = fd_.Io(Side::kRead, POLLIN, "accept",
                   [](int fd) { return static_cast<ssize_t>(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)); });
  if (!fd) return Fail(OpFailure("accept", internal::FamilyNetwork(Protocol::kTCP, domain_), local_.String(), fd.error()));
  const int conn_fd = static_cast<int>(*fd);
  const int one = 1;
  setsockopt(conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both addresses are read from the new socket: a listener on the wildcard address has no
  // concrete local address to pass on.
  return std::make_shared<TCPSocket>(conn_fd, domain_, internal::LocalAddrOf(conn_fd, Protocol::kTCP),
                                     internal::PeerAddrOf(conn_fd, Protocol::kTCP));
}

Result<std::shared_ptr<Conn>> TCPListenerSocket::Accept() {
  auto conn = AcceptTCP();
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<Conn>(std::move(*conn));
}

Error TCPListenerSocket::Close() {
  if (Error err = fd_.Close()) {
    return OpFailure("close", internal::FamilyNetwork(Protocol::kTCP, domain_), local_.String(), err);
  }
  return {};
}

namespace {

Result<internal::FamilyChoice> TCPFamily(std::string_view network, const std::optional<Addr>& local,
                                         const std::optional<Addr>& remote) {
  auto name = ParseNetwork(network);
  if (!name) return Fail(name.error());
  if (name->protocol != Protocol::kTCP) return Fail(NewError("unknown network " + std::string(network)));
  return internal::ChooseFamily(*name, local, remote);
}

}  // namespace

Result<std::shared_ptr<TCPListenerSocket>> ListenTCP(std::string_view network, const std::optional<Addr>& local,
                                                     const ControlFunc& control) {
  auto fail = [&](const Error& err) {
    return Fail(OpFailure("listen", std::string(network), local ? local->String() : ":0", err));
  };
  auto family = TCPFamily(network, local, std::nullopt);
  if (!family) return fail(family.error());
  // Port 0 makes the kernel pick a port, which is why the listener's address is read back after
  // binding instead of copied from local.
  std::optional<Addr> bind_to = local ? local : std::optional<Addr>(Addr::TCP(IPAddr(), 0));
  auto fd = internal::OpenSocket(*family, SOCK_STREAM, Protocol::kTCP, bind_to, std::nullopt, control);
  if (!fd) return fail(fd.error());
  if (listen(*fd, SOMAXCONN) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    close(*fd);
    return fail(ErrnoFailure("listen", e));
  }
  return std::make_shared<TCPListenerSocket>(*fd, family->domain, internal::LocalAddrOf(*fd, Protocol::kTCP));
}

Result<std::shared_ptr<TCPSocket>> DialTCP(const Context& ctx, std::string_view network,
                                           const std::optional<Addr>& local, const Addr& remote,
                                           const ControlFunc& control) {
  // fail captures this by reference: errors before the family is known show the caller's name,
  // later ones the concrete family.
  std::string op_network(network);
  auto fail = [&](const Error& err) { return Fail(OpFailure("dial", op_network, remote.String(), err)); };
  if (Error err = ctx.Err()) return fail(err);
  auto family = TCPFamily(network, local, remote);
  if (!family) return fail(family.error());
  op_network = internal::FamilyNetwork(Protocol::kTCP, family->domain);
  auto fd = internal::OpenSocket(*family, SOCK_STREAM, Protocol::kTCP, local, remote, control);
  if (!fd) return fail(fd.error());
  sockaddr_storage ss;
  socklen_t len = 0;
  if (Error err = internal::SockaddrFor(family->domain, remote, ss, len)) {
    close(*fd);
    return fail(err);
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; its outcome is collected in
  // WaitConnected.
  if (connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    close(*fd);
    return fail(ErrnoFailure("connect", e));
  }
  const int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The connection owns the descriptor from here, so the failure path below calls conn->Close()
  // and not close(). The local address is a placeholder until the connect finishes.
  auto conn = std::make_shared<TCPSocket>(*fd, family->domain, Addr{Protocol::kTCP, {}, 0}, remote);
  Error err = conn->WaitConnected(ctx);
  if (err) {
    conn->Close();
    return fail(err);
  }
  return conn;
}

Error TCPSocket::WaitConnected(const Context& ctx) {
  // Writability means the connect finished, one way or the other; the
  // context's end pulls the write deadline in to wake the wait.
  if (auto deadline = ctx.Deadline()) fd_.SetDeadline(Side::kWrite, *deadline);
  AfterDoneHandle wake = ctx.AfterDone([this] { fd_.SetDeadline(Side::kWrite, TimePoint::min()); });
  int so_error = 0;
  Error err;
  for (;;) {
    bool done = false;
    err = fd_.Control([&](int fd) -> Error {
      pollfd p{fd, POLLOUT, 0};
      // A zero timeout only samples the state. When nothing is ready, the loop waits in WaitReady
      // and samples again.
      if (poll(&p, 1, 0) <= 0) return {};
      done = true;
      socklen_t l = sizeof so_error;
      // A refused connect also makes the socket writable; SO_ERROR tells the cases apart, with 0
      // for success and ECONNREFUSED for a refusal.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &l) != 0) so_error = errno;
      return {};
    });
    if (err || done) break;
    err = fd_.WaitReady(Side::kWrite, POLLOUT);
    if (err) break;
  }
  wake.Stop();
  if (err) {
    // A cancellation surfaces as a deadline error because it works by moving the deadline, so the
    // context's own error replaces it. Other errors pass unchanged.
    if (Error ctx_err = ctx.Err(); ctx_err && Is(err, ErrDeadline())) return ctx_err;
    return err;
  }
  if (so_error != 0) return ErrnoFailure("connect", so_error);
  // The connect's deadline must not stay behind, or later writes would time out on it.
  fd_.SetDeadline(Side::kWrite, std::nullopt);
  fd_.Control([&](int fd) {
    local_ = internal::LocalAddrOf(fd, Protocol::kTCP);
    remote_ = internal::PeerAddrOf(fd, Protocol::kTCP);
    return Error();
  });
  return {};
}

}  // namespace brindlex::net
