// The network's transport: stream dials (with TLS for TURN over TLS) and UDP
// resolution for aliases, the observed UDP sockets, and the plain platform
// sockets, every one of them tracked by the network.
#include <chrono>

#include "core/net/bind_interface.h"
#include "core/net/errors.h"
#include "core/net/tls_client.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/fake_ip.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/observed_udp_socket.h"
#include "core/nativep2p/socket_binding.h"

namespace brindlex::nativep2p {

namespace {

// One budget for a whole dial: the name lookup, the connects and any TLS handshake share these
// three seconds, so a connect that takes two leaves one for the handshake. Resolving an alias in
// dialAddress happens earlier and is not counted.
constexpr auto kDialBound = std::chrono::seconds(3);
// Bounds the host name lookup in resolveOrdinaryUDP, which has no caller context to limit it.
constexpr auto kSystemLookupBound = std::chrono::milliseconds(1500);

// Goes by the last character alone: "tcp4" gives "ipv4", plain "tcp" gives "any". The result is a
// label for the capture and does not steer the dial.
std::string TransportFamilyLabel(std::string_view network) {
  if (network.ends_with('4')) return "ipv4";
  if (network.ends_with('6')) return "ipv6";
  return "any";
}

std::string AddrText(const std::optional<net::Addr>& addr) { return addr ? addr->String() : ""; }

// The host of a dialled "host:port": a name the dial's failure may repeat.
std::string DialHost(const std::string& address) {
  // An address that does not split gives an empty name, so a malformed address is left for the
  // dialer to reject.
  auto split = net::SplitHostPort(address);
  return split ? split->first : std::string();
}

}  // namespace

// The namespace qualifier is needed: an unqualified dialDNS would find this member again and
// recurse without end.
Result<std::shared_ptr<net::Conn>> Network::dialDNS(const Context& ctx, const Service& service,
                                                    std::string_view network) {
  return nativep2p::dialDNS(ctx, service, network);
}

// The public entry points share this shape: phaseOperation supplies the context and network for
// the work, and the lower-case method does it. From there on use op->network, not the argument,
// since the two may differ. If phaseOperation itself fails there is no operation context, so its
// error is returned without going through phaseError.
Result<std::shared_ptr<net::Conn>> Network::Dial(std::string_view network, std::string_view address) {
  auto op = phaseOperation(network);
  if (!op) return Fail(op.error());
  auto conn = dialAddress(op->ctx, op->network, address);
  if (!conn) phaseError(op->ctx, conn.error());
  return conn;
}

Result<std::shared_ptr<net::Conn>> Network::dialAddress(const Context& ctx, std::string_view network,
                                                        std::string_view address) {
  auto endpoint = endpointFor(address);
  // An address that matches no endpoint is dialled exactly as given, on the caller's network and
  // without TLS. An endpoint is dialled as "tcp" whatever network was asked for.
  if (!endpoint) return dial(ctx, Service{}, network, std::string(address), "");
  std::string host = endpoint->host;
  // A slot of zero or more means the host must first be resolved to a server address. A negative
  // slot keeps the host name, unless ordinaryStreamTarget offers a replacement below.
  if (endpoint->slot >= 0) {
    auto server = resolveAt(ctx, *endpoint);
    if (!server) return Fail(server.error());
    host = server->String();
  }
  // Taken from the endpoint's own host, not from the address dialled, so the handshake still asks
  // for the original server name after host has become an IP address or a replacement. An empty
  // name means no TLS.
  const std::string tls_name = endpoint->tls ? endpoint->host : "";
  const std::string stream = "tcp";
  Service service = endpoint->source;
  if (endpoint->slot < 0) {
    // A replacement changes the host and the service together, because the service decides which
    // interface the dial binds to. The port stays the endpoint's.
    if (auto replacement = ordinaryStreamTarget(ctx, *endpoint, stream)) {
      host = replacement->address;
      service = replacement->service;
    }
  }
  auto conn = dial(ctx, service, stream, net::JoinHostPort(host, std::to_string(endpoint->port)), tls_name);
  if (!conn) reportOnce("dial/" + endpoint->alias, conn.error());
  return conn;
}

// Connects, tracks the stream and, when tls_name is set, runs TLS over it and returns the secured
// connection in its place. The timeout context covers both stages, while the caller's own context
// is kept for judging bind failures.
Result<std::shared_ptr<net::Conn>> Network::dial(const Context& parent, const Service& service,
                                                 std::string_view network, const std::string& address,
                                                 const std::string& tls_name) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kDialBound);
  // Cancels the timeout context on every return path, so new early returns need no cleanup of
  // their own.
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(Error()); }
  } release{cancel};

  const std::string index = std::to_string(service.index);
  // The dial is one operation; the platform dialer's lookup and connects
  // run under it as its children.
  std::shared_ptr<CaptureOperation> op;
  // Without a capture op stays null, hence the checks before each use. With one, every exit after
  // this point must end it: an error with 0, or success with 1 for the one connection made.
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(ctx, ctx_, "tcp_dial",
                              {{"network", std::string(network)},
                               {"family", TransportFamilyLabel(network)},
                               {"interface", index},
                               {"peer", address}},
                              {address, DialHost(address), tls_name});
  }
  const Context dial_ctx = operationContext(op, ctx);
  net::DialerOptions options;
  // Index 0 stands for no particular interface: no control is installed here, and the binding is
  // not captured after the connect.
  if (service.index != 0) options.control = net::BindToInterfaceControl(service.index);
  options.trace = dialObservation(dial_ctx, network);
  // With preparation set, name lookups go through the shared resolver; otherwise the dialer uses
  // its own. The lambda holds a bare this, so the dialer must not be used once the Network is
  // gone.
  if (settings_.preparation) {
    options.lookup = [this](const Context& lookup_ctx, std::string_view ip_network, std::string_view host) {
      return sharedDialLookup(lookup_ctx, ip_network, std::string(host));
    };
  }
  auto dialer = base_->CreateDialer(std::move(options));
  auto conn = dialer->DialContext(dial_ctx, network, address);
  if (!conn) {
    if (op) op->end(conn.error(), 0);
    record("tcp_dial_failed", {{"network", std::string(network)}, {"interface", index}});
    // Gets parent rather than ctx: when the three seconds run out ctx has expired, while the
    // caller's context may still be live.
    noteBindFailure(parent, service, conn.error());
    return Fail(Wrap("dial native ICE service", conn.error()));
  }
  std::shared_ptr<net::Conn> stream = *conn;
  // The raw stream is tracked for the time of the handshake; on the TLS path the secured
  // connection later takes its place.
  if (Error err = track(stream)) {
    if (op) op->end(err, 0);
    return Fail(err);
  }
  // The peer actually reached, which can differ from address when that held a host name. The
  // binding and TLS records use this value.
  const std::string remote = stream->RemoteAddr().String();
  if (PathCapture* path = capture()) path->socketOpened(network, stream, stream->LocalAddr().String(), remote);
  if (op) {
    op->socket(stream);
    op->end(Error(), 1);
  }
  if (service.index != 0) captureSocketBinding(*stream, service.index, remote);
  if (tls_name.empty()) return stream;

  net::TLSConfig config;
  config.server_name = tls_name;
  config.root_ca_pem = settings_.roots;
  std::shared_ptr<CaptureOperation> handshake;
  if (PathCapture* path = capture()) {
    // Started from ctx, not dial_ctx, because the dial operation has already ended; the handshake
    // is recorded beside it, not beneath it.
    handshake = path->BeginOperation(ctx, ctx_, "turn_tls",
                                     {{"network", "tls"},
                                      {"socket", std::to_string(path->socketReference(stream))},
                                      {"interface", index},
                                      {"peer", remote}},
                                     {tls_name});
  }
  auto tls = net::TLSClient(operationContext(handshake, ctx), stream, config);
  if (handshake) handshake->end(tls ? Error() : tls.error(), 0);
  if (!tls) {
    if (PathCapture* path = capture()) path->socketPath("turn_tls_failed", stream, service.index, remote);
    forget(stream.get());
    // The stream may already be closed after a failed handshake. That is the state wanted here, so
    // only other close errors are joined to the handshake error.
    Error close_err = stream->Close();
    if (Is(close_err, net::ErrClosedConn())) close_err = Error();
    return Fail(Join({Wrap("authenticate original TURN TLS service", tls.error()), close_err}));
  }
  // The TLS connection owns the stream now: closing it closes both.
  forget(stream.get());
  std::shared_ptr<net::Conn> secured = *tls;
  if (Error err = track(secured)) return Fail(err);
  if (PathCapture* path = capture()) {
    // Ties the secured connection to the stream already recorded, so the capture can treat both as
    // one socket.
    path->socketAlias(stream, secured);
    path->socketPath("turn_tls_ready", secured, service.index, remote);
  }
  return secured;
}

// Answers the dialer's lookups from the shared preparation, always for the default service. The
// network suffix picks the family: 4, 6, or 0 when there is none.
Result<net::DialLookup> Network::sharedDialLookup(const Context& ctx, std::string_view network,
                                                  const std::string& host) {
  const int family = network.ends_with('4') ? 4 : network.ends_with('6') ? 6 : 0;
  const Service system{};
  const DnsKey key = sourceDNSKey(snapshotGeneration(), system, host, family);
  // The request's text key adds the source address and resolvers to the lookup key, so lookups
  // that differ in either get different keys.
  const DnsRequest request{this, lookupKey(system, host, family) + "/" + key.sourceAddress + "/" + key.resolvers,
                           system, host, family};
  DnsWait wait;
  auto answers = settings_.preparation->resolveDNS(ctx, key, request, nullptr, &wait);
  if (!answers) return Fail(answers.error());
  // wait is filled in by resolveDNS; its coalesced flag goes back to the dialer along with the
  // answers.
  return net::DialLookup{std::move(*answers), wait.coalesced};
}

Result<net::Addr> Network::ResolveUDPAddr(std::string_view network, std::string_view address) {
  auto op = phaseOperation(network);
  if (!op) return Fail(op.error());
  return resolveUDPAddress(op->ctx, op->network, address);
}

// Resolves in one of three ways. Unknown addresses and endpoints with a negative slot go to the
// phase resolver when the context carries a phase, else to the ordinary one. Endpoints with a slot
// get a token address.
Result<net::Addr> Network::resolveUDPAddress(const Context& ctx, std::string_view network, std::string_view address) {
  auto endpoint = endpointFor(address);
  const bool phased = nativePhaseFrom(ctx) != nullptr;
  if (!endpoint) return phased ? resolvePhaseAddress(ctx, network, address) : resolveOrdinaryUDP(network, address);
  if (endpoint->slot < 0) {
    const std::string host_port = net::JoinHostPort(endpoint->host, std::to_string(endpoint->port));
    return phased ? resolvePhaseAddress(ctx, network, host_port) : resolveOrdinaryUDP(network, host_port);
  }
  // Only success matters here: the server address found is not returned. The caller receives the
  // endpoint's token with its port, so the token has to be the text of an IP address.
  auto server = resolveAt(ctx, *endpoint);
  if (!server) return Fail(server.error());
  // Checked after resolveAt, so a failed resolution is reported ahead of the family mismatch.
  if (network == "udp6") return Fail(NewError("native address enhancement is IPv4 only"));
  return net::Addr::UDP(*net::IPAddr::Parse(endpoint->token), endpoint->port);
}

Result<net::Addr> Network::resolveOrdinaryUDP(std::string_view network, std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  // An empty host or an IP literal needs no lookup, so the platform handles it, port included.
  // Only real names continue below.
  if (host.empty() || net::IPAddr::Parse(host)) return base_->ResolveUDPAddr(network, address);
  auto port = net::ParsePort(port_text);
  if (!port) return Fail(port.error());
  std::shared_ptr<CaptureOperation> op;
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(ctx_, ctx_, "dns_lookup",
                              {{"origin", "system_dns"},
                               {"network", std::string(network)},
                               {"family", "any"},
                               {"reference", privateReference(host)}},
                              {host});
  }
  // Built on the network's own ctx_, so a caller giving up does not stop this lookup; the end of
  // ctx_ or the time limit does.
  auto [ctx, cancel] = Context::WithTimeout(operationContext(op, ctx_), kSystemLookupBound);
  auto answers = net::Resolver(settings_.system_resolver).LookupIP(ctx, "ip", host);
  cancel(Error());
  if (op) op->end(answers ? Error() : answers.error(), answers ? static_cast<int64_t>(answers->size()) : 0);
  if (!answers) {
    record("system_dns_failed", {{"network", std::string(network)}});
    return Fail(answers.error());
  }
  for (const net::IPAddr& answer : *answers) {
    // The first fitting answer wins. For "udp4", a list of one IPv6 and then one IPv4 address
    // skips the first and returns the second. An IPv4-mapped IPv6 answer counts as IPv4: "udp4"
    // returns it unmapped and "udp6" skips it. Plain "udp" takes the first answer unchanged.
    const bool fits = network == "udp4" ? answer.Unmap().Is4() : network == "udp6" ? !answer.Unmap().Is4() : true;
    if (!fits) continue;
    const net::IPAddr chosen = network == "udp4" ? answer.Unmap() : answer;
    record("ordinary_dns_resolved", {{"origin", "system_dns"},
                                     {"port", std::to_string(*port)},
                                     {"address", chosen.String()}});
    return net::Addr::UDP(chosen, *port);
  }
  // Reached when the lookup succeeded but gave no address of the wanted family, or none at all.
  record("ordinary_dns_no_compatible_address", {{"network", std::string(network)}});
  return Fail(Wrap("no address for ICE service transport", NewError("no address for ICE phase family")));
}

Result<std::shared_ptr<net::UDPConn>> Network::ListenUDP(std::string_view network,
                                                         const std::optional<net::Addr>& local) {
  auto op = phaseOperation(network);
  if (!op) return Fail(op.error());
  auto socket = listenUDP(op->ctx, op->network, local);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

Result<std::shared_ptr<net::UDPConn>> Network::listenUDP(const Context& ctx, std::string_view network,
                                                         const std::optional<net::Addr>& local) {
  // Tested before the socket is opened, so a refusal leaves nothing to close. A call without a
  // local address passes.
  if (local && !hostCandidateAllowed(local->ip.bytes())) {
    record("socket_rejected_proxy_address", {{"network", std::string(network)}, {"local", local->String()}});
    return Fail(NewError("native network does not use the local proxy tunnel address"));
  }
  auto socket = base_->ListenUDP(network, local);
  if (!socket) {
    record("socket_open_failed", {{"network", std::string(network)}, {"local", AddrText(local)}});
    return Fail(socket.error());
  }
  std::shared_ptr<net::UDPConn> out = *socket;
  // Sockets on a multicast address stay plain; all others, including those with no local address,
  // are wrapped. The wrapper receives a shared pointer to this Network, so the Network must itself
  // be held by a shared_ptr.
  if (!local || !local->ip.IsMulticast()) {
    out = std::make_shared<ObservedUDPSocket>(*socket, shared_from_this(), ctx);
  }
  // Tracks out, the object the caller will hold and close, rather than the platform socket inside
  // the wrapper.
  if (Error err = track(out)) return Fail(err);
  if (PathCapture* path = capture()) path->socketOpened(network, out, out->LocalAddr().String(), "");
  return out;
}

Result<std::shared_ptr<net::PacketConn>> Network::ListenPacket(std::string_view network, std::string_view address) {
  auto op = phaseOperation(network);
  if (!op) return Fail(op.error());
  auto socket = listenPacket(op->ctx, op->network, address);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

Result<std::shared_ptr<net::PacketConn>> Network::listenPacket(const Context& ctx, std::string_view network,
                                                               std::string_view address) {
  // UDP networks go through listenUDP, so they get the same address check, wrapping and tracking
  // as ListenUDP. Other networks go straight to the platform. The local address is resolved by the
  // platform, without alias handling.
  if (network.size() >= 3 && network.starts_with("udp")) {
    auto local = base_->ResolveUDPAddr(network, address);
    if (!local) return Fail(local.error());
    auto socket = listenUDP(ctx, network, *local);
    if (!socket) return Fail(socket.error());
    return std::shared_ptr<net::PacketConn>(*socket);
  }
  return base_->ListenPacket(network, address);
}

Result<std::shared_ptr<net::UDPConn>> Network::DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                       const net::Addr& remote) {
  auto op = phaseOperation(network);
  if (!op) return Fail(op.error());
  auto socket = dialUDP(op->ctx, op->network, local, remote);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

// The context is unnamed because the platform call takes none. Unlike listenUDP, this returns the
// platform socket without a wrapper.
Result<std::shared_ptr<net::UDPConn>> Network::dialUDP(const Context&, std::string_view network,
                                                       const std::optional<net::Addr>& local, const net::Addr& remote) {
  auto socket = base_->DialUDP(network, local, remote);
  if (!socket) {
    record("socket_open_failed",
           {{"network", std::string(network)}, {"local", AddrText(local)}, {"remote", remote.String()}});
    return Fail(socket.error());
  }
  if (Error err = track(*socket)) return Fail(err);
  if (PathCapture* path = capture()) {
    path->socketOpened(network, *socket, (*socket)->LocalAddr().String(), remote.String());
  }
  return *socket;
}

// Dials with the caller's context as it stands, adding no timeout and no interface binding. Stream
// networks use a dialer so that the capture can follow the connect.
Result<std::shared_ptr<net::TCPConn>> Network::dialPlatformTCP(const Context& ctx, std::string_view network,
                                                               const std::optional<net::Addr>& local,
                                                               const std::optional<net::Addr>& remote) {
  const bool stream = network == "tcp" || network == "tcp4" || network == "tcp6";
  // A remote address is required on both paths. Network names other than the three above are left
  // to the platform's DialTCP to accept or refuse.
  if (!remote || !stream) {
    if (!remote) return Fail(NewError("platform TCP dial needs a remote address"));
    return base_->DialTCP(network, local, *remote);
  }
  std::shared_ptr<CaptureOperation> op;
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(
        ctx, ctx_, "tcp_dial",
        {{"network", std::string(network)}, {"family", TransportFamilyLabel(network)}, {"peer", remote->String()}},
        {remote->String()});
  }
  const Context dial_ctx = operationContext(op, ctx);
  net::DialerOptions options;
  options.local = local;
  options.trace = dialObservation(dial_ctx, network);
  auto conn = base_->CreateDialer(std::move(options))->DialContext(dial_ctx, network, remote->String());
  if (!conn) {
    if (op) op->end(conn.error(), 0);
    record("socket_open_failed",
           {{"network", std::string(network)}, {"local", AddrText(local)}, {"remote", remote->String()}});
    return Fail(conn.error());
  }
  // The dialer returns a general connection while callers need a TCP one, so the concrete type is
  // checked at run time.
  auto tcp = std::dynamic_pointer_cast<net::TCPConn>(*conn);
  if (!tcp) {
    // typeid on a reference to the object gives its run-time type; on the shared pointer it would
    // only name the pointer type.
    const net::Conn& returned = **conn;
    const std::string kind = readableTypeName(typeid(returned));
    Error close_err = (*conn)->Close();
    // The connection is closed first, so a failure to close is reported together with the
    // unexpected type.
    const Error err = Join({NewError("platform TCP dial returned " + kind), close_err});
    if (op) op->end(err, 0);
    return Fail(err);
  }
  if (Error err = track(tcp)) {
    if (op) op->end(err, 0);
    return Fail(err);
  }
  if (PathCapture* path = capture()) path->socketOpened(network, tcp, tcp->LocalAddr().String(), remote->String());
  if (op) {
    op->socket(tcp);
    op->end(Error(), 1);
  }
  return tcp;
}

}  // namespace brindlex::nativep2p
