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
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string FlagsText(const net::Interface& iface) {
  std::string text = iface.FlagsString();
  return text.empty() ? "0" : text;
}

std::string PortZero(const net::IPAddr& ip) { return ip.valid() ? net::JoinHostPort(ip.String(), "0") : ""; }

std::string FamilyLabel(std::string_view network) {
  if (network == "ip4" || network == "udp4" || network == "tcp4") return "ipv4";
  if (network == "ip6" || network == "udp6" || network == "tcp6") return "ipv6";
  return "any";
}

int64_t SinceNS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Network::captureInterfaces(const Error& snapshot_err) {
  PathCapture* path = capture();
  if (path == nullptr) return;
  if (snapshot_err) path->Record("physical_snapshot_failed", {{"error", snapshot_err.text()}});

  std::vector<Error> errs;
  size_t count = 0;
  auto interfaces = net::ListInterfaces();
  if (!interfaces) {
    errs.push_back(interfaces.error());
    path->Record("interface_inventory_failed", {{"error", interfaces.error().text()}});
  } else {
    count = interfaces->size();
    for (const net::Interface& iface : *interfaces) {
      if (!CapturableName(iface.name)) continue;
      const std::string index = std::to_string(iface.index);
      path->Record("diagnostic_interface_addresses", {{"interface", index},
                                                      {"name", iface.name},
                                                      {"error", ""},
                                                      {"count", std::to_string(iface.addrs.size())}});
      for (const net::IPNet& addr : iface.addrs) {
        path->Record("interface_address",
                     {{"interface", index}, {"name", iface.name}, {"origin", FlagsText(iface)}, {"endpoint", PortZero(addr.ip)}});
      }
      path->Record("interface_seen", {{"interface", index}, {"name", iface.name}, {"origin", FlagsText(iface)}});
    }
  }

  const std::vector<Service> physical = physicalServices();
  for (size_t i = 0; i < physical.size(); ++i) {
    const Service& service = physical[i];
    std::string kind = "physical_source_available";
    if (i >= 4) {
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
  path->Record("diagnostic_interface_enumeration", {{"error", joined.text()}, {"count", std::to_string(count)}});
}

void Network::captureSocketBinding(net::Conn& socket, int expected, const std::string& peer) {
  PathCapture* path = capture();
  if (path == nullptr) return;
  if (dynamic_cast<net::RawConn*>(&socket) == nullptr) {
    path->Record("socket_binding_unknown", {{"interface", "0"}, {"peer", peer}});
    return;
  }
  auto observed = observedBinding(socket);
  if (!observed) {
    path->Record("socket_binding_unconfirmed", {{"interface", "0"}, {"peer", peer}, {"error", observed.error().text()}});
    return;
  }
  path->Record(*observed == expected ? "socket_bound_confirmed" : "socket_binding_unconfirmed",
               {{"interface", std::to_string(*observed)}, {"peer", peer}});
}

net::DialTrace Network::dialObservation(std::string_view network) {
  PathCapture* path = capture();
  if (path == nullptr) return {};
  // The hooks may run on several of the dialer's threads; they share this.
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point lookup_start;
    // Open connects per network and address, oldest first.
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> connects;
  };
  auto state = std::make_shared<State>();
  const std::string name(network);
  const std::shared_ptr<PathCapture> keep = settings_.capture;
  net::DialTrace trace;
  trace.lookup_start = [state](std::string_view) {
    std::lock_guard lock(state->mu);
    state->lookup_start = std::chrono::steady_clock::now();
  };
  trace.lookup_done = [state, keep, name](std::string_view host, const std::vector<net::IPAddr>& addrs,
                                          const Error& err) {
    int64_t duration = 0;
    {
      std::lock_guard lock(state->mu);
      duration = SinceNS(state->lookup_start);
    }
    keep->Record("dns_lookup", {{"origin", "system_dns"},
                                {"network", name},
                                {"family", FamilyLabel(name)},
                                {"reference", privateReference(host)},
                                {"coalesced", "false"},
                                {"duration_ns", std::to_string(duration)},
                                {"error", err.text()},
                                {"count", std::to_string(addrs.size())}});
  };
  trace.connect_start = [state](std::string_view connect_network, const std::string& address) {
    std::lock_guard lock(state->mu);
    state->connects[std::string(connect_network) + " " + address].push_back(std::chrono::steady_clock::now());
  };
  trace.connect_done = [state, keep](std::string_view connect_network, const std::string& address,
                                     const Error& err) {
    int64_t duration = 0;
    {
      std::lock_guard lock(state->mu);
      auto it = state->connects.find(std::string(connect_network) + " " + address);
      if (it != state->connects.end() && !it->second.empty()) {
        duration = SinceNS(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) state->connects.erase(it);
      }
    }
    keep->Record("tcp_connect", {{"network", std::string(connect_network)},
                                 {"family", FamilyLabel(connect_network)},
                                 {"peer", address},
                                 {"duration_ns", std::to_string(duration)},
                                 {"error", err.text()},
                                 {"count", "0"}});
  };
  return trace;
}

}  // namespace brindlex::nativep2p
