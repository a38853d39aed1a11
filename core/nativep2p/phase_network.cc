/*
 * Carries a phase, meaning a control and an address family, inside a Context and makes network
 * calls keep to that family. ForICEPhase wraps a Network in a phaseBoundNetwork holding such a
 * context; its UDP, packet, dial and address-resolving calls pass through beginPhaseOperation,
 * which settles the network name and notes the work, and then run on the owning Network with the
 * resulting context. Failures travel back to the caller and, through phaseError, to the control.
 * Host lookups end in resolvePhaseAddress, where a name without a usable family address becomes an
 * error with its own cause.
 */
#include "core/nativep2p/phase_network.h"

#include <algorithm>
#include <cstdio>

#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/fake_ip.h"
#include "core/nativep2p/network.h"
#include "core/net/errors.h"
#include "core/net/resolver.h"

namespace brindlex::nativep2p {

namespace {

// Only the address matters, as a context key that no other code can collide with; the value is
// never read.
const char kNativePhaseKey = 0;

// A failure that carries the phase family's missing address as its cause.
Error NoPhaseAddress() { return ice::ErrPhaseNoAddress(); }

}  // namespace

// The new phase hides one already in ctx. The control may be null, which leaves a context that
// names a family but reports to nobody.
Context withNativePhase(const Context& ctx, std::shared_ptr<ice::PhaseControl> control, int family) {
  return Context::WithValue(ctx, &kNativePhaseKey,
                            std::make_shared<const nativePhaseContext>(nativePhaseContext{std::move(control), family}));
}

// Returns null when ctx carries no phase, so callers test the result before using it.
std::shared_ptr<const nativePhaseContext> nativePhaseFrom(const Context& ctx) {
  return ctx.ValueAs<nativePhaseContext>(&kNativePhaseKey);
}

// Fits a network name to the family. For family 4, "udp" becomes "udp4", "udp4" stays as it is and
// "udp6" fails with ErrPhaseBadFamily. Names outside the three bare ones pass through unchanged if
// their suffix doesn't conflict.
Result<std::string> phaseNetworkName(int family, std::string_view network) {
  if ((network.ends_with('4') && family != 4) || (network.ends_with('6') && family != 6)) {
    return Fail(ice::ErrPhaseBadFamily());
  }
  std::string name(network);
  if (ice::validPhaseFamily(family) && (network == "udp" || network == "tcp" || network == "ip")) {
    name += std::to_string(family);
  }
  return name;
}

// A context that has already ended stops the operation before anything is noted. Without a phase,
// the context and name pass through untouched, so the same path serves ordinary calls.
Result<PhaseOperation> beginPhaseOperation(const Context& ctx, std::string_view network) {
  if (Error err = ctx.Err()) return Fail(err);
  auto phase = nativePhaseFrom(ctx);
  if (!phase) return PhaseOperation{ctx, std::string(network)};
  auto name = phaseNetworkName(phase->family, network);
  if (!name) return Fail(name.error());
  // Noted only after the name was accepted, so a request for the wrong family doesn't count as
  // work of this one.
  if (phase->control && (phase->family == 4 || phase->family == 6)) phase->control->NoteNetworkWork(phase->family);
  return PhaseOperation{ctx, std::move(*name)};
}

// Reports a failure to the phase's control unless something else accounts for it. A cancelled
// context is tested by its own error, not by err, so whatever failed as a result of the
// cancellation stays unreported. ReleasePreferredGather gets the next say, and when it returns
// true the control isn't told.
void phaseError(const Context& ctx, const Error& err) {
  if (!err) return;
  if (ctx.Done() && Is(ctx.Err(), ErrCancelled())) return;
  if (ice::ReleasePreferredGather(ctx, err)) return;
  if (auto phase = nativePhaseFrom(ctx); phase && phase->control) phase->control->NotePreparationError(err);
}

// Keeps ctx, control included, when it is already of this family. Otherwise the lookup gets a
// phase without a control: asking for family 6 inside a family 4 phase must not charge its errors
// to the family 4 control.
Context familyContext(const Context& ctx, int family) {
  if (auto phase = nativePhaseFrom(ctx); phase && phase->family == family) return ctx;
  return withNativePhase(ctx, nullptr, family);
}

std::string phaseFamilyLabel(const Context& ctx) {
  auto phase = nativePhaseFrom(ctx);
  if (!phase || phase->family == 0) return "any";
  return "ipv" + std::to_string(phase->family);
}

// Builds a key that separates lookups by service, host and phase. Service index 2 and host "h"
// give "2/h" without a phase, and "2/h/0/4" in a family-only context for IPv4. Two live controls
// have different addresses, so their lookups don't share a key.
std::string phaseQueryKey(const Context& ctx, const Service& service, const std::string& host) {
  std::string key = std::to_string(service.index) + "/" + host;
  if (!service.name.empty()) key += "/" + service.name;
  if (auto phase = nativePhaseFrom(ctx)) {
    // The control's address names it while it lives; a control without one
    // (a family-only context) is "0".
    char identity[2 + 2 * sizeof(void*) + 1];
    // On a 64-bit platform the buffer has 2 + 16 + 1 = 19 bytes, for a "0x" prefix, the hex digits
    // and the terminator. snprintf cuts off anything longer instead of writing past the end.
    std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(phase->control.get()));
    key += "/";
    key += phase->control ? identity : "0";
    key += "/" + std::to_string(phase->family);
  }
  return key;
}

bool phaseAddressAllowed(const net::IPAddr& ip) {
  return ip.valid() && !ip.IsUnspecified() && !ip.IsMulticast() && !inFakeIPRange(ip) && !ip.IsLoopback();
}

// The network's hooks.

void Network::SetICEPhaseControl(std::shared_ptr<ice::PhaseControl> control) {
  std::lock_guard lock(mu_);
  icePhase_ = std::move(control);
}

// Hands out a shared copy, so the caller's control stays alive even if it is replaced after the
// lock is released.
std::shared_ptr<ice::PhaseControl> Network::ICEPhaseControl() {
  std::lock_guard lock(mu_);
  return icePhase_;
}

bool Network::ICEPhaseAddressAllowed(const net::IPAddr& ip) { return phaseAddressAllowed(ip); }

// shared_from_this requires the Network to be held by a shared_ptr already. The result owns both
// the Network and, through its context, the control, so neither goes away while the bound network
// is in use.
std::shared_ptr<net::Net> Network::ForICEPhase(const Context& ctx, const std::shared_ptr<ice::PhaseControl>& control,
                                               int family) {
  return std::make_shared<phaseBoundNetwork>(shared_from_this(), withNativePhase(ctx, control, family));
}

// Works out the phase for calls made on the Network itself. The control is read once, so a
// replacement midway can't mix two phases. A control that isn't ready fails the call instead of
// letting it run without a family.
Result<PhaseOperation> Network::phaseOperation(std::string_view network) {
  auto control = ICEPhaseControl();
  if (!control) return PhaseOperation{ctx_, std::string(network)};
  auto [family_ctx, family, ready] = control->PhaseContext();
  if (!ready) return Fail(ice::ErrPhaseNotReady());
  return beginPhaseOperation(withNativePhase(family_ctx, control, family), network);
}

Result<net::Addr> Network::resolvePhaseAddress(const Context& ctx, std::string_view network, std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  auto port = net::ParsePort(port_text);
  if (!port) return Fail(port.error());
  // An empty host or an address literal needs no DNS, so it goes to the base network, with no
  // lookup recorded.
  if (host.empty() || net::IPAddr::Parse(host)) return base_->ResolveUDPAddr(network, address);
  if (settings_.preparation) return resolveSharedAddress(ctx, network, host, *port);

  // Asks for a single family. A name without a suffix counts as IPv4: "udp" looks up "ip4".
  const std::string lookup_network = network.ends_with('6') ? "ip6" : "ip4";
  std::shared_ptr<CaptureOperation> op;
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(ctx, ctx_, "dns_lookup",
                              {{"origin", "system_dns"},
                               {"network", std::string(network)},
                               {"family", networkFamilyLabel(network)},
                               {"reference", privateReference(host)}},
                              {host});
  }
  // The lookup has finished by the time cancel runs, so cancelling merely releases the timeout.
  auto [bounded, cancel] = Context::WithTimeout(operationContext(op, ctx), kPhaseLookupBound);
  auto answers = net::Resolver(settings_.system_resolver).LookupIP(bounded, lookup_network, host);
  cancel(Error());
  // The resolver reports a name without an address of the asked family as
  // not found; inside a phase that is the family having no answer.
  if (!answers) {
    if (auto* dns = As<net::DNSError>(answers.error()); dns && dns->not_found()) answers = std::vector<net::IPAddr>{};
  }
  // The operation is ended before the outcomes branch, so each of them is recorded. A name that
  // wasn't found has become an empty list by now and ends without an error and with a count of 0.
  const Error lookup_err = answers ? Error() : answers.error();
  if (op) op->end(lookup_err, answers ? static_cast<int64_t>(answers->size()) : 0);
  if (!answers) {
    phaseError(ctx, lookup_err);
    return Fail(lookup_err);
  }
  if (answers->empty()) {
    phaseError(ctx, NoPhaseAddress());
    return Fail(NoPhaseAddress());
  }
  // An IPv4 lookup may return the IPv4-mapped IPv6 form, which Unmap turns into a plain IPv4
  // address. Only the first answer is used, though the record lists them all.
  const net::IPAddr first = lookup_network == "ip4" ? answers->front().Unmap() : answers->front();
  phaseResolution(ctx, "ordinary_dns_resolved",
                  {{"origin", "system_dns"},
                   {"interface", "0"},
                   {"port", std::to_string(*port)},
                   {"address", first.String()},
                   {"addresses", addressListText(*answers)}});
  return net::Addr::UDP(net::IPAddr::FromBytes(first.bytes()), *port);
}

Result<net::Addr> Network::resolveSharedAddress(const Context& ctx, std::string_view network, const std::string& host,
                                                uint16_t port) {
  const int family = network.ends_with('4') ? 4 : network.ends_with('6') ? 6 : 0;
  // The lookup runs under the family's context, while the errors below are reported with the
  // original ctx and so still reach its control.
  auto answers = lookupShared(familyContext(ctx, family), Service{}, host, family);
  if (!answers) {
    if (auto* dns = As<net::DNSError>(answers.error()); dns && dns->not_found()) answers = std::vector<net::IPAddr>{};
  }
  if (!answers) {
    phaseError(ctx, answers.error());
    return Fail(answers.error());
  }
  if (answers->empty()) {
    // The text explains the failure to a reader, and the attached cause lets callers recognise the
    // missing address.
    const Error err = WithCause("no address for ICE network: " + NoPhaseAddress().text(), NoPhaseAddress());
    phaseError(ctx, err);
    return Fail(err);
  }
  net::IPAddr chosen = answers->front();
  std::string origin = "system_dns";
  int interface = 0;
  // When the answers are all fake IPv4 addresses, the services are asked in order for a physical
  // one and the first success wins. A failing service is passed over, and if none answers, the
  // fake address stays chosen.
  if (family != 6 && allFakeIPv4(*answers)) {
    for (const Service& service : services_) {
      if (service.index == 0) continue;
      if (auto physical = lookupPhysicalIPv4(ctx, service, host)) {
        chosen = physical->first;
        origin = "interface_dns_bypass";
        interface = service.index;
        break;
      }
    }
  }
  phaseResolution(ctx, "ordinary_dns_resolved",
                  {{"origin", origin},
                   {"interface", std::to_string(interface)},
                   {"port", std::to_string(port)},
                   {"address", chosen.String()},
                   {"addresses", addressListText(*answers)}});
  if (chosen.Unmap().Is4()) return net::Addr::UDP(chosen.Unmap(), port);
  return net::Addr::UDP(chosen, port);
}

// For a standby gathering, adds the prepared snapshot's interfaces to the network's own. If the
// conditions don't hold or no snapshot arrives, the plain list is returned.
Result<std::vector<net::Interface>> Network::phaseInterfaces(const Context& ctx) {
  if (settings_.targeted && settings_.preparation && ice::NativeICEStandby(ctx)) {
    if (auto snapshot = settings_.preparation->waitStandby(ctx)) {
      standbyInterfaces_.store(snapshot);
      std::vector<net::Interface> merged;
      // A failure to list the network's own interfaces counts as an empty list here, so the
      // standby ones are still returned.
      if (auto own = Interfaces()) merged = std::move(*own);
      const std::vector<net::Interface> further =
          snapshot->sources ? snapshot->sources->interfaces(snapshot->interfaces) : snapshot->interfaces;
      for (const net::Interface& iface : further) {
        // Interfaces are matched by index and the first entry wins: own 1 and 2 with further 2 and
        // 3 give 1, 2, 3, keeping the network's own entry for 2.
        const bool known = std::any_of(merged.begin(), merged.end(),
                                       [&](const net::Interface& have) { return have.index == iface.index; });
        if (!known) merged.push_back(iface);
      }
      return merged;
    }
  }
  return Interfaces();
}

// The phase-bound network.

phaseBoundNetwork::phaseBoundNetwork(std::shared_ptr<Network> owner, Context ctx)
    : owner_(std::move(owner)), ctx_(std::move(ctx)) {}

Result<std::vector<net::Interface>> phaseBoundNetwork::Interfaces() { return owner_->phaseInterfaces(ctx_); }

Result<net::Interface> phaseBoundNetwork::InterfaceByIndex(int index) { return owner_->InterfaceByIndex(index); }

Result<net::Interface> phaseBoundNetwork::InterfaceByName(std::string_view name) {
  return owner_->InterfaceByName(name);
}

// The socket is opened with the context and name from the operation, not the caller's name, which
// may lack the family. An opening failure is both reported to the phase and returned; a rejected
// operation is only returned.
Result<std::shared_ptr<net::UDPConn>> phaseBoundNetwork::ListenUDP(std::string_view network,
                                                                   const std::optional<net::Addr>& local) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  auto socket = owner_->listenUDP(op->ctx, op->network, local);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

Result<std::shared_ptr<net::PacketConn>> phaseBoundNetwork::ListenPacket(std::string_view network,
                                                                         std::string_view address) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  auto socket = owner_->listenPacket(op->ctx, op->network, address);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

Result<std::shared_ptr<net::UDPConn>> phaseBoundNetwork::DialUDP(std::string_view network,
                                                                 const std::optional<net::Addr>& local,
                                                                 const net::Addr& remote) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  auto socket = owner_->dialUDP(op->ctx, op->network, local, remote);
  if (!socket) phaseError(op->ctx, socket.error());
  return socket;
}

// Forwards the name as given, without the family check or the phase's context.
Result<std::shared_ptr<net::Listener>> phaseBoundNetwork::ListenTCP(std::string_view network,
                                                                    const std::optional<net::Addr>& local) {
  return owner_->ListenTCP(network, local);
}

Result<std::shared_ptr<net::TCPConn>> phaseBoundNetwork::DialTCP(std::string_view network,
                                                                 const std::optional<net::Addr>& local,
                                                                 const net::Addr& remote) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  auto conn = owner_->dialPlatformTCP(op->ctx, op->network, local, remote);
  if (!conn) phaseError(op->ctx, conn.error());
  return conn;
}

Result<std::shared_ptr<net::Conn>> phaseBoundNetwork::Dial(std::string_view network, std::string_view address) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  auto conn = owner_->dialAddress(op->ctx, op->network, address);
  if (!conn) phaseError(op->ctx, conn.error());
  return conn;
}

Result<net::Addr> phaseBoundNetwork::ResolveUDPAddr(std::string_view network, std::string_view address) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  return owner_->resolveUDPAddress(op->ctx, op->network, address);
}

// Lookup failures are already reported inside resolvePhaseAddress, so reporting them here would
// note them twice.
Result<net::Addr> phaseBoundNetwork::ResolveTCPAddr(std::string_view network, std::string_view address) {
  auto op = beginPhaseOperation(ctx_, network);
  if (!op) return Fail(op.error());
  std::string udp = op->network;
  // The shared resolver works in UDP terms, so "tcp4" is looked up as "udp4" and the result is
  // rebuilt as a TCP address.
  if (auto at = udp.find("tcp"); at != std::string::npos) udp.replace(at, 3, "udp");
  auto resolved = owner_->resolvePhaseAddress(op->ctx, udp, address);
  if (!resolved) return Fail(resolved.error());
  return net::Addr::TCP(resolved->ip, resolved->port);
}

Result<net::IPAddr> phaseBoundNetwork::ResolveIPAddr(std::string_view network, std::string_view host) {
  return owner_->ResolveIPAddr(network, host);
}

// The phase's context isn't handed on here, so the dialer is made by the owner alone.
std::shared_ptr<net::Dialer> phaseBoundNetwork::CreateDialer(net::DialerOptions options) {
  return owner_->CreateDialer(std::move(options));
}

std::shared_ptr<net::ListenConfig> phaseBoundNetwork::CreateListenConfig(net::ListenConfigOptions options) {
  return owner_->CreateListenConfig(std::move(options));
}

}  // namespace brindlex::nativep2p
