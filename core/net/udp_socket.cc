/*
 * Opens system UDP sockets and moves datagrams through them. OpenUDP settles the address family,
 * binds, connects when a remote is given, and then hands the descriptor to a UDPSocket. From there
 * the reads and writes wrap their system call in a lambda and pass it to fd_: Io for the waiting
 * calls, TryIo for those that may come back with nothing. Receives ask for the full datagram
 * length, so a datagram that didn't fit its buffer is noticed. Failures leave through OpFail,
 * which adds operation, network and address.
 */
#include "core/net/udp_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/net/errors.h"
#include "core/net/internal/socket_ops.h"

namespace brindlex::net {

using internal::Side;

UDPSocket::UDPSocket(int fd, int domain, Addr local, Addr remote)
    : fd_(fd), domain_(domain), local_(std::move(local)), remote_(std::move(remote)) {}

// Names one address in the error: the peer when the caller passes it, otherwise the local one.
// Reads and Close therefore report where the socket is bound, writes where the data was going.
Error UDPSocket::OpFail(const char* op, const Error& cause, const Addr* peer) const {
  return OpFailure(op, internal::FamilyNetwork(Protocol::kUDP, domain_), (peer ? *peer : local_).String(), cause);
}

Result<Datagram> UDPSocket::ReadFrom(std::span<uint8_t> buf) {
  sockaddr_storage from{};
  socklen_t from_len = 0;
  auto n = fd_.Io(Side::kRead, POLLIN, "recvfrom", [&](int fd) {
    // The kernel overwrites this length with the size of the sender's address, so it is set back
    // to full capacity for each attempt.
    from_len = sizeof from;
    return recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  });
  if (!n) return Fail(OpFail("read", n.error()));
  Datagram d;
  d.from = FromSockaddr(Protocol::kUDP, reinterpret_cast<sockaddr*>(&from), from_len);
  // A dual-stack socket reports an IPv4 sender in IPv4-mapped IPv6 form; unmapping gives callers
  // the plain IPv4 address to compare and reply to.
  d.from.ip = d.from.ip.Unmap();
  // With MSG_TRUNC the result is the datagram's real length: 1500 bytes arriving for a 1200-byte
  // buffer give 1500 and fail here. The datagram has already left the queue, so a retry with a
  // larger buffer reads the next one.
  if (static_cast<size_t>(*n) > buf.size()) return Fail(OpFail("read", ErrShortBuffer()));
  d.size = static_cast<size_t>(*n);
  return d;
}

Result<std::optional<Datagram>> UDPSocket::TryReadFrom(std::span<uint8_t> buf) {
  sockaddr_storage from{};
  socklen_t from_len = 0;
  auto n = fd_.TryIo(Side::kRead, "recvfrom", [&](int fd) {
    from_len = sizeof from;
    return recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  });
  if (!n) return Fail(OpFail("read", n.error()));
  // Nothing waiting is an empty optional, distinct from a zero-length datagram, which is a valid
  // result of size 0.
  if (!*n) return std::optional<Datagram>();
  Datagram d;
  d.from = FromSockaddr(Protocol::kUDP, reinterpret_cast<sockaddr*>(&from), from_len);
  d.from.ip = d.from.ip.Unmap();
  if (static_cast<size_t>(**n) > buf.size()) return Fail(OpFail("read", ErrShortBuffer()));
  d.size = static_cast<size_t>(**n);
  return std::optional<Datagram>(d);
}

// Fills the batch by calling TryReadFrom once per buffer; UDPSocket overrides it with a single
// system call.
Result<size_t> WatchablePacketConn::TryReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<Datagram> out) {
  const size_t count = std::min(bufs.size(), out.size());
  size_t taken = 0;
  while (taken < count) {
    auto got = TryReadFrom(bufs[taken]);
    if (!got) {
      if (Is(got.error(), ErrShortBuffer())) {
        // The error doesn't carry the real length, so a size one above the buffer's marks the slot
        // as cut. The slot counts as taken because its datagram was consumed, and the sender stays
        // unset.
        out[taken] = Datagram{bufs[taken].size() + 1, Addr()};
        ++taken;
        continue;
      }
      // An error is returned only when nothing was read. Later on it ends the batch, so that
      // datagrams already taken still reach the caller.
      if (taken == 0) return Fail(got.error());
      break;
    }
    if (!*got) break;
    out[taken++] = **got;
  }
  return taken;
}

Result<size_t> UDPSocket::TryReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<Datagram> out) {
  // The arrays below are fixed, so one call takes at most kBatchMessages: 100 buffers yield 64
  // datagrams at best, and the caller must call again for more.
  const size_t count = std::min({bufs.size(), out.size(), kBatchMessages});
  if (count == 0) return size_t{0};
  mmsghdr messages[kBatchMessages];
  iovec pieces[kBatchMessages];
  sockaddr_storage from[kBatchMessages];
  for (size_t k = 0; k < count; ++k) {
    pieces[k] = iovec{bufs[k].data(), bufs[k].size()};
    messages[k] = mmsghdr{};
    messages[k].msg_hdr.msg_name = &from[k];
    messages[k].msg_hdr.msg_namelen = sizeof from[k];
    messages[k].msg_hdr.msg_iov = &pieces[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each msg_len is the datagram's whole length, even when cut.
  auto n = fd_.TryIo(Side::kRead, "recvmmsg", [&](int fd) {
    return static_cast<ssize_t>(recvmmsg(fd, messages, static_cast<unsigned int>(count), MSG_TRUNC, nullptr));
  });
  if (!n) return Fail(OpFail("read", n.error()));
  if (!*n) return size_t{0};
  const size_t got = static_cast<size_t>(**n);
  for (size_t k = 0; k < got; ++k) {
    Datagram& d = out[k];
    d.from = FromSockaddr(Protocol::kUDP, reinterpret_cast<sockaddr*>(&from[k]), messages[k].msg_hdr.msg_namelen);
    d.from.ip = d.from.ip.Unmap();
    d.size = messages[k].msg_len;
    // Keeps one test valid for callers: a size above the buffer's means the datagram was cut. A
    // reported 1500 for a 1200-byte buffer stays, while a flagged 1200 becomes 1201.
    if ((messages[k].msg_hdr.msg_flags & MSG_TRUNC) != 0 && d.size <= bufs[k].size()) d.size = bufs[k].size() + 1;
  }
  return got;
}

Result<size_t> UDPSocket::WriteTo(std::span<const uint8_t> data, const Addr& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (Error err = internal::SockaddrFor(domain_, to, ss, len)) return Fail(OpFail("write", err, &to));
  auto n = fd_.Io(Side::kWrite, POLLOUT, "sendto", [&](int fd) {
    return sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  });
  if (!n) return Fail(OpFail("write", n.error(), &to));
  return static_cast<size_t>(*n);
}

void UDPSocket::WriteBatchTo(std::span<const std::span<const uint8_t>> packets, const Addr& to,
                             std::span<Result<size_t>> results) {
  // Results past this count are left untouched.
  const size_t count = std::min(packets.size(), results.size());
  sockaddr_storage ss;
  socklen_t len = 0;
  if (Error err = internal::SockaddrFor(domain_, to, ss, len)) {
    // The destination is shared, so an address that can't be converted fails the whole batch
    // before anything is sent.
    const Error failure = OpFail("write", err, &to);
    for (size_t i = 0; i < count; ++i) results[i] = Fail(failure);
    return;
  }
  mmsghdr messages[kBatchMessages];
  iovec pieces[kBatchMessages];
  // Sends in chunks, 150 packets going as 64, 64 and 22 when nothing stops early. next is the
  // first packet without a result, and each pass must move it forward.
  for (size_t next = 0; next < count;) {
    const size_t n = std::min(kBatchMessages, count - next);
    for (size_t k = 0; k < n; ++k) {
      const std::span<const uint8_t> packet = packets[next + k];
      // iovec has no const form; sending only reads the bytes.
      pieces[k] = iovec{const_cast<uint8_t*>(packet.data()), packet.size()};
      messages[k] = mmsghdr{};
      messages[k].msg_hdr.msg_name = &ss;
      messages[k].msg_hdr.msg_namelen = len;
      messages[k].msg_hdr.msg_iov = &pieces[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    auto sent = fd_.Io(Side::kWrite, POLLOUT, "sendmmsg", [&](int fd) {
      return static_cast<ssize_t>(sendmmsg(fd, messages, static_cast<unsigned int>(n), MSG_NOSIGNAL));
    });
    // A count of zero is treated as a failure too, since next would otherwise stand still and the
    // loop never end.
    if (!sent || *sent <= 0) {
      // The first datagram failed on its own; the rest get their own try.
      results[next] = Fail(OpFail("write", sent ? ErrnoFailure("sendmmsg", EIO) : sent.error(), &to));
      ++next;
      continue;
    }
    // sendmmsg may stop early and return a short count. If packet 3 of 10 (counting from 0) can't
    // be sent, the first call returns 3, and the next pass starts at packet 3 and collects its
    // error.
    for (ssize_t k = 0; k < *sent; ++k) results[next + static_cast<size_t>(k)] = static_cast<size_t>(messages[k].msg_len);
    next += static_cast<size_t>(*sent);
  }
}

Result<size_t> UDPSocket::Read(std::span<uint8_t> buf) {
  auto n = fd_.Io(Side::kRead, POLLIN, "recv",
                  [&](int fd) { return recv(fd, buf.data(), buf.size(), MSG_TRUNC); });
  if (!n) return Fail(OpFail("read", n.error()));
  if (static_cast<size_t>(*n) > buf.size()) return Fail(OpFail("read", ErrShortBuffer()));
  return static_cast<size_t>(*n);
}

Result<size_t> UDPSocket::Write(std::span<const uint8_t> data) {
  auto n = fd_.Io(Side::kWrite, POLLOUT, "send",
                  [&](int fd) { return send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
  if (!n) return Fail(OpFail("write", n.error(), &remote_));
  return static_cast<size_t>(*n);
}

Error UDPSocket::Close() {
  if (Error err = fd_.Close()) return OpFail("close", err);
  return {};
}

namespace {

// Shared by listening and dialling; op and the target address only label the errors, and a missing
// remote leaves the socket unconnected.
Result<std::shared_ptr<UDPSocket>> OpenUDP(const char* op, std::string_view network, const std::optional<Addr>& local,
                                           const std::optional<Addr>& remote, const ControlFunc& control) {
  const std::string target = remote ? remote->String() : local ? local->String() : std::string(":0");
  auto fail = [&](const Error& err) { return Fail(OpFailure(op, std::string(network), target, err)); };
  auto name = ParseNetwork(network);
  if (!name) return fail(name.error());
  if (name->protocol != Protocol::kUDP) return fail(NewError("unknown network " + std::string(network)));
  auto family = internal::ChooseFamily(*name, local, remote);
  if (!family) return fail(family.error());
  // An unspecified local address means the wildcard: bind it so the port is
  // known at once.
  std::optional<Addr> bind_to = local ? local : std::optional<Addr>(Addr::UDP(IPAddr(), 0));
  auto fd = internal::OpenSocket(*family, SOCK_DGRAM, Protocol::kUDP, bind_to, remote, control);
  if (!fd) return fail(fd.error());
  if (remote) {
    sockaddr_storage ss;
    socklen_t len = 0;
    Error err = internal::SockaddrFor(family->domain, *remote, ss, len);
    // Connecting a UDP socket sends nothing; it fixes the peer that plain send uses and limits
    // receiving to that peer.
    if (!err && connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = ErrnoFailure("connect", errno);
    if (err) {
      // No UDPSocket owns the descriptor yet, so it has to be closed here or it would leak.
      close(*fd);
      return fail(err);
    }
  }
  // Asked of the kernel because port 0 is replaced by a real port on binding, and after connect
  // because that can turn a wildcard address into a specific one.
  Addr local_addr = internal::LocalAddrOf(*fd, Protocol::kUDP);
  Addr remote_addr = remote ? internal::PeerAddrOf(*fd, Protocol::kUDP) : Addr{Protocol::kUDP, {}, 0};
  return std::make_shared<UDPSocket>(*fd, family->domain, std::move(local_addr), std::move(remote_addr));
}

}  // namespace

Result<std::shared_ptr<UDPSocket>> ListenUDP(std::string_view network, const std::optional<Addr>& local,
                                             const ControlFunc& control) {
  return OpenUDP("listen", network, local, std::nullopt, control);
}

Result<std::shared_ptr<UDPSocket>> DialUDP(std::string_view network, const std::optional<Addr>& local,
                                           const Addr& remote, const ControlFunc& control) {
  return OpenUDP("dial", network, local, remote, control);
}

}  // namespace brindlex::net
