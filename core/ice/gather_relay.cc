// Relay gathering: one TURN allocation per TURN URL and local IPv4 address,
// over UDP, TCP (through the proxy dialer or plain), DTLS and TLS, reported
// to the path observer stage by stage.
#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/gather_servers.h"
#include "core/ice/turn_client.h"
#include "core/net/errors.h"
#include "core/net/tls_client.h"
#include "core/stun/packet_adapters.h"

namespace brindlex::ice {
namespace {

// Dials to a TURN server end with the gathering context and after this long.
constexpr auto kTURNDialTimeout = std::chrono::seconds(10);

// A signal that one side raises once and the other waits for.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  // The flag is set under the lock and tested by Wait as its predicate, so a Raise that comes
  // before the Wait is not lost and spurious wakeups do no harm.
  void Raise() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

template <typename Socket>
int InterfaceOf(const std::shared_ptr<Socket>& socket) {
  // The hook is looked up on the socket's dynamic type. A null socket, or one without the hook,
  // gives 0.
  auto* hook = dynamic_cast<const nativeInterfaceSocket*>(socket.get());
  return hook ? hook->NativeICEInterface() : 0;
}

std::string LocalText(const net::Addr& local) { return local.ip.valid() ? local.String() : std::string(); }

// Cancellation and normal teardown can both reach the same socket, so a close that finds it
// already closed counts as success. Other errors pass through.
Error IgnoreClosed(Error err) { return Is(err, net::ErrClosedConn()) || Is(err, ErrClosed()) ? Error() : err; }

}  // namespace

Result<std::shared_ptr<net::TLSConn>> Agent::handshakeRelayTLS(const Context& ctx, const std::shared_ptr<net::Conn>& stream,
                                                               const net::TLSConfig& config) {
  PathEvent event;
  if (pathObserver) {
    event.Kind = "turn_tls_started";
    event.Socket = stream;
    event.ControlAddr = stream->RemoteAddr();
    event.Context = ctx;
    pathObserver->ObserveICEPath(event);
  }
  auto tls = net::TLSClient(ctx, stream, config);
  // The event from the start is reused, so the finished one carries the same socket, address and
  // context. It is sent on success and on failure, told apart by its error; without an observer
  // neither is sent.
  if (pathObserver) {
    event.Kind = "turn_tls_finished";
    event.Error = tls ? Error() : tls.error();
    pathObserver->ObserveICEPath(event);
  }
  return tls;
}

void Agent::gatherCandidatesRelay(const Context& ctx, const std::vector<stun::URI>& servers) {
  if (phaseFamilyFrom(ctx) == 6) return;  // relays are reached over IPv4 sockets only
  auto listed = localInterfaces(*networkForPhase(ctx), interfaceFilter, ipFilter, networkTypes, includeLoopback);
  // A failed listing becomes an empty one. That ends gathering only when a filter is set, because
  // an unfiltered run binds to the wildcard address and needs no list.
  const std::vector<ifaceAddr> addrs = listed ? std::move(*listed) : std::vector<ifaceAddr>();
  const bool filtered = interfaceFilter || ipFilter;
  if (filtered && addrs.empty()) return;
  const bool udp = networkTypes.empty() ||
                   std::any_of(networkTypes.begin(), networkTypes.end(), [](NetworkType t) { return IsUDP(t); });
  if (!udp) return;  // TURN is gathered only by an agent that gathers over UDP

  std::vector<std::thread> tasks;
  for (const stun::URI& url : servers) {
    if (!url.is_turn()) continue;
    // Missing credentials end the loop, so later servers are not tried either. Attempts already
    // started for earlier servers go on and are joined below.
    if (url.username.empty() || url.password.empty()) {
      const Error err = NewError(url.username.empty() ? "username is empty" : "password is empty");
      recordPhaseError(ctx, err);
      log->Errorf("Failed to gather relay candidates: {}", err.text());
      break;
    }
    for (NetworkType type : turnNetworkTypesForURL(url, phaseNetworkTypes(ctx, turnTransportProtocols))) {
      if (IsIPv6(type)) continue;  // relays are reached over IPv4 sockets only
      const std::string network = IsUDP(type) ? "udp4" : "tcp4";
      std::vector<std::string> locals;
      if (!filtered) locals.push_back("0.0.0.0:0");
      for (const ifaceAddr& a : filtered ? addrs : std::vector<ifaceAddr>()) {
        if (a.addr.Is4()) locals.push_back(a.addr.String() + ":0");
      }
      for (const std::string& local : locals) {
        // The context, URL and address list are captured by reference and stay valid because of
        // the join below. The network and local strings belong to the loops and are therefore
        // copied.
        tasks.emplace_back([this, &ctx, &url, network, local, &addrs] { gatherRelayFrom(ctx, url, network, local, addrs); });
      }
    }
  }
  for (auto& t : tasks) t.join();
}

void Agent::gatherRelayFrom(const Context& ctx, const stun::URI& url, const std::string& network,
                            const std::string& local, const std::vector<ifaceAddr>& addrs) {
  PathObserver* observer = pathObserver.get();
  // Names the step in progress and is moved forward as the attempt advances. The report object
  // below holds a reference to it, so it must be updated before a step that can fail.
  std::string stage = "turn_socket_attempt";
  std::any event_socket;
  std::optional<net::Addr> control_addr;
  if (observer) {
    // Known this early only when the host is an IP literal. For a host name it stays unset until a
    // connection or the client supplies the address.
    if (auto ip = net::IPAddr::Parse(url.host)) control_addr = net::Addr::UDP(*ip, url.port);
  }
  struct FailedReport {
    PathObserver* observer;
    const std::string& stage;
    const std::any& socket;
    const std::optional<net::Addr>& control;
    std::string transport;
    // Runs on each return, so the failure paths need no report of their own. A return during
    // "turn_client_listen" sends "turn_client_listen_failed", with the socket and address known by
    // then; once the allocation is ready nothing is sent.
    ~FailedReport() {
      if (!observer || stage == "turn_allocation_ready") return;
      PathEvent event;
      event.Kind = stage + "_failed";
      event.Socket = socket;
      event.ControlAddr = control;
      event.Transport = transport;
      observer->ObserveICEPath(event);
    }
  } report{observer, stage, event_socket, control_addr, url.transport == stun::Transport::kUDP ? "udp" : "tcp"};

  const std::string server = serverAddressText(url);
  const bool over_udp = url.transport == stun::Transport::kUDP;
  // This limit covers dialling and handshakes only; the allocation is bounded by ctx. The guard
  // cancels the dial context on each return, so it does not outlive the attempt.
  auto [dial_ctx, dial_cancel] = Context::WithTimeout(ctx, kTURNDialTimeout);
  struct CancelOnExit {
    CancelFunc fn;
    ~CancelOnExit() { fn(Error()); }
  } dial_guard{dial_cancel};

  std::shared_ptr<net::PacketConn> handed;
  net::Addr related;
  std::string relay_protocol;
  std::string control_local;
  int control_iface = 0;
  bool reliable = false;
  // A stream to the server (TCP, or TLS over it) as the client's socket.
  auto take_stream = [&](const std::shared_ptr<net::Conn>& dialled, const std::shared_ptr<net::Conn>& carrier,
                         std::string protocol) {
    // The two arguments differ for TLS: the observer and the control details use the dialled TCP
    // connection, while the client sends through the carrier. Over plain TCP both are the same
    // object.
    event_socket = dialled;
    control_addr = dialled->RemoteAddr();
    related = carrier->LocalAddr();
    control_local = LocalText(dialled->LocalAddr());
    control_iface = InterfaceOf(dialled);
    handed = std::make_shared<stun::StreamPacketConn>(carrier);
    relay_protocol = std::move(protocol);
    reliable = true;
  };
  const std::shared_ptr<net::Net> phase_net = networkForPhase(ctx);
  auto dial_tcp = [&](const net::Addr& to) -> Result<std::shared_ptr<net::Conn>> {
    return phase_net->CreateDialer({})->DialContext(dial_ctx, network, to.String());
  };

  // The order of the branches matters: the proxy test comes before the two plain stream cases, so
  // a configured proxy dialer takes over stream URLs, while UDP URLs never reach it.
  if (over_udp && url.scheme == stun::Scheme::kTurn) {
    auto conn = phase_net->ListenPacket(network, local);
    if (!conn) {
      log->Warnf("Failed to listen {}: {}", network, conn.error().text());
      return;
    }
    handed = *conn;
    event_socket = handed;
    related = handed->LocalAddr();
    control_local = LocalText(related);
    control_iface = InterfaceOf(handed);
    relay_protocol = "udp";
  } else if (!over_udp && proxyDialer) {
    auto dialled = dialerForPhase(ctx)->Dial(network, server);
    if (!dialled) {
      recordPhaseError(ctx, dialled.error());
      log->Warnf("Failed to dial TCP address {} via proxy dialer: {}", server, dialled.error().text());
      return;
    }
    take_stream(*dialled, *dialled, url.scheme == stun::Scheme::kTurn ? "tcp" : "tls");
  } else if (!over_udp && url.scheme == stun::Scheme::kTurn) {
    auto resolved = phase_net->ResolveTCPAddr(network, server);
    if (!resolved) {
      recordPhaseError(ctx, resolved.error());
      log->Warnf("Failed to resolve TCP address {}: {}", server, resolved.error().text());
      return;
    }
    auto dialled = dial_tcp(*resolved);
    if (!dialled) {
      recordPhaseError(ctx, dialled.error());
      log->Warnf("Failed to dial TCP address {}: {}", resolved->String(), dialled.error().text());
      return;
    }
    take_stream(*dialled, *dialled, "tcp");
  } else if (over_udp && url.scheme == stun::Scheme::kTurns) {
    auto resolved = phase_net->ResolveUDPAddr(network, server);
    if (!resolved) {
      recordPhaseError(ctx, resolved.error());
      log->Warnf("Failed to resolve UDP address {}: {}", server, resolved.error().text());
      return;
    }
    auto udp = phase_net->DialUDP(network, std::nullopt, *resolved);
    if (!udp) {
      recordPhaseError(ctx, udp.error());
      log->Warnf("Failed to dial DTLS address {}: {}", resolved->String(), udp.error().text());
      return;
    }
    // The conversion fixes the type stored in the std::any, which must be named exactly to read it
    // back. It makes this match the plain UDP branch, which also stores a PacketConn pointer.
    event_socket = std::shared_ptr<net::PacketConn>(*udp);
    control_addr = (*udp)->RemoteAddr();
    control_local = LocalText((*udp)->LocalAddr());
    control_iface = InterfaceOf(*udp);
    // The handshake closes the socket when it fails.
    auto dtls = net::DTLSClient(dial_ctx, *udp, {.server_name = url.host, .root_ca_pem = {}, .insecure_skip_verify = insecureSkipVerify});
    if (!dtls) {
      log->Warnf("Failed to create DTLS client: {}", dtls.error().text());
      return;
    }
    // The client works on the DTLS connection wrapped as a packet socket, while the observer keeps
    // seeing the UDP socket underneath.
    related = (*dtls)->LocalAddr();
    handed = std::make_shared<stun::DatagramPacketConn>(*dtls);
    relay_protocol = "dtls";
  } else if (!over_udp && url.scheme == stun::Scheme::kTurns) {
    auto resolved = phase_net->ResolveTCPAddr(network, server);
    if (!resolved) {
      recordPhaseError(ctx, resolved.error());
      log->Warnf("Failed to resolve relay address {}: {}", server, resolved.error().text());
      return;
    }
    auto dialled = dial_tcp(*resolved);
    if (!dialled) {
      recordPhaseError(ctx, dialled.error());
      log->Warnf("Failed to connect to relay: {}", dialled.error().text());
      return;
    }
    // Set before the handshake so that a failed one is still reported with its socket and server
    // address. The later take_stream call sets both again.
    event_socket = *dialled;
    control_addr = (*dialled)->RemoteAddr();
    // The handshake closes the stream when it fails.
    auto tls =
        handshakeRelayTLS(dial_ctx, *dialled, {.server_name = url.host, .root_ca_pem = {}, .insecure_skip_verify = insecureSkipVerify});
    if (!tls) {
      recordPhaseError(ctx, tls.error());
      log->Warnf("Failed to connect to relay: {}", tls.error().text());
      return;
    }
    take_stream(*dialled, *tls, "tls");
  } else {
    log->Warnf("Unable to handle URL in gatherCandidatesRelay {}", url.String());
    return;
  }

  stage = "turn_client_create";
  std::shared_ptr<phaseTURNConn> watch;
  // The socket is exchanged for the one the phase watch hands back, so everything from here on
  // must use the new handed. event_socket keeps the socket as it was opened.
  std::tie(handed, watch) = observePhaseTURN(ctx, handed);
  turnClientConfig config{server, handed, url.username, url.password, loggerFactory, phase_net, reliable};
  auto made = turnClientFactory ? turnClientFactory(config) : defaultTurnClient(config);
  if (!made) {
    recordPhaseError(ctx, made.error());
    closeConnAndLog(handed, *log, fmt::format("failed to create new TURN client {} {}", server, made.error().text()));
    return;
  }
  std::shared_ptr<turnClient> client = *made;
  // For plain UDP no connection has revealed the server's address, and a host name left it unset
  // above. The client is asked for it if it offers that interface.
  if (observer && over_udp && url.scheme == stun::Scheme::kTurn) {
    if (auto* source = dynamic_cast<const turnServerAddrSource*>(client.get())) control_addr = source->TURNServerAddr();
  }

  stage = "turn_client_listen";
  if (Error err = client->Listen()) {
    recordPhaseError(ctx, err);
    (void)client->Close();
    closeConnAndLog(handed, *log, fmt::format("failed to listen on TURN client {} {}", server, err.text()));
    return;
  }

  // From here the gathering context bounds the attempt: its end closes the
  // socket and the client, which fails Allocate.
  auto cancelled = std::make_shared<Completion>();
  // The closes run on a separate thread, so whoever ends the context does not wait for them.
  // Shared pointers are captured by value to keep the socket, client and signal alive even after
  // this function has returned.
  AfterDoneHandle cancel_action = ctx.AfterDone([handed, client, cancelled, log = log] {
    std::thread([handed, client, cancelled, log] {
      if (Error err = IgnoreClosed(handed->Close())) log->Tracef("Failed to close canceled TURN socket: {}", err.text());
      (void)client->Close();
      cancelled->Raise();
    }).detach();
  });

  stage = "turn_allocation";
  if (observer) {
    PathEvent event;
    event.Kind = "turn_allocation_started";
    event.Socket = event_socket;
    event.ControlAddr = control_addr;
    event.ServiceURL = url.String();
    event.Transport = relay_protocol;
    observer->ObserveICEPath(event);
  }
  auto relayed = client->Allocate();
  // Without a watch the allocation counts as answered and free of socket errors, so only the
  // client's own error is recorded.
  const auto [unanswered, socket_err] = watch ? watch->finishAllocation() : std::pair<bool, Error>{false, Error()};
  // Stop tells who does the cleanup. True means the cancel action will not run and this function
  // closes things; false means it has begun, and the wait makes sure the socket and client are
  // closed before going on.
  const bool registered = cancel_action.Stop();
  if (!registered) {
    stage = "turn_allocation_cancelled";
    cancelled->Wait();
  }
  if (!relayed) {
    recordPhaseAllocationError(ctx, relayed.error(), unanswered, socket_err);
    // After a cancellation the action has closed both already, so they are closed here only if it
    // was stopped in time.
    if (registered) {
      (void)client->Close();
      closeConnAndLog(handed, *log,
                      fmt::format("failed to allocate on TURN client {} {}", server, relayed.error().text()));
    }
    return;
  }
  std::shared_ptr<net::PacketConn> relay_conn = *relayed;
  // Allocate may succeed just as the context ends. The cancel action knows nothing of the relay
  // socket, so it is closed here and no candidate is made.
  if (!registered) {
    if (Error err = relay_conn->Close()) log->Tracef("Failed to close canceled relay: {}", err.text());
    return;
  }
  const net::Addr relayed_addr = relay_conn->LocalAddr();
  if (shouldFilterLocationTracked(relayed_addr.ip.bytes())) {
    // The stage changes first so that the report names the filter as the reason. Teardown goes
    // from the relay to the client to the socket that carries them both.
    stage = "turn_relay_filtered";
    if (Error err = relay_conn->Close()) log->Warnf("Failed to close relay {}", err.text());
    (void)client->Close();
    closeConnAndLog(handed, *log,
                    fmt::format("TURN address {} is somehow filtered for location tracking reasons",
                                relayed_addr.ip.String()));
    return;
  }

  // Set once nothing below can fail the allocation itself; it also silences the failure report, so
  // later trouble with candidates is only logged.
  stage = "turn_allocation_ready";
  if (observer) {
    PathEvent event;
    event.Kind = "turn_allocation_ready";
    event.Source = relayed_addr;
    event.Socket = relay_conn;
    event.RelayControl = event_socket;
    event.ControlAddr = control_addr;
    event.ServiceURL = url.String();
    event.Transport = relay_protocol;
    observer->ObserveICEPath(event);
  }
  relayAllocation allocation;
  allocation.relayedIP = relayed_addr.ip;
  allocation.relayedPort = relayed_addr.port;
  allocation.relatedAddress = related.ip.String();
  allocation.relatedPort = related.port;
  allocation.relayProtocol = relay_protocol;
  allocation.iface = findIfaceForIP(addrs, related.ip);
  allocation.relayedConn = relay_conn;
  allocation.controlAddress = control_local;
  allocation.controlInterface = control_iface;
  allocation.serviceURL = url.String();
  // Holding the client and the socket keeps them alive as long as the allocation's closer exists.
  // The relay socket has its own closer, since the two are released at different points below.
  allocation.closer = [client, handed] {
    (void)client->Close();
    return IgnoreClosed(handed->Close());
  };
  allocation.relayCloser = [relay_conn, log = log] {
    if (Error err = relay_conn->Close()) log->Warnf("Failed to close relay {}", err.text());
  };
  addRelayCandidates(ctx, allocation);
}

void Agent::addRelayCandidates(const Context& ctx, const relayAllocation& allocation) {
  if (!allocation.relayedConn || !allocation.relayedIP.valid()) return;
  auto ips = resolveRelayAddresses(allocation.relayedIP, allocation.relatedAddress, allocation.iface);
  if (!ips) {
    // No candidate exists yet to take over the resources, so both closers are called here.
    allocation.relayCloser();
    if (Error err = allocation.closer()) log->Warnf("Failed to close rejected relay: {}", err.text());
    return;
  }
  for (size_t i = 0; i < ips->size(); ++i) {
    const net::IPAddr& ip = (*ips)[i];
    bool built = false;
    // Several candidates can share one relay socket, but only the first receives the closer, so
    // the client and control socket are released once. With three addresses, the second and third
    // are built with a null closer.
    Error err = createRelayCandidate(ctx, ip, i == 0 ? allocation.closer : nullptr, allocation, built);
    if (!err) continue;
    if (i == 0) {
      allocation.relayCloser();
      // If the first candidate was built before it failed, it already holds the closer and was
      // closed in createRelayCandidate, so calling it again is avoided. A failure of a later
      // address is logged and leaves the others in use.
      if (!built) (void)allocation.closer();
      return;
    }
    log->Warnf("failed to create additional relay candidate for {}: {}", ip.String(), err.text());
  }
}

Error Agent::createRelayCandidate(const Context& ctx, const net::IPAddr& ip, std::function<Error()> on_close,
                                  const relayAllocation& allocation, bool& built) {
  CandidateRelayConfig config;
  config.Network = allocation.network;
  config.Address = ip.String();
  config.Port = allocation.relayedPort;
  config.Component = 1;
  config.RelatedAddress = allocation.relatedAddress;
  config.RelatedPort = allocation.relatedPort;
  config.RelayProtocol = allocation.relayProtocol;
  config.OnClose = std::move(on_close);
  auto c = NewCandidateRelay(config);
  if (!c) {
    recordPhaseError(ctx, c.error());
    log->Warnf("failed to create relay candidate: {} {}: {}", ip.String(), allocation.relayedPort, c.error().text());
    return c.error();
  }
  // Tells the caller that on_close has passed to the candidate. It is set before addCandidate, so
  // a failure there still counts as built.
  built = true;
  (*c)->nativeService = allocation.serviceURL;
  (*c)->nativeControlAddress = allocation.controlAddress;
  (*c)->nativeControlInterface = allocation.controlInterface;
  if (Error err = addCandidate(ctx, *c, allocation.relayedConn)) {
    if (Error e = (*c)->close()) log->Warnf("Failed to close candidate: {}", e.text());
    log->Warnf("Failed to append to localCandidates and run onCandidateHdlr: {}", err.text());
    return err;
  }
  return Error();
}

}  // namespace brindlex::ice
