/*
 * Opens and accepts TCP and UDP connections through the operating system, turning "host:port" text
 * into socket addresses first. Text addresses are parsed, looked up through one shared resolver
 * and handed to the socket functions as numeric addresses; calls that already take an Addr skip
 * straight to the socket. Dialers and listen configs hold their own reference to that resolver, so
 * they stay usable after the StdNet that made them is gone. Failures travel back as Result errors,
 * and text-based dials and listens add the operation, network and address to those that occur
 * before a socket call.
 */
#include "core/net/std_net.h"

#include "core/net/errors.h"
#include "core/net/tcp_socket.h"
#include "core/net/udp_socket.h"

namespace brindlex::net {

namespace {

// Builds the network name for a lookup: family 0 gives "ip", meaning no preference, while 4 gives
// "ip4" and 6 gives "ip6".
std::string IPNetwork(int family) { return family == 0 ? "ip" : "ip" + std::to_string(family); }

class StdDialer final : public Dialer {
 public:
  StdDialer(std::shared_ptr<const Resolver> resolver, DialerOptions options) : resolver_(std::move(resolver)), options_(std::move(options)) {}

  // Tries the candidate addresses one at a time, in lookup order, and returns the first connection
  // that succeeds. Trace hooks are optional, so each is tested before it is called.
  Result<std::shared_ptr<Conn>> DialContext(const Context& parent, std::string_view network,
                                            std::string_view address) override {
    // An error that already carries an OpError passes through unchanged, which avoids wrapping the
    // dial details twice.
    auto fail = [&](const Error& err) {
      if (As<OpError>(err)) return Fail(err);
      return Fail(OpFailure("dial", std::string(network), std::string(address), err));
    };
    auto name = ParseNetwork(network);
    if (!name) return fail(name.error());
    if (name->protocol == Protocol::kIP) return fail(NewError("unknown network " + std::string(network)));
    Context ctx = parent;
    CancelFunc cancel;
    // One deadline covers the lookup and all connection attempts together: with a 5 s timeout, a
    // lookup taking 2 s leaves 3 s for every address combined. Without a positive timeout, the
    // parent context is used as is and cancel stays empty.
    if (options_.timeout.count() > 0) std::tie(ctx, cancel) = Context::WithTimeout(parent, options_.timeout);
    // Cancels the derived context on every return below. It holds a reference to cancel, so it
    // must be declared after it and thus be destroyed first.
    struct CancelAtEnd {
      CancelFunc& cancel;
      ~CancelAtEnd() {
        if (cancel) cancel(Error());
      }
    } cancel_at_end{cancel};

    auto split = SplitHostPort(address);
    if (!split) return fail(split.error());
    auto port = ParsePort(split->second);
    if (!port) return fail(port.error());
    std::vector<IPAddr> addrs;
    if (auto literal = IPAddr::Parse(split->first)) {
      addrs.push_back(*literal);
    } else {
      const std::string& host = split->first;
      if (options_.trace.lookup_start) options_.trace.lookup_start(host);
      // Placeholder that each branch below overwrites. A custom lookup function replaces the
      // shared resolver entirely; only it can report a coalesced result.
      Result<DialLookup> found = Fail(Error());
      if (options_.lookup) {
        found = options_.lookup(ctx, IPNetwork(name->family), host);
      } else if (auto own = resolver_->LookupIP(ctx, IPNetwork(name->family), host)) {
        found = DialLookup{std::move(*own), false};
      } else {
        found = Fail(own.error());
      }
      // Runs before the error checks so that a failed lookup is reported too, with an empty
      // address list and the error.
      if (options_.trace.lookup_done) {
        options_.trace.lookup_done(host, found ? found->addrs : std::vector<IPAddr>{}, found ? Error() : found.error(),
                                   found && found->coalesced);
      }
      if (!found) return fail(found.error());
      // Guarantees at least one pass through the loop below, so a real connection error exists if
      // it ends without a connection.
      if (found->addrs.empty()) return fail(NewError("no addresses for " + host));
      addrs = std::move(found->addrs);
    }
    Error first;
    for (const IPAddr& ip : addrs) {
      const Addr remote{name->protocol, ip, *port};
      const std::string remote_text = remote.String();
      if (options_.trace.connect_start) options_.trace.connect_start(network, remote_text);
      Result<std::shared_ptr<Conn>> conn = Fail(Error());
      if (name->protocol == Protocol::kTCP) {
        auto tcp = net::DialTCP(ctx, network, options_.local, remote, options_.control);
        conn = tcp ? Result<std::shared_ptr<Conn>>(std::move(*tcp)) : Fail(tcp.error());
      } else {
        // No context is passed here, so the deadline does not interrupt this call; it is checked
        // only after a failure.
        auto udp = net::DialUDP(network, options_.local, remote, options_.control);
        conn = udp ? Result<std::shared_ptr<Conn>>(std::move(*udp)) : Fail(udp.error());
      }
      if (options_.trace.connect_done) options_.trace.connect_done(network, remote_text, conn ? Error() : conn.error());
      if (conn) return conn;
      // Keeps the earliest failure: if the first address is refused and the second times out, the
      // caller sees the refusal.
      if (!first) first = conn.error();
      // Once the context is done, the remaining addresses are not tried.
      if (ctx.Done()) break;
    }
    return fail(first);
  }

 private:
  const std::shared_ptr<const Resolver> resolver_;
  const DialerOptions options_;
};

class StdListenConfig final : public ListenConfig {
 public:
  StdListenConfig(std::shared_ptr<const Resolver> resolver, ListenConfigOptions options)
      : resolver_(std::move(resolver)), options_(std::move(options)) {}

  Result<std::shared_ptr<Listener>> Listen(const Context& ctx, std::string_view network,
                                           std::string_view address) override {
    auto local = ResolveAddr(*resolver_, ctx, network, address);
    // Only resolution errors are wrapped here; errors from the socket call below are returned
    // unchanged.
    if (!local) return Fail(OpFailure("listen", std::string(network), std::string(address), local.error()));
    auto l = net::ListenTCP(network, *local, options_.control);
    if (!l) return Fail(l.error());
    return std::shared_ptr<Listener>(std::move(*l));
  }

  Result<std::shared_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) override {
    auto local = ResolveAddr(*resolver_, ctx, network, address);
    if (!local) return Fail(OpFailure("listen", std::string(network), std::string(address), local.error()));
    auto s = net::ListenUDP(network, *local, options_.control);
    if (!s) return Fail(s.error());
    return std::shared_ptr<PacketConn>(std::move(*s));
  }

 private:
  const std::shared_ptr<const Resolver> resolver_;
  const ListenConfigOptions options_;
};

}  // namespace

// Checks network, host/port split and port before the lookup, so malformed input fails without a
// query. When a lookup succeeds, its first address is used.
Result<Addr> ResolveAddr(const Resolver& resolver, const Context& ctx, std::string_view network,
                         std::string_view address) {
  auto name = ParseNetwork(network);
  if (!name) return Fail(name.error());
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto port = ParsePort(split->second);
  if (!port) return Fail(port.error());
  // An empty host skips the lookup: ":8080" yields a default-constructed IPAddr with port 8080.
  if (split->first.empty()) return Addr{name->protocol, IPAddr(), *port};
  auto found = resolver.LookupIP(ctx, IPNetwork(name->family), split->first);
  if (!found) return Fail(found.error());
  return Addr{name->protocol, found->front(), *port};
}

StdNet::StdNet(StdNetOptions options)
    : resolver_(std::make_shared<const Resolver>(std::move(options.resolver))), resolve_timeout_(options.resolve_timeout) {}

Result<std::vector<Interface>> StdNet::Interfaces() { return ListInterfaces(); }
// The net:: qualifier selects the free function; without it the name would find this member and
// recurse. The same holds for the socket calls below.
Result<Interface> StdNet::InterfaceByIndex(int index) { return net::InterfaceByIndex(index); }
Result<Interface> StdNet::InterfaceByName(std::string_view name) { return net::InterfaceByName(name); }

Result<std::shared_ptr<UDPConn>> StdNet::ListenUDP(std::string_view network, const std::optional<Addr>& local) {
  auto s = net::ListenUDP(network, local);
  if (!s) return Fail(s.error());
  return std::shared_ptr<UDPConn>(std::move(*s));
}

Result<std::shared_ptr<PacketConn>> StdNet::ListenPacket(std::string_view network, std::string_view address) {
  // The timeout bounds only name resolution. Cancelling afterwards does not affect the returned
  // socket, because the listen call is never given the context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolve_timeout_);
  auto conn = CreateListenConfig({})->ListenPacket(ctx, network, address);
  cancel(Error());
  return conn;
}

Result<std::shared_ptr<UDPConn>> StdNet::DialUDP(std::string_view network, const std::optional<Addr>& local,
                                                 const Addr& remote) {
  auto s = net::DialUDP(network, local, remote);
  if (!s) return Fail(s.error());
  return std::shared_ptr<UDPConn>(std::move(*s));
}

Result<std::shared_ptr<Listener>> StdNet::ListenTCP(std::string_view network, const std::optional<Addr>& local) {
  auto l = net::ListenTCP(network, local);
  if (!l) return Fail(l.error());
  return std::shared_ptr<Listener>(std::move(*l));
}

Result<std::shared_ptr<TCPConn>> StdNet::DialTCP(std::string_view network, const std::optional<Addr>& local,
                                                 const Addr& remote) {
  // The background context has no deadline, so resolve_timeout_ does not limit this connect.
  auto c = net::DialTCP(Context::Background(), network, local, remote);
  if (!c) return Fail(c.error());
  return std::shared_ptr<TCPConn>(std::move(*c));
}

Result<std::shared_ptr<Conn>> StdNet::Dial(std::string_view network, std::string_view address) {
  return CreateDialer({})->Dial(network, address);
}

Result<Addr> StdNet::ResolveUDPAddr(std::string_view network, std::string_view address) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolve_timeout_);
  auto addr = ResolveAddr(*resolver_, ctx, network, address);
  cancel(Error());
  // The network argument selects the address family, but the result is marked UDP whatever
  // protocol it named.
  if (addr) addr->protocol = Protocol::kUDP;
  return addr;
}

Result<Addr> StdNet::ResolveTCPAddr(std::string_view network, std::string_view address) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolve_timeout_);
  auto addr = ResolveAddr(*resolver_, ctx, network, address);
  cancel(Error());
  if (addr) addr->protocol = Protocol::kTCP;
  return addr;
}

Result<IPAddr> StdNet::ResolveIPAddr(std::string_view network, std::string_view host) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolve_timeout_);
  // The network goes to the resolver unparsed, so callers pass a lookup name such as "ip4"
  // directly.
  auto found = resolver_->LookupIP(ctx, network, host);
  cancel(Error());
  if (!found) return Fail(found.error());
  return found->front();
}

std::shared_ptr<Dialer> StdNet::CreateDialer(DialerOptions options) {
  return std::make_shared<StdDialer>(resolver_, std::move(options));
}

std::shared_ptr<ListenConfig> StdNet::CreateListenConfig(ListenConfigOptions options) {
  return std::make_shared<StdListenConfig>(resolver_, std::move(options));
}

}  // namespace brindlex::net
