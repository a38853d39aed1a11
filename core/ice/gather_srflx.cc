// Server-reflexive gathering: Binding exchanges with the STUN servers (and
// TURN servers over UDP), one per family and URL on a socket bound to the
// unspecified address, and candidates made from address rewrite rules.
#include <fmt/format.h>

#include <thread>

#include "core/ice/agent.h"
#include "core/ice/gather_servers.h"
#include "core/stun/mapped_address.h"

namespace brindlex::ice {
namespace {

std::string_view UDPName(NetworkType type) { return type == NetworkType::kUDP4 ? "udp4" : "udp6"; }

// Binding to this address with port 0 leaves the choice of interface and port to the system. Any
// type other than kUDP4 gives the IPv6 form, so callers test IsUDP first.
net::IPAddr Unspecified(NetworkType type) {
  static const uint8_t kZeros[16] = {};
  return type == NetworkType::kUDP4 ? net::IPAddr::V4(0, 0, 0, 0) : net::IPAddr::FromBytes(kZeros);
}

// TURN servers answer Binding requests as well, so both plain schemes count. A URL over TCP or
// with another scheme is skipped, since the exchanges here run on UDP sockets.
bool UsedForSrflx(const stun::URI& url) {
  return url.transport == stun::Transport::kUDP &&
         (url.scheme == stun::Scheme::kStun || url.scheme == stun::Scheme::kTurn);
}

// Must run before the caller returns: the tasks hold references to the caller's locals and
// parameters, and destroying a std::thread that is still joinable terminates the process.
void JoinAll(std::vector<std::thread>& tasks) {
  for (auto& t : tasks) t.join();
}

}  // namespace

// An IPv6 literal needs brackets to keep its colons apart from the port: host 2001:db8::1 with
// port 3478 gives "[2001:db8::1]:3478", while stun.example.org gives "stun.example.org:3478". The
// host is expected without brackets.
std::string serverAddressText(const stun::URI& url) {
  if (url.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", url.host, url.port);
  return fmt::format("{}:{}", url.host, url.port);
}

// Compares text forms, so a zone that shows in the text has to match too. The first match wins; an
// invalid IP, or one not in the list, such as a wildcard address the list does not hold, gives an
// empty name.
std::string findIfaceForIP(const std::vector<ifaceAddr>& addrs, const net::IPAddr& ip) {
  if (!ip.valid()) return "";
  const std::string text = ip.String();
  for (const ifaceAddr& a : addrs) {
    if (a.addr.String() == text) return a.iface;
  }
  return "";
}

// Keeps the types whose transport matches the URL's, in the order given. An empty list stands for
// all four: a UDP URL then yields udp4 and udp6, and with {tcp4, udp6} it yields only udp6. The
// result is empty when nothing matches.
std::vector<NetworkType> turnNetworkTypesForURL(const stun::URI& url, const std::vector<NetworkType>& types) {
  static const std::vector<NetworkType> kAll = {NetworkType::kUDP4, NetworkType::kUDP6, NetworkType::kTCP4,
                                                NetworkType::kTCP6};
  std::vector<NetworkType> out;
  for (NetworkType t : types.empty() ? kAll : types) {
    if ((url.transport == stun::Transport::kUDP && IsUDP(t)) || (url.transport == stun::Transport::kTCP && IsTCP(t))) {
      out.push_back(t);
    }
  }
  return out;
}

// Runs up to two sources side by side and blocks until both end. A replace mapping for this
// candidate type rules out the STUN exchanges; a valid mapping that does not replace adds its
// candidates next to the ones STUN finds. Without a mapper only the exchanges run, through the mux
// if there is one.
void Agent::gatherServerReflexiveCandidates(const Context& ctx, const std::vector<stun::URI>& servers) {
  std::vector<std::thread> tasks;
  const auto& mapper = addressRewriteMapper;
  if (!(mapper && mapper->hasReplaceMapping(CandidateType::kServerReflexive))) {
    tasks.emplace_back([&] {
      if (udpMuxSrflx) {
        gatherCandidatesSrflxUDPMux(ctx, servers, phaseNetworkTypes(ctx, networkTypes));
      } else {
        gatherCandidatesSrflx(ctx, servers, phaseNetworkTypes(ctx, networkTypes));
      }
    });
  }
  if (mapper && mapper->hasValidMapping(CandidateType::kServerReflexive)) {
    tasks.emplace_back([&] { gatherCandidatesSrflxMapped(ctx, phaseNetworkTypes(ctx, networkTypes)); });
  }
  JoinAll(tasks);
}

// Without filters there is one exchange per UDP family and URL: two families and three URLs make
// six threads. With a filter there is one per allowed local address of the family and URL, so two
// IPv4 addresses, one IPv6 address and three URLs make nine. Blocks until the last one ends.
void Agent::gatherCandidatesSrflx(const Context& ctx, const std::vector<stun::URI>& servers,
                                  const std::vector<NetworkType>& types) {
  // A wildcard socket may send through any interface the routing picks, including one the filters
  // exclude. With a filter set, each socket is therefore bound to an address that passed it.
  const bool filtered = interfaceFilter || ipFilter;
  std::vector<ifaceAddr> addrs;
  if (filtered) {
    auto listed = localInterfaces(*networkForPhase(ctx), interfaceFilter, ipFilter, types, includeLoopback);
    // Without the list there is no telling which addresses are allowed, so the whole step ends
    // here instead of falling back to a wildcard bind.
    if (!listed) {
      recordPhaseError(ctx, listed.error());
      log->Warnf("Failed to iterate local interfaces, srflx candidates will not be gathered {}",
                 listed.error().text());
      return;
    }
    addrs = std::move(*listed);
  }
  std::vector<std::thread> tasks;
  for (NetworkType type : types) {
    if (!IsUDP(type)) continue;
    for (const stun::URI& url : servers) {
      if (!UsedForSrflx(url)) continue;
      if (!filtered) {
        // The task refers to the URL inside the caller's vector and to the caller's context; both
        // outlive it because of the join at the end. The loop variable type is copied, as it
        // changes with the next round.
        tasks.emplace_back([this, &ctx, type, &url] {
          gatherSrflxExchange(ctx, UDPName(type), url, net::Addr::UDP(Unspecified(type), 0));
        });
        continue;
      }
      for (const ifaceAddr& a : addrs) {
        // A socket of one family cannot bind an address of the other.
        if (a.addr.Is4() != (type == NetworkType::kUDP4)) continue;
        // Refers to an element of addrs, which must not change once the first task has started.
        tasks.emplace_back(
            [this, &ctx, type, &url, &a] { gatherSrflxExchange(ctx, UDPName(type), url, net::Addr::UDP(a.addr, 0)); });
      }
    }
  }
  JoinAll(tasks);
}

// Runs one exchange from name resolution to a registered candidate, on a thread of its own. The
// server address is resolved and checked before a socket is opened, so those early returns have
// nothing to close. Each later failure has to close the socket before returning. Failure gives no
// result to the caller; it shows in the log, and a failed resolution is also recorded for the
// phase.
void Agent::gatherSrflxExchange(const Context& ctx, std::string_view network, const stun::URI& url,
                                const net::Addr& local) {
  const std::string server = serverAddressText(url);
  auto resolved = networkForPhase(ctx)->ResolveUDPAddr(network, server);
  if (!resolved) {
    recordPhaseError(ctx, resolved.error());
    log->Debugf("Failed to resolve STUN host: {} {}: {}", network, server, resolved.error().text());
    return;
  }
  if (shouldFilterLocationTracked(resolved->ip.bytes())) {
    log->Warnf("STUN host {} is somehow filtered for location tracking reasons", server);
    return;
  }
  auto conn = listenUDPInPortRange(*networkForPhase(ctx), *log, portMax, portMin, network, local);
  if (!conn) {
    closeConnAndLog(std::shared_ptr<net::UDPConn>(), *log,
                    fmt::format("failed to listen for {}: {}", resolved->String(), conn.error().text()));
    return;
  }
  std::shared_ptr<net::UDPConn> socket = *conn;
  // Declared outside the block so that the result outlives the watcher, whose life ends with the
  // block, before the socket is handed to a candidate. The watcher's callback holds its own
  // reference to the socket.
  Result<net::Addr> mapped = net::Addr{};
  {
    // The exchange is bounded by its timeout; closing the agent ends it at
    // once by closing its socket.
    AfterDoneHandle watcher = closingCtx.AfterDone([socket] { (void)socket->Close(); });
    // The request has to leave from the very socket the candidate will use: a NAT ties its mapping
    // to the local address and port, so an address learned on another socket would not lead here.
    mapped = stun::GetXORMappedAddr(*socket, *resolved, stunGatherTimeout);
  }
  if (!mapped) {
    closeConnAndLog(socket, *log,
                    fmt::format("failed to get server reflexive address {} {}: {}", network, url.String(),
                                mapped.error().text()));
    return;
  }
  const net::Addr bound = socket->LocalAddr();
  CandidateServerReflexiveConfig config;
  config.Network = std::string(network);
  config.Address = mapped->ip.String();
  config.Port = mapped->port;
  config.Component = 1;
  config.RelatedAddress = bound.ip.String();
  config.RelatedPort = bound.port;
  auto c = NewCandidateServerReflexive(config);
  if (!c) {
    closeConnAndLog(socket, *log,
                    fmt::format("failed to create server reflexive candidate: {} {} {}: {}", network,
                                mapped->ip.String(), mapped->port, c.error().text()));
    return;
  }
  (*c)->nativeService = url.String();
  // On success this method leaves the socket open for the candidate. On failure both are still its
  // to release, the candidate first and then the socket.
  if (Error err = addCandidate(ctx, *c, socket)) {
    if (Error e = (*c)->close()) log->Warnf("Failed to close candidate: {}", e.text());
    log->Warnf("Failed to append to localCandidates and run onCandidateHdlr: {}", err.text());
    (void)socket->Close();
  }
}

// Same exchange as gatherSrflxExchange, but over the mux's shared sockets, so no port range and no
// bind are involved. One task runs for each combination of UDP family, usable URL and UDP listen
// address: two families, one URL and two listen addresses make four.
void Agent::gatherCandidatesSrflxUDPMux(const Context& ctx, const std::vector<stun::URI>& servers,
                                        const std::vector<NetworkType>& types) {
  std::vector<std::thread> tasks;
  // Read once and copied into each task, so that all connections of this run are requested under
  // the same fragment.
  const std::string ufrag = localUfrag;
  for (NetworkType type : types) {
    if (!IsUDP(type)) continue;
    for (const stun::URI& url : servers) {
      if (!UsedForSrflx(url)) continue;
      for (const net::Addr& listen : udpMuxSrflx->GetListenAddresses()) {
        if (listen.protocol != net::Protocol::kUDP) {
          log->Warn("Failed to cast udpMuxSrflx listen address to UDPAddr");
          continue;
        }
        // The listen address is copied because the vector it comes from is a temporary that ends
        // with the inner loop, while the task may run until the join.
        tasks.emplace_back([this, &ctx, type, &url, listen, ufrag] {
          const std::string_view network = UDPName(type);
          const std::string server = serverAddressText(url);
          auto resolved = net->ResolveUDPAddr(network, server);
          if (!resolved) {
            log->Debugf("Failed to resolve STUN host: {} {}: {}", network, server, resolved.error().text());
            return;
          }
          if (shouldFilterLocationTracked(resolved->ip.bytes())) {
            log->Warnf("STUN host {} is somehow filtered for location tracking reasons", server);
            return;
          }
          // The mapped address is asked for before the connection, so a server that does not
          // answer leaves no connection behind to close.
          auto mapped = udpMuxSrflx->GetXORMappedAddr(*resolved, stunGatherTimeout);
          if (!mapped) {
            log->Warnf("Failed get server reflexive address {} {}: {}", network, url.String(), mapped.error().text());
            return;
          }
          auto socket = udpMuxSrflx->GetConnForURL(ufrag, url.String(), listen);
          if (!socket) {
            log->Warnf("Failed to find connection in UDPMuxSrflx {} {}: {}", network, url.String(),
                       socket.error().text());
            return;
          }
          CandidateServerReflexiveConfig config;
          config.Network = std::string(network);
          config.Address = mapped->ip.String();
          config.Port = mapped->port;
          config.Component = 1;
          // The related address is the mux's listen address, since the candidate has no socket of
          // its own to ask.
          config.RelatedAddress = listen.ip.String();
          config.RelatedPort = listen.port;
          auto c = NewCandidateServerReflexive(config);
          if (!c) {
            closeConnAndLog(*socket, *log,
                            fmt::format("failed to create server reflexive candidate: {} {} {}: {}", network,
                                        mapped->ip.String(), mapped->port, c.error().text()));
            return;
          }
          if (Error err = addCandidate(ctx, *c, *socket)) {
            if (Error e = (*c)->close()) log->Warnf("Failed to close candidate: {}", e.text());
            closeConnAndLog(*socket, *log,
                            fmt::format("Failed to append srflx mux candidate to localCandidates: {}", err.text()));
          }
        });
      }
    }
  }
  JoinAll(tasks);
}

// Makes candidates from rewrite rules without contacting a server. Each UDP family gets its own
// task, and each external address its own socket and candidate.
void Agent::gatherCandidatesSrflxMapped(const Context& ctx, const std::vector<NetworkType>& types) {
  auto listed = localInterfaces(*networkForPhase(ctx), interfaceFilter, ipFilter, types, includeLoopback);
  // A failed listing is tolerated, unlike in gatherCandidatesSrflx: the list serves only to find
  // the interface name for the rule lookup, and an empty list gives an empty name.
  const std::vector<ifaceAddr> addrs = listed ? std::move(*listed) : std::vector<ifaceAddr>();
  std::vector<std::thread> tasks;
  for (NetworkType type : types) {
    if (!IsUDP(type)) continue;
    tasks.emplace_back([this, &ctx, &addrs, type] {
      const std::string_view network = UDPName(type);
      auto first = listenUDPInPortRange(*networkForPhase(ctx), *log, portMax, portMin, network, net::Addr::UDP(Unspecified(type), 0));
      if (!first) {
        log->Warnf("Failed to listen {}: {}", network, first.error().text());
        return;
      }
      const net::Addr local = (*first)->LocalAddr();
      if (local.protocol != net::Protocol::kUDP) {
        closeConnAndLog(*first, *log, "Address rewrite mapping is enabled but LocalAddr is not a UDPAddr");
        return;
      }
      // The lookup needs a bound socket's local address, which is why the first socket is opened
      // before it is known whether any rule applies.
      auto externals = resolveSrflxAddresses(local.ip, findIfaceForIP(addrs, local.ip));
      if (!externals) {
        closeConnAndLog(*first, *log,
                        fmt::format("Address rewrite mapping did not provide usable external IPs for {}",
                                    local.ip.String()));
        return;
      }
      for (size_t i = 0; i < externals->size(); ++i) {
        const net::IPAddr& external = (*externals)[i];
        std::shared_ptr<net::UDPConn> socket = *first;
        if (i > 0) {
          auto more = listenUDPInPortRange(*networkForPhase(ctx), *log, portMax, portMin, network, net::Addr::UDP(local.ip, 0));
          // Ends the task for this family, while candidates added in earlier rounds stay. The
          // failures further down concern one external address and its socket, so they close that
          // socket and go on with the next.
          if (!more) {
            closeConnAndLog(std::shared_ptr<net::UDPConn>(), *log,
                            fmt::format("Failed to listen {} for additional srflx mapping: {}", network,
                                        more.error().text()));
            return;
          }
          socket = *more;
          if (socket->LocalAddr().protocol != net::Protocol::kUDP) {
            closeConnAndLog(socket, *log, "Address rewrite mapping is enabled but LocalAddr is not a UDPAddr");
            return;
          }
        }
        if (shouldFilterLocationTracked(external.bytes())) {
          closeConnAndLog(socket, *log,
                          fmt::format("external IP is somehow filtered for location tracking reasons {}",
                                      external.String()));
          continue;
        }
        // The rules supply addresses, not ports, so the candidate is announced with the socket's
        // own port. It can be reached only if whatever forwards the external address keeps the
        // port number.
        const int port = socket->LocalAddr().port;
        CandidateServerReflexiveConfig config;
        config.Network = std::string(network);
        config.Address = external.String();
        config.Port = port;
        config.Component = 1;
        config.RelatedAddress = local.ip.String();
        config.RelatedPort = port;
        auto c = NewCandidateServerReflexive(config);
        if (!c) {
          closeConnAndLog(socket, *log,
                          fmt::format("failed to create server reflexive candidate: {} {} {}: {}", network,
                                      external.String(), port, c.error().text()));
          continue;
        }
        if (Error err = addCandidate(ctx, *c, socket)) {
          if (Error e = (*c)->close()) log->Warnf("Failed to close candidate: {}", e.text());
          log->Warnf("Failed to append to localCandidates and run onCandidateHdlr: {}", err.text());
          closeConnAndLog(socket, *log, fmt::format("closing srflx conn after addCandidate failure: {}", err.text()));
        }
      }
    });
  }
  JoinAll(tasks);
}

}  // namespace brindlex::ice
