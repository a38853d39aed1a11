// System-socket helpers shared by the UDP and TCP sockets.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/conn.h"

namespace brindlex::net::internal {

// The address family (AF_INET / AF_INET6) for a network name and the
// addresses at hand: the name's family digit, else the remote's family, else
// the local's, else a dual-stack IPv6 socket. dual_stack says whether
// IPV6_V6ONLY must be cleared. Fails when an address contradicts the name.
struct FamilyChoice {
  int domain = AF_INET6;
  bool dual_stack = false;
};
Result<FamilyChoice> ChooseFamily(const NetworkName& name, const std::optional<Addr>& local,
                                  const std::optional<Addr>& remote);

// The network name with its family digit, for control hooks and errors.
std::string FamilyNetwork(Protocol protocol, int domain);

// A non-blocking, close-on-exec socket of the domain and type, with
// IPV6_V6ONLY set as chosen and the control hook run; then bound to local
// when given. The caller owns the returned descriptor.
Result<int> OpenSocket(const FamilyChoice& family, int type, Protocol protocol, const std::optional<Addr>& local,
                       const std::optional<Addr>& remote, const ControlFunc& control);

// The address in the socket's own family: IPv4 becomes IPv4-mapped IPv6 on an
// IPv6 socket.
Error SockaddrFor(int domain, const Addr& addr, sockaddr_storage& out, socklen_t& len);

Addr LocalAddrOf(int fd, Protocol protocol);
Addr PeerAddrOf(int fd, Protocol protocol);

}  // namespace brindlex::net::internal
