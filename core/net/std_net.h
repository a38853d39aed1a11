// The machine's own network behind the Net interface: system sockets, the
// interfaces of the calling thread's network namespace, and the c-ares
// resolver. Thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "core/net/net.h"
#include "core/net/resolver.h"

namespace brindlex::net {

struct StdNetOptions {
  ResolverOptions resolver;
  // Bounds each Resolve*Addr and each name lookup of Dial/ListenPacket, which
  // take no context of their own.
  std::chrono::nanoseconds resolve_timeout = std::chrono::seconds(10);
};

class StdNet final : public Net {
 public:
  explicit StdNet(StdNetOptions options = {});

  Result<std::vector<Interface>> Interfaces() override;
  Result<Interface> InterfaceByIndex(int index) override;
  Result<Interface> InterfaceByName(std::string_view name) override;
  Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, const std::optional<Addr>& local) override;
  Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) override;
  Result<std::shared_ptr<UDPConn>> DialUDP(std::string_view network, const std::optional<Addr>& local,
                                           const Addr& remote) override;
  Result<std::shared_ptr<Listener>> ListenTCP(std::string_view network, const std::optional<Addr>& local) override;
  Result<std::shared_ptr<TCPConn>> DialTCP(std::string_view network, const std::optional<Addr>& local,
                                           const Addr& remote) override;
  Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) override;
  Result<Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override;
  Result<Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override;
  Result<IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override;
  std::shared_ptr<Dialer> CreateDialer(DialerOptions options) override;
  std::shared_ptr<ListenConfig> CreateListenConfig(ListenConfigOptions options) override;

  const Resolver& resolver() const { return *resolver_; }

 private:
  // Shared with the dialers and listen configs, which may outlive the network.
  std::shared_ptr<const Resolver> resolver_;
  const std::chrono::nanoseconds resolve_timeout_;
};

// Resolves "host:port" for a network name ("udp4", "tcp") with the resolver
// within ctx; the first answer of the network's family. Shared by StdNet and
// by networks that wrap another resolver.
Result<Addr> ResolveAddr(const Resolver& resolver, const Context& ctx, std::string_view network,
                         std::string_view address);

}  // namespace brindlex::net
