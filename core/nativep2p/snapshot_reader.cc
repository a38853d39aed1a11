/*
 * Reads the physical network services from the system's configuration store and matches them with
 * interface addresses. readSnapshot() follows the service order and keeps the first usable service
 * of each interface name, while readPreferredService() checks one identifier against an interface
 * the caller already has. Both work inside a time-limited store session and share
 * readPhysicalService(), which tells a failed read (an error) from a service that cannot be used
 * (false in the pair). An unusable service is passed over, but a failed read ends the whole run.
 */
#include "core/nativep2p/snapshot_reader.h"

#include <algorithm>
#include <chrono>

#include "core/base/strings.h"

namespace brindlex::nativep2p {

namespace {

constexpr std::string_view kRouterHardwareField = "IPv4.RouterHardwareAddress=";

// The result refers into reply or to a static empty list, so reply must outlive its use.
const std::vector<std::string>& Values(const StoreReply& reply, const std::string& key) {
  static const std::vector<std::string> kNone;
  auto it = reply.find(key);
  return it == reply.end() ? kNone : it->second;
}

// The servers in the state entry win, and the setup entry is read only if there are none. A failed
// state read is returned as an error and does not fall back to setup.
Result<std::vector<std::string>> readServiceDNS(const Context& ctx, const std::string& setup, const std::string& state,
                                                const StoreReadFunc& read) {
  auto current = read(ctx, state + "/DNS");
  if (!current) return Fail(current.error());
  if (const auto& servers = Values(*current, "ServerAddresses"); !servers.empty()) return servers;
  auto configured = read(ctx, setup + "/DNS");
  if (!configured) return Fail(configured.error());
  return Values(*configured, "ServerAddresses");
}

// Usable means that one of the stored addresses is assigned to the interface. DNS entries that do
// not fit are dropped without affecting that, and the identifier is left for the caller to fill
// in.
std::pair<Service, bool> physicalService(const net::Interface& iface, const std::vector<std::string>& addresses,
                                         const std::string& egress, const std::vector<std::string>& dns) {
  Service service;
  service.name = iface.name;
  service.index = iface.index;
  service.ip = currentServiceIP(addresses, iface.addrs);
  for (const std::string& text : dns) {
    auto ip = net::IPAddr::Parse(text);
    if (ip && ip->Is4() && !ip->IsUnspecified() && !ip->IsMulticast()) service.dns.push_back(*ip);
  }
  service.egress = egress;
  return {service, service.ip.valid()};
}

std::pair<Service, bool> serviceForInterface(const std::string& name, const std::vector<std::string>& addresses,
                                             const std::vector<std::string>& dns, const std::string& egress) {
  auto live = net::InterfaceByName(name);
  // An interface that is missing, down or a loopback makes the service unusable, not the read a
  // failure.
  if (!live || !live->Has(net::kFlagUp) || live->Has(net::kFlagLoopback)) return {Service{}, false};
  return physicalService(*live, addresses, egress, dns);
}

// A store session bounded by limit, closed on every way out.
template <typename Fn>
auto WithStoreSession(const Context& parent, const std::string& tool, std::chrono::milliseconds limit, Fn fn)
    -> Result<std::vector<Service>> {
  auto [ctx, cancel] = Context::WithTimeout(parent, limit);
  // Cancels the context on every return, the failed start included. Declared before the session,
  // it is destroyed after it.
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(Error()); }
  } release{cancel};
  auto session = StoreSession::Start(ctx, tool);
  if (!session) return Fail(session.error());
  // Holds a plain pointer to the session, so fn must not keep the reader beyond its own call.
  StoreReadFunc read = [s = session->get()](const Context& c, std::string_view key) { return s->read(c, key); };
  Result<std::vector<Service>> services = fn(ctx, read);
  // Closed before the result is looked at, so that a close error is reported too. Services that
  // were read are given up if closing fails.
  Error close_err = (*session)->close();
  if (!services) return Fail(Join({services.error(), close_err}));
  if (close_err) return Fail(close_err);
  return services;
}

}  // namespace

// The identifier becomes part of a store key, so a slash, which would change the key's path, is
// refused along with everything else but letters, digits and hyphens.
bool validServiceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The order of the stored addresses decides, not that of the interface: with A and B stored and
// only B assigned, the result is B. Without a match the result is an invalid address.
net::IPAddr currentServiceIP(const std::vector<std::string>& addresses,
                             const std::vector<net::IPNet>& interface_addrs) {
  for (const std::string& text : addresses) {
    auto ip = net::IPAddr::Parse(text);
    if (!ip || !ip->Is4() || !ip->IsGlobalUnicast()) continue;
    for (const net::IPNet& assigned : interface_addrs) {
      if (assigned.ip.Unmap() == *ip) return *ip;
    }
  }
  return {};
}

// More than one router or signature leaves open which belongs to which, so the result is then
// empty, meaning unknown. Example: router R with "a=1;IPv4.RouterHardwareAddress=AA:BB" skips the
// first part and gives "R/aa:bb".
std::string egressSignature(const std::vector<std::string>& routers, const std::vector<std::string>& signatures) {
  if (routers.size() != 1 || signatures.size() != 1) return "";
  auto router = net::IPAddr::Parse(routers[0]);
  if (!router) return "";
  std::string_view rest = signatures[0];
  while (true) {
    const size_t end = rest.find(';');
    const std::string_view part = rest.substr(0, end);
    if (part.starts_with(kRouterHardwareField) && part.size() > kRouterHardwareField.size()) {
      // Signatures are compared as text, so the hardware address is lower-cased to make equal ones
      // match.
      return router->String() + "/" + AsciiLower(part.substr(kRouterHardwareField.size()));
    }
    if (end == std::string_view::npos) return "";
    rest.remove_prefix(end + 1);
  }
}

// The identifier must have passed validServiceID(). With a null iface the interface is looked up
// live; otherwise the service must be on exactly that interface.
Result<std::pair<Service, bool>> readPhysicalService(const Context& ctx, std::string_view id, const StoreReadFunc& read,
                                                     const net::Interface* iface) {
  const std::string setup = "Setup:/Network/Service/" + std::string(id);
  const std::string state = "State:/Network/Service/" + std::string(id);
  const std::pair<Service, bool> unusable{Service{}, false};
  auto kind = read(ctx, setup + "/Interface");
  if (!kind) return Fail(kind.error());
  const auto& types = Values(*kind, "Type");
  // Checked first, so services of other types cost a single read.
  if (std::none_of(types.begin(), types.end(), [](const std::string& t) { return t == "Ethernet" || t == "IEEE80211"; })) {
    return unusable;
  }
  auto ipv4 = read(ctx, state + "/IPv4");
  if (!ipv4) return Fail(ipv4.error());
  const auto& names = Values(*ipv4, "InterfaceName");
  if (names.empty()) return unusable;
  const std::string name = unescapeStoreText(names.front());
  if (iface != nullptr && (iface->name != name || iface->Has(net::kFlagLoopback))) return unusable;
  auto dns = readServiceDNS(ctx, setup, state, read);
  if (!dns) return Fail(dns.error());
  const std::string egress = egressSignature(Values(*ipv4, "Router"), Values(*ipv4, "NetworkSignature"));
  const auto& addresses = Values(*ipv4, "Addresses");
  if (iface == nullptr) return serviceForInterface(name, addresses, *dns, egress);
  // An error and not just unusable: the service is on the wanted interface, which has no addresses
  // to match yet.
  if (iface->addrs.empty()) return Fail(NewError("no address assigned"));
  return physicalService(*iface, addresses, egress, *dns);
}

Result<std::vector<Service>> readSnapshot(const Context& ctx, const std::string& tool,
                                          std::chrono::milliseconds limit) {
  return WithStoreSession(ctx, tool, limit, [](const Context& c, const StoreReadFunc& read) -> Result<std::vector<Service>> {
    auto global = read(c, "Setup:/Network/Global/IPv4");
    if (!global) return Fail(global.error());
    std::vector<Service> services;
    for (const std::string& id : Values(*global, "ServiceOrder")) {
      if (!validServiceID(id)) continue;
      auto service = readPhysicalService(c, id, read, nullptr);
      // One failed read discards the services collected so far, so a partial list is never
      // returned as complete.
      if (!service) return Fail(service.error());
      auto& [found, usable] = *service;
      if (!usable) continue;
      // The earlier service in the order keeps the interface name, and later ones on it are
      // dropped.
      if (std::any_of(services.begin(), services.end(), [&](const Service& s) { return s.name == found.name; })) {
        continue;
      }
      found.id = id;
      services.push_back(found);
    }
    return services;
  });
}

Result<std::vector<Service>> readPreferredService(const Context& ctx, std::string_view id, const net::Interface& iface,
                                                  const std::string& tool, std::chrono::milliseconds limit) {
  // An invalid identifier gives an empty list without opening a session, the same answer as for an
  // unusable service.
  if (!validServiceID(id)) return std::vector<Service>{};
  return WithStoreSession(ctx, tool, limit, [&](const Context& c, const StoreReadFunc& read) -> Result<std::vector<Service>> {
    auto service = readPhysicalService(c, id, read, &iface);
    if (!service) return Fail(service.error());
    auto& [found, usable] = *service;
    if (!usable) return std::vector<Service>{};
    found.id = std::string(id);
    return std::vector<Service>{found};
  });
}

}  // namespace brindlex::nativep2p
