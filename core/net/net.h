// The pluggable network: everything the WebRTC stack, the ICE agent, its
// STUN/TURN clients and its mDNS responder do with the machine's network goes
// through one Net object (list interfaces, open and dial sockets, resolve
// names). StdNet (std_net.h) is the machine's own; a per-peer network object
// wraps or replaces it to steer traffic. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/conn.h"
#include "core/net/interfaces.h"

namespace brindlex::net {

// Hooks around one dial, each optional, called on the dialling thread: the
// name lookup (skipped for IP literals) and every connection attempt. A
// lookup is coalesced when it joined a lookup of the same name that was
// already running instead of asking on its own.
struct DialTrace {
  std::function<void(std::string_view host)> lookup_start;
  std::function<void(std::string_view host, const std::vector<IPAddr>& addrs, const Error& err, bool coalesced)>
      lookup_done;
  std::function<void(std::string_view network, const std::string& address)> connect_start;
  std::function<void(std::string_view network, const std::string& address, const Error& err)> connect_done;
};

// The answer of a dial's name lookup.
struct DialLookup {
  std::vector<IPAddr> addrs;
  bool coalesced = false;  // joined a lookup of the same name already running
};
// Looks host up in the family of network ("ip", "ip4", "ip6") for a dial.
using DialLookupFunc =
    std::function<Result<DialLookup>(const Context& ctx, std::string_view network, std::string_view host)>;

struct DialerOptions {
  std::optional<Addr> local;                  // local address to bind, none for any
  std::chrono::nanoseconds timeout{0};        // whole dial, lookup included; 0: the context alone
  ControlFunc control;                        // runs on each socket before it connects
  DialTrace trace;
  DialLookupFunc lookup;                      // none: the network's own resolver, never coalesced
};

// Dials "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6" to "host:port". A host
// name is resolved in the network's family (both for "tcp"/"udp"), and the
// addresses are tried in order until one connects. Blocking, bounded by ctx
// and the timeout.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                                    std::string_view address) = 0;
  Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) {
    return DialContext(Context::Background(), network, address);
  }
};

struct ListenConfigOptions {
  ControlFunc control;  // runs on each socket before it binds
};

// Opens listening sockets with the options' hook applied.
class ListenConfig {
 public:
  virtual ~ListenConfig() = default;
  // A TCP listener on "host:port" ("tcp", "tcp4", "tcp6").
  virtual Result<std::shared_ptr<Listener>> Listen(const Context& ctx, std::string_view network,
                                                   std::string_view address) = 0;
  // A UDP socket on "host:port" ("udp", "udp4", "udp6").
  virtual Result<std::shared_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                           std::string_view address) = 0;
};

// What the agent dials TURN over TCP and TLS through.
class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  virtual Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) = 0;
};

class Net {
 public:
  virtual ~Net() = default;

  virtual Result<std::vector<Interface>> Interfaces() = 0;
  virtual Result<Interface> InterfaceByIndex(int index) = 0;
  virtual Result<Interface> InterfaceByName(std::string_view name) = 0;

  // A UDP socket bound to local (any when none).
  virtual Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, const std::optional<Addr>& local) = 0;
  // A datagram socket on "host:port"; the host is resolved first.
  virtual Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) = 0;
  virtual Result<std::shared_ptr<UDPConn>> DialUDP(std::string_view network, const std::optional<Addr>& local,
                                                   const Addr& remote) = 0;
  virtual Result<std::shared_ptr<Listener>> ListenTCP(std::string_view network, const std::optional<Addr>& local) = 0;
  virtual Result<std::shared_ptr<TCPConn>> DialTCP(std::string_view network, const std::optional<Addr>& local,
                                                   const Addr& remote) = 0;
  // A connection to "host:port" over "tcp*" or "udp*".
  virtual Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) = 0;

  // "host:port" to an address of the network's family ("udp4" gives IPv4
  // only); the first answer. An empty host gives the unspecified address.
  virtual Result<Addr> ResolveUDPAddr(std::string_view network, std::string_view address) = 0;
  virtual Result<Addr> ResolveTCPAddr(std::string_view network, std::string_view address) = 0;
  // A host alone ("ip", "ip4", "ip6").
  virtual Result<IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) = 0;

  virtual std::shared_ptr<Dialer> CreateDialer(DialerOptions options) = 0;
  virtual std::shared_ptr<ListenConfig> CreateListenConfig(ListenConfigOptions options) = 0;
};

}  // namespace brindlex::net
