// What the network tells its path capture beyond single events: the
// machine's interfaces next to the network's physical services, read-backs
// of socket bindings, and the platform dialer's own lookups and connects.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "core/net/interfaces.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/socket_binding.h"

namespace brindlex::nativep2p {

namespace {

// Interface names a capture may carry: 1 to 32 of [A-Za-z0-9_.-].
bool CapturableName(std::string_view name) {
  // The bounds are inclusive: a name of 32 characters passes, one of 33 fails, and so does an
  // empty one.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    // The ranges are spelled out so that the result does not depend on the locale: "eth0.100"
    // passes, while a space or any non-ASCII byte rejects the whole name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An interface without flags still yields "0", so the origin field of its events is not left
// empty.
std::string FlagsText(const net::Interface& iface) {
  std::string text = iface.FlagsString();
  return text.empty() ? "0" : text;
}

// The port is a filler that gives a bare address the host-and-port form of an endpoint; an invalid
// address becomes an empty string instead.
std::string PortZero(const net::IPAddr& ip) { return ip.valid() ? net::JoinHostPort(ip.String(), "0") : ""; }

}  // namespace

// Does nothing without a capture. The enumeration and the physical services are recorded
// independently, so a failure of one does not suppress the other.
void Network::captureInterfaces(const Error& snapshot_err) {
  PathCapture* path = capture();
  if (path == nullptr) return;
  // A failed snapshot is noted and the inventory still runs.
  if (snapshot_err) path->Record("physical_snapshot_failed", {{"error", snapshot_err.text()}});

  const std::shared_ptr<CaptureOperation> enumeration =
      path->BeginOperation(ctx_, ctx_, "diagnostic_interface_enumeration", {}, {});
  // Each interface's listing is a child of the enumeration.
  const Context listing_ctx = operationContext(enumeration, ctx_);
  // Holds listing errors for the end of the enumeration; the physical services below add none.
  std::vector<Error> errs;
  size_t count = 0;
  auto interfaces = net::ListInterfaces();
  if (!interfaces) {
    // The error goes out twice, as an event of its own and as the result that ends the
    // enumeration, with a count of 0.
    errs.push_back(interfaces.error());
    path->Record("interface_inventory_failed", {{"error", interfaces.error().text()}});
  } else {
    // Counted before the name filter, so the total includes interfaces that the loop skips.
    count = interfaces->size();
    for (const net::Interface& iface : *interfaces) {
      // A rejected name drops the interface's addresses and its interface_seen event together.
      if (!CapturableName(iface.name)) continue;
      const std::string index = std::to_string(iface.index);
      // The addresses come with the interface list: their listing has no
      // failure of its own.
      if (auto listing = path->BeginOperation(listing_ctx, ctx_, "diagnostic_interface_addresses",
                                              {{"interface", index}, {"name", iface.name}}, {})) {
        listing->end(Error(), static_cast<int64_t>(iface.addrs.size()));
      }
      for (const net::IPNet& addr : iface.addrs) {
        path->Record("interface_address",
                     {{"interface", index}, {"name", iface.name}, {"origin", FlagsText(iface)}, {"endpoint", PortZero(addr.ip)}});
      }
      // Recorded outside the address loop, so an interface without addresses still shows up.
      path->Record("interface_seen", {{"interface", index}, {"name", iface.name}, {"origin", FlagsText(iface)}});
    }
  }

  const std::vector<Service> physical = physicalServices();
  // Position matters: the first four services are compared by egress with those before them, and
  // from the fifth on the limit kind applies whatever the egress. Egresses a, b, a give available,
  // available, same_egress.
  for (size_t i = 0; i < physical.size(); ++i) {
    const Service& service = physical[i];
    std::string kind = "physical_source_available";
    if (i >= 4) {
      // An empty egress skips the comparison, so two services without one do not count as sharing
      // it.
      kind = "physical_source_limit";
    } else if (!service.egress.empty()) {
      for (size_t j = 0; j < i; ++j) {
        if (physical[j].egress == service.egress) kind = "physical_source_same_egress";
      }
    }
    std::string dns;
    for (const net::IPAddr& server : service.dns) dns += (dns.empty() ? "" : ",") + server.String();
    path->Record(kind, {{"interface", std::to_string(service.index)}, {"endpoint", PortZero(service.ip)}, {"addresses", dns}});
  }
  const Error joined = Join(errs);
  // The operation can be null, which is why it is tested before it is ended.
  if (enumeration) enumeration->end(joined, static_cast<int64_t>(count));
}

// Compares the interface index read back from the socket with the expected one and records the
// outcome; it neither changes the socket nor reports to the caller.
void Network::captureSocketBinding(net::Conn& socket, int expected, const std::string& peer) {
  PathCapture* path = capture();
  if (path == nullptr) return;
  net::Conn* const self = &socket;
  // A connection that is not a RawConn is reported as unknown with index 0, and no read-back is
  // tried.
  if (dynamic_cast<net::RawConn*>(&socket) == nullptr) {
    path->socketPath("socket_binding_unknown", self, 0, peer);
    return;
  }
  auto observed = observedBinding(socket);
  // A failed read-back also gives index 0, so the test below checks observed as well: otherwise a
  // failure with expected 0 would pass as confirmed.
  const int index = observed ? *observed : 0;
  path->socketPath(observed && index == expected ? "socket_bound_confirmed" : "socket_binding_unconfirmed", self,
                   index, peer);
}

// Builds hooks that turn the dialer's callbacks into timed operations under ctx. Without a capture
// the trace is empty.
net::DialTrace Network::dialObservation(const Context& ctx, std::string_view network) {
  PathCapture* path = capture();
  if (path == nullptr) return {};
  // The hooks may run on several of the dialer's threads; they share this.
  struct State {
    std::mutex mu;
    std::shared_ptr<CaptureOperation> lookup;
    // Open connects per network and address, oldest first.
    std::map<std::string, std::deque<std::shared_ptr<CaptureOperation>>> connects;
  };
  auto state = std::make_shared<State>();
  const std::string name(network);
  // The hooks hold copies of the capture pointer and the contexts and do not use this, so they
  // stay usable if they outlive the network object.
  const std::shared_ptr<PathCapture> keep = settings_.capture;
  const Context owner = ctx_;
  net::DialTrace trace;
  trace.lookup_start = [state, keep, name, ctx, owner](std::string_view host) {
    // The operation is begun before the lock is taken, which keeps the mutex to the handover of
    // the pointer.
    auto op = keep->BeginOperation(ctx, owner, "dns_lookup",
                                   {{"origin", "system_dns"},
                                    {"network", name},
                                    {"family", networkFamilyLabel(name)},
                                    {"reference", privateReference(host)}},
                                   {std::string(host)});
    std::lock_guard lock(state->mu);
    state->lookup = std::move(op);
  };
  trace.lookup_done = [state](std::string_view, const std::vector<net::IPAddr>& addrs, const Error& err,
                              bool coalesced) {
    std::shared_ptr<CaptureOperation> op;
    {
      std::lock_guard lock(state->mu);
      // Moving the pointer out empties the slot, so a second done call finds null and returns, and
      // the operation ends outside the lock.
      op = std::move(state->lookup);
    }
    if (op == nullptr) return;
    // Set before the end, so that the closing event can carry it.
    op->coalesced(coalesced);
    op->end(err, static_cast<int64_t>(addrs.size()));
  };
  trace.connect_start = [state, keep, ctx, owner](std::string_view connect_network, const std::string& address) {
    auto op = keep->BeginOperation(
        ctx, owner, "tcp_connect",
        {{"network", std::string(connect_network)}, {"family", networkFamilyLabel(connect_network)}, {"peer", address}},
        {address});
    std::lock_guard lock(state->mu);
    state->connects[std::string(connect_network) + " " + address].push_back(std::move(op));
  };
  trace.connect_done = [state](std::string_view connect_network, const std::string& address, const Error& err) {
    std::shared_ptr<CaptureOperation> op;
    {
      std::lock_guard lock(state->mu);
      auto it = state->connects.find(std::string(connect_network) + " " + address);
      if (it != state->connects.end() && !it->second.empty()) {
        // Done calls carry no identifier, so the oldest open connect with the same key is taken to
        // be the one that finished.
        op = std::move(it->second.front());
        it->second.pop_front();
        // Drops the drained queue, so the map holds just the keys with open connects.
        if (it->second.empty()) state->connects.erase(it);
      }
    }
    // Null when no matching start was seen or when the start got no operation.
    if (op) op->end(err, 0);
  };
  return trace;
}

}  // namespace brindlex::nativep2p
