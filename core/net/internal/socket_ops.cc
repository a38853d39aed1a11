/*
 * Chooses a socket's address family, opens and binds the socket, and converts between Addr and the
 * kernel's sockaddr. The family choice is made first; opening the socket follows it and rewrites
 * the local address to suit the chosen domain. Addresses read back are unmapped, so an IPv4 peer
 * of a dual-stack socket shows as plain IPv4.
 */
#include "core/net/internal/socket_ops.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindlex::net::internal {

Result<FamilyChoice> ChooseFamily(const NetworkName& name, const std::optional<Addr>& local,
                                  const std::optional<Addr>& remote) {
  auto family_of = [](const std::optional<Addr>& a) {
    if (!a || !a->ip.valid()) return 0;
    return a->ip.Unmap().family();
  };
  const int remote_family = family_of(remote);
  const int local_family = family_of(local);
  if (name.family == 4) {
    if (remote_family == 6 || local_family == 6) return Fail(NewError("address family mismatch: IPv6 address on an IPv4 network"));
    return FamilyChoice{AF_INET, false};
  }
  if (name.family == 6) {
    // Tested without unmapping, unlike the IPv4 case above: an IPv4-mapped address is still an
    // IPv6 address and passes.
    if ((remote && remote->ip.Is4()) || (local && local->ip.Is4())) {
      return Fail(NewError("address family mismatch: IPv4 address on an IPv6 network"));
    }
    return FamilyChoice{AF_INET6, false};
  }
  const bool local_wildcard = !local || !local->ip.valid() || local->ip.IsUnspecified();
  if (remote_family == 4 && (local_wildcard || local_family == 4)) return FamilyChoice{AF_INET, false};
  if (remote_family == 6) return FamilyChoice{AF_INET6, false};
  if (!local_wildcard) return FamilyChoice{local_family == 4 ? AF_INET : AF_INET6, false};
  // Reached only with no valid remote IP and no specific local one, so nothing ties the socket to
  // one family.
  return FamilyChoice{AF_INET6, true};
}

std::string FamilyNetwork(Protocol protocol, int domain) {
  std::string network = protocol == Protocol::kTCP ? "tcp" : "udp";
  network += domain == AF_INET ? "4" : "6";
  return network;
}

Error SockaddrFor(int domain, const Addr& addr, sockaddr_storage& out, socklen_t& len) {
  if (domain == AF_INET6 && addr.ip.Is4()) {
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, addr.ip.bytes().data(), 4);
    return ToSockaddr(Addr{addr.protocol, IPAddr::FromBytes(mapped), addr.port}, out, len);
  }
  if (domain == AF_INET && addr.ip.Is6()) {
    if (!addr.ip.Is4In6()) return NewError("address family mismatch: IPv6 address on an IPv4 socket");
    return ToSockaddr(Addr{addr.protocol, addr.ip.Unmap(), addr.port}, out, len);
  }
  if (!addr.ip.valid()) {
    // The wildcard of the socket's family.
    IPAddr any = domain == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::FromBytes(std::array<uint8_t, 16>{});
    return ToSockaddr(Addr{addr.protocol, any, addr.port}, out, len);
  }
  return ToSockaddr(addr, out, len);
}

Result<int> OpenSocket(const FamilyChoice& family, int type, Protocol protocol, const std::optional<Addr>& local,
                       const std::optional<Addr>& remote, const ControlFunc& control) {
  // Setting the flags in the call itself leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int fd = socket(family.domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoFailure("socket", errno));
  // The caller owns fd only on success, so every failure from here on closes it. The Error
  // argument is built before close runs, so close cannot disturb the errno it reports.
  auto fail = [fd](Error err) {
    close(fd);
    return Fail(std::move(err));
  };
  if (family.domain == AF_INET6) {
    // Set either way, since the system-wide default can be configured, and before bind, after
    // which Linux refuses the change.
    const int v6only = family.dual_stack ? 0 : 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return fail(ErrnoFailure("setsockopt", errno));
    }
  }
  if (protocol == Protocol::kTCP && local) {
    const int one = 1;
    // Lets a listener take its port again while old connections linger in TIME_WAIT. The result is
    // ignored, so a failure here does not stop the open.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // Runs before bind so that the hook can set options that only work on an unbound socket. It gets
  // a name such as "tcp6" and the remote address, else the local one, else an empty string.
  if (control) {
    const std::optional<Addr>& target = remote ? remote : local;
    if (Error err = control(FamilyNetwork(protocol, family.domain), target ? target->String() : std::string(), fd)) {
      return fail(err);
    }
  }
  if (local) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (Error err = SockaddrFor(family.domain, *local, ss, len)) return fail(err);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(ErrnoFailure("bind", errno));
  }
  return fd;
}

// After a bind to port 0 this is how the port picked by the kernel is learned. A failed query
// gives port 0 instead of an error.
Addr LocalAddrOf(int fd, Protocol protocol) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{protocol, {}, 0};
  Addr addr = FromSockaddr(protocol, reinterpret_cast<sockaddr*>(&ss), len);
  addr.ip = addr.ip.Unmap();
  return addr;
}

// An unconnected socket has no peer, so the query fails and the result has port 0.
Addr PeerAddrOf(int fd, Protocol protocol) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{protocol, {}, 0};
  Addr addr = FromSockaddr(protocol, reinterpret_cast<sockaddr*>(&ss), len);
  addr.ip = addr.ip.Unmap();
  return addr;
}

}  // namespace brindlex::net::internal
