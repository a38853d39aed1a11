// Name lookups on c-ares, with the query sockets under the caller's control:
// each socket can be bound to an interface (control hook) or replaced by a
// connection the caller dials (dial hook), so a lookup can go through the
// DNS servers of one network service and leave through its interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/conn.h"

namespace brindlex::net {

// Makes the connection a query runs on: network "udp" or "tcp", the DNS
// server c-ares picked. The connection must be a RawConn (a socket of this
// module or a wrapper that exposes one); it may lead to another server.
using ResolverDialFunc =
    std::function<Result<std::shared_ptr<Conn>>(const Context& ctx, std::string_view network, const Addr& server)>;

struct ResolverOptions {
  std::vector<Addr> servers{};  // none: the system's resolver configuration and hosts file
  ControlFunc control{};      // runs on each query socket before it connects
  ResolverDialFunc dial{};    // when set, makes every query connection instead
  std::chrono::milliseconds attempt_timeout{2000};
  int attempts = 2;
};

// Thread-safe; each lookup runs on the calling thread with a channel of its
// own, so lookups never wait for each other.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});

  // The addresses of host in the family of network ("ip", "ip4", "ip6"; the
  // family digit of "udp4" and the like counts the same). An IP literal is
  // returned as is when its family fits. Failures are DNSErrors: "no such
  // host" (ErrNoSuchHost) for NXDOMAIN or no address of the family; the
  // context's error, within milliseconds of its end, when ctx ends first.
  Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) const;

 private:
  ResolverOptions options_;
};

}  // namespace brindlex::net
