// The gathering driver and host candidates.
#include "core/ice/gather.h"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "core/ice/agent.h"
#include "core/ice/net.h"
#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

// True when either type is listed. Callers pass the UDP and TCP types of one family, or the two
// UDP types, so one match is enough. An empty list gives false, and callers for which empty means
// both families test for that first.
bool Wants(const std::vector<NetworkType>& types, NetworkType a, NetworkType b) {
  return std::find(types.begin(), types.end(), a) != types.end() ||
         std::find(types.begin(), types.end(), b) != types.end();
}

uint16_t RandomPort(uint16_t lo, uint16_t hi) {
  // Gathering tasks on several threads share this one generator, so the lock covers each draw.
  // Both ends of the range are included, and lo must not exceed hi.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(lo, hi)(rng));
}

}  // namespace

Result<std::vector<ifaceAddr>> localInterfaces(net::Net& network,
                                               const std::function<bool(const std::string&)>& interface_filter,
                                               const std::function<bool(const net::IPAddr&)>& ip_filter,
                                               const std::vector<NetworkType>& network_types, bool include_loopback) {
  auto ifaces = network.Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  const bool want4 = network_types.empty() || Wants(network_types, NetworkType::kUDP4, NetworkType::kTCP4);
  const bool want6 = network_types.empty() || Wants(network_types, NetworkType::kUDP6, NetworkType::kTCP6);
  std::vector<ifaceAddr> out;
  for (const net::Interface& iface : *ifaces) {
    if (!iface.Has(net::kFlagUp)) continue;
    if (iface.Has(net::kFlagLoopback) && !include_loopback) continue;
    if (interface_filter && !interface_filter(iface.name)) continue;
    for (const net::IPNet& a : iface.addrs) {
      auto parsed = parseAddrFromIface(net::Addr{net::Protocol::kIP, a.ip, 0}, iface.name);
      // An address that cannot be parsed is skipped on its own and does not fail the whole
      // listing.
      if (!parsed) continue;
      const net::IPAddr& ip = parsed->ip;
      if (ip.IsLoopback() && !include_loopback) continue;
      if (ip.Is6()) {
        // The first test drops addresses whose leading twelve bytes are zero, which includes ::1
        // even when loopback is wanted. The second looks at the top two bits of the second byte:
        // fec0:: has 0xc0 there and is dropped, while fe80:: has 0x80 and stays.
        auto b = ip.bytes();
        if (!want6 || std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; }) ||
            (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)) {
          continue;
        }
      } else if (!want4) {
        continue;
      }
      if (ip_filter && !ip_filter(ip)) continue;
      out.push_back({ip, iface.name});
    }
  }
  return out;
}

Result<std::shared_ptr<net::UDPConn>> listenUDPInPortRange(net::Net& network, net::LeveledLogger& log,
                                                           uint16_t port_max, uint16_t port_min,
                                                           std::string_view network_name, const net::Addr& local) {
  // A port fixed in local wins over the range, and without a range the network picks the port.
  // Both cases make a single attempt.
  if (local.port != 0 || (port_min == 0 && port_max == 0)) return network.ListenUDP(network_name, local);
  // A single zero bound is left open: a minimum of 5000 with a maximum of 0 searches 5000 to
  // 65535. A minimum of 0 with a maximum of 500 gives lo 1024 above hi 500, so no socket is tried
  // and the call fails.
  const uint16_t hi = port_max == 0 ? 65535 : port_max;
  const uint16_t lo = port_min == 0 ? 1024 : port_min;
  if (hi >= lo) {
    const uint16_t start = RandomPort(lo, hi);
    uint16_t port = start;
    do {
      auto conn = network.ListenUDP(network_name, net::Addr::UDP(local.ip, port));
      if (conn) return conn;
      log.Debugf("Failed to listen {}: {}", local.String(), conn.error().text());
      // The address itself cannot be bound, so another port would fail the same way. The caller
      // gets this error and not the general one below.
      if (net::IsErrno(conn.error(), EADDRNOTAVAIL)) return conn;
      // Wrapping at hi before adding avoids an overflow at 65535. For 5000 to 5002 and a start of
      // 5001 the order is 5001, 5002, 5000, and coming back to 5001 ends the loop.
      port = port == hi ? lo : static_cast<uint16_t>(port + 1);
    } while (port != start);
  }
  // Reached for an inverted range and also when each port in the range failed; the separate causes
  // are then found only in the debug log.
  return Fail(NewError("invalid port"));
}

bool shouldFilterLocationTrackedIP(const net::IPAddr& ip) {
  // One representation for IPv4 at every call site: 4 bytes, never tracked.
  const net::IPAddr addr = ip.Unmap();
  if (!addr.Is6()) return false;
  return addr.IsLinkLocalUnicast() || addr.IsLinkLocalMulticast();
}

bool shouldFilterLocationTracked(std::span<const uint8_t> ip) {
  // Other lengths are not IP addresses and give false before FromBytes is asked to read them.
  if (ip.size() != 4 && ip.size() != 16) return false;
  return shouldFilterLocationTrackedIP(net::IPAddr::FromBytes(ip));
}

Result<std::vector<net::Interface>> usableInterfaces(net::Net& network,
                                                    const std::function<bool(const std::string&)>& interface_filter,
                                                    const std::vector<NetworkType>& network_types,
                                                    bool include_loopback) {
  auto addrs = localInterfaces(network, interface_filter, nullptr, network_types, include_loopback);
  if (!addrs) return Fail(addrs.error());
  // The address listing keeps only interface names, so the full records are read again and matched
  // by name. An interface has to appear in both readings to be returned.
  auto ifaces = network.Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<net::Interface> out;
  for (const net::Interface& iface : *ifaces) {
    if (std::any_of(addrs->begin(), addrs->end(), [&](const ifaceAddr& a) { return a.iface == iface.name; })) {
      out.push_back(iface);
    }
  }
  return out;
}

MulticastDNS createMulticastDNS(const std::shared_ptr<net::Net>& network, const std::vector<NetworkType>& network_types,
                                const std::vector<net::Interface>& interfaces, MulticastDNSMode mode,
                                const std::string& name, net::LeveledLogger& log,
                                const std::shared_ptr<net::LoggerFactory>& logger_factory) {
  if (mode == MulticastDNSMode::kDisabled) return {};
  // A mode outside the two handled below opens no socket but is passed back as given, whereas a
  // failed open reports disabled.
  if (mode != MulticastDNSMode::kQueryOnly && mode != MulticastDNSMode::kQueryAndGather) return {nullptr, mode};
  stun::MdnsConfig config;
  config.network = network;
  config.interfaces = interfaces;
  config.ipv4 = network_types.empty() || Wants(network_types, NetworkType::kUDP4, NetworkType::kTCP4);
  config.ipv6 = network_types.empty() || Wants(network_types, NetworkType::kUDP6, NetworkType::kTCP6);
  if (mode == MulticastDNSMode::kQueryAndGather) config.local_name = name;
  config.logger_factory = logger_factory;
  // Taken here because config is moved from on the next statement and must not be read after it.
  const char* family = config.ipv4 ? "IPv4" : "IPv6";
  auto conn = stun::MdnsConn::Open(std::move(config));
  if (!conn) {
    log.Errorf("Failed to enable mDNS over {}: ({})", family, conn.error().text());
    return {};
  }
  return {*conn, mode};
}

Error Agent::GatherCandidates() {
  Error result;
  // The body runs on the agent loop, so the state check and the move to kGathering are one step to
  // other loop tasks. Refusals leave through result, while err reports a failure of the loop
  // itself and takes precedence.
  Error err = loop->Run(Context::Background(), [&] {
    if (gatheringState != GatheringState::kNew) {
      result = NewError("attempting to gather candidates during gathering state");
      return;
    }
    if (!handlers->HasCandidateHandler()) {
      result = NewError("no OnCandidate provided");
      return;
    }
    // The previous run's context is ended before a new one replaces it. The new one descends from
    // closedCtx, so ending that ends this run too.
    gatherCandidateCancel();
    auto [run_ctx, cancel] = Context::WithCancel(closedCtx);
    gatherCandidateCancel = [cancel = cancel] { cancel(Error()); };
    Context ctx = run_ctx;
    if (auto control = getPhaseControl()) ctx = withPhaseControl(ctx, control);
    gatheringState = GatheringState::kGathering;
    // Counted before the thread starts, so a waiter cannot see zero while the run is about to
    // begin. The detached thread uses the agent through this, so the agent must outlive the run.
    gatherCandidateRuns.Add(1);
    std::thread([this, ctx = ctx, ufrag = localUfrag, servers = urls] {
      gatherCandidates(ctx, ufrag, servers);
      gatherCandidateRuns.Done();
    }).detach();
  });
  return err ? err : result;
}

void Agent::gatherCandidatesInternal(const Context& ctx, const std::string& ufrag,
                                     const std::vector<stun::URI>& servers) {
  // Each candidate kind gathers on its own thread. The server list is captured by reference, which
  // holds only because all threads are joined before returning; the call lasts as long as the
  // slowest kind.
  std::vector<std::thread> tasks;
  for (CandidateType type : candidateTypes) {
    switch (type) {
      case CandidateType::kHost:
        tasks.emplace_back([this, ctx, ufrag] { gatherCandidatesLocal(ctx, ufrag, phaseNetworkTypes(ctx, networkTypes)); });
        break;
      case CandidateType::kServerReflexive:
        tasks.emplace_back([this, ctx, &servers] { gatherServerReflexiveCandidates(ctx, servers); });
        break;
      case CandidateType::kRelay:
        tasks.emplace_back([this, ctx, &servers] { gatherCandidatesRelay(ctx, servers); });
        break;
      default:
        break;
    }
  }
  for (auto& t : tasks) t.join();
}

void Agent::gatherCandidates(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers) {
  if (auto control = phaseControlFrom(ctx)) {
    gatherPhaseCandidates(ctx, ufrag, servers, control);
    Error err = loop->Run(Context::Background(), [&] {
      // Checked on the loop so that a cancelled run cannot mark a newer one complete. The null
      // candidate tells the receiver that no more will follow.
      if (ctx.Done() || gatheringState != GatheringState::kGathering) return;
      gatheringState = GatheringState::kComplete;
      candidateNotifier->EnqueueCandidate(nullptr);
    });
    if (err && !ctx.Done()) control->notePreparationError(err, false);
    return;
  }
  gatherCandidatesInternal(ctx, ufrag, servers);
  if (continualGatheringPolicy != ContinualGatheringPolicy::kGatherContinually) {
    Error err = loop->Run(Context::Background(), [&] {
      if (ctx.Done() || gatheringState != GatheringState::kGathering) return;
      gatheringState = GatheringState::kComplete;
      candidateNotifier->EnqueueCandidate(nullptr);
    });
    if (err && !ctx.Done()) log->Warnf("Failed to finish gathering: {}", err.text());
    return;
  }
  auto addrs = localInterfaces(*networkForPhase(ctx), interfaceFilter, ipFilter, networkTypes, includeLoopback);
  if (!addrs) {
    recordPhaseError(ctx, addrs.error());
    log->Warnf("Failed to get initial interfaces for monitoring: {}", addrs.error().text());
  } else {
    // Records what was just gathered from, so the first monitoring pass reacts only to addresses
    // that appeared since.
    for (const ifaceAddr& a : *addrs) lastKnownInterfaces[a.addr.String()] = a.addr;
    log->Infof("Initialized network monitoring with {} IP addresses", addrs->size());
  }
  startNetworkMonitoring(ctx, ufrag, servers);
}

void Agent::startNetworkMonitoring(const Context& ctx, const std::string& ufrag,
                                   const std::vector<stun::URI>& servers) {
  // Bounded by the context: every wait ends when it does.
  while (!ctx.WaitFor(networkMonitorInterval)) {
    // Gathering runs on the monitoring thread itself, so a slow pass delays the next check and
    // never overlaps it. A change gathers again from all current addresses, not only the new one.
    if (detectNetworkChanges()) gatherCandidatesInternal(ctx, ufrag, servers);
  }
}

bool Agent::detectNetworkChanges() {
  auto addrs = localInterfaces(*net, interfaceFilter, ipFilter, networkTypes, includeLoopback);
  if (!addrs) {
    log->Warnf("Failed to get local interfaces during network monitoring: {}", addrs.error().text());
    // The stored addresses stay untouched on failure, so the next working pass compares against
    // the last good listing.
    return false;
  }
  std::map<std::string, net::IPAddr> current;
  bool changed = false;
  for (const ifaceAddr& a : *addrs) {
    const std::string text = a.addr.String();
    if (!lastKnownInterfaces.contains(text)) {
      log->Infof("New IP address detected: {}", text);
      changed = true;
    }
    current[text] = a.addr;
  }
  // A vanished address is forgotten but does not count as a change. Going from A and B to A alone
  // returns false, and B coming back later returns true.
  lastKnownInterfaces = std::move(current);
  return changed;
}

void Agent::gatherCandidatesLocal(const Context& ctx, const std::string& ufrag,
                                  const std::vector<NetworkType>& types) {
  // An empty list means no types here, although localInterfaces would read it as both families, so
  // it has to be caught before that call.
  const bool udp = types.empty() ? false : Wants(types, NetworkType::kUDP4, NetworkType::kUDP6);
  if (!udp) return;  // host candidates over TCP need a TCP mux, which this agent is not given
  auto addrs = localInterfaces(*networkForPhase(ctx), interfaceFilter, ipFilter, types, includeLoopback);
  if (!addrs) {
    recordPhaseError(ctx, addrs.error());
    log->Warnf("Failed to iterate local interfaces, host candidates will not be gathered {}", addrs.error().text());
    return;
  }
  const bool rewrite = shouldRewriteHostCandidates(ctx);
  const bool phased = phaseControlFrom(ctx) != nullptr;
  for (const ifaceAddr& a : *addrs) {
    if (ctx.Done()) return;
    if (phased && !phaseHostAddressAllowed(a.addr)) continue;
    // Without rewriting, an address is announced as itself. Rewriting may put several addresses in
    // its place, and when it gives no result the interface address is skipped.
    std::vector<net::IPAddr> announced = {a.addr};
    if (rewrite) {
      auto mapped = applyHostAddressRewrite(a.addr, announced, a.iface);
      if (!mapped) continue;
      announced = std::move(*mapped);
    }
    // Each announced address gets a socket of its own on the interface's address.
    for (const net::IPAddr& ip : announced) gatherHostCandidate(ctx, ufrag, a.addr, ip);
  }
}

void Agent::gatherHostCandidate(const Context& ctx, const std::string& ufrag, const net::IPAddr& bind_ip,
                                const net::IPAddr& announced_ip) {
  std::string address = announced_ip.String();
  bool tracked = shouldFilterLocationTrackedIP(announced_ip);
  const bool mdns_gather = mdnsModeForPhase(ctx) == MulticastDNSMode::kQueryAndGather;
  if (mdns_gather) {
    // The name stands in for the address, so no link-local address is exposed and the tracking
    // mark is cleared.
    address = mDNSName;
    tracked = false;
  }
  // The socket binds to the interface's own address, since an announced address produced by
  // rewriting need not exist on this host. Port 0 leaves the choice to the configured range.
  auto conn = listenUDPInPortRange(*networkForPhase(ctx), *log, portMax, portMin, "udp", net::Addr::UDP(bind_ip, 0));
  if (!conn) {
    recordPhaseError(ctx, conn.error());
    log->Warnf("Failed to listen {} {}", "udp", bind_ip.String());
    return;
  }
  const net::Addr local_addr = (*conn)->LocalAddr();
  if (local_addr.protocol != net::Protocol::kUDP) {
    log->Warnf("Failed to get port of UDPAddr from ListenUDPInPortRange: {} {} {}", "udp", bind_ip.String(), ufrag);
    (*conn)->Close();
    return;
  }
  CandidateHostConfig config;
  config.Network = "udp";
  config.Address = address;
  config.Port = local_addr.port;
  config.Component = 1;
  config.IsLocationTracked = tracked;
  auto c = NewCandidateHost(config);
  Error made = c ? Error() : c.error();
  // The candidate was built from a name and not an IP, so the bound address is supplied
  // separately. A failure here takes the same path as a failed construction.
  if (c && mdns_gather) made = (*c)->setIPAddr(bind_ip);
  if (made) {
    recordPhaseError(ctx, made);
    log->Warnf("failed to create host candidate: {} {} {}: {}", "udp", bind_ip.String(), local_addr.port, made.text());
    (*conn)->Close();
    return;
  }
  // Until addCandidate succeeds, this method is responsible for the socket, so each failure path
  // after the listen closes it.
  if (Error err = addCandidate(ctx, *c, *conn)) {
    if (Error e = (*c)->close()) log->Warnf("Failed to close candidate: {}", e.text());
    log->Warnf("Failed to append to localCandidates and run onCandidateHdlr: {}", err.text());
    (*conn)->Close();
  }
}

}  // namespace brindlex::ice
