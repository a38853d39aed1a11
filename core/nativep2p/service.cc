/*
 * Records which network sources were withdrawn, filters a snapshot's interfaces and services by
 * those records, and tops up a service list with standbys. Withdrawals only add entries, under an
 * exclusive lock, while lookups share the lock and can run side by side. Interface filtering
 * consults address families alone; service filtering also checks ids and scoped paths.
 */
#include "core/nativep2p/service.h"

#include <algorithm>
#include <mutex>

namespace brindlex::nativep2p {

void SnapshotSources::withdraw(const std::string& interface_name, int family) {
  std::unique_lock lock(mu_);
  families_.emplace(interface_name, family);
}

bool SnapshotSources::excludes(const std::string& interface_name, int family) const {
  std::shared_lock lock(mu_);
  return families_.contains({interface_name, family});
}

void SnapshotSources::withdrawPath(const std::string& scope, const std::string& interface_name,
                                   const std::string& service_ref) {
  if (interface_name.empty() || service_ref.empty()) return;
  std::unique_lock lock(mu_);
  paths_.emplace(scope, interface_name, service_ref);
}

void SnapshotSources::withdrawService(const std::string& service_id) {
  // A stored blank id would exclude every named service that has no id.
  if (service_id.empty()) return;
  std::unique_lock lock(mu_);
  services_.insert(service_id);
}

bool SnapshotSources::excludesService(const std::string& scope, const Service& service,
                                      const std::string& service_ref) const {
  if (service.name.empty()) return false;
  std::shared_lock lock(mu_);
  // Losing IPv4 on its interface rules a service out; losing only family 6 does not.
  return families_.contains({service.name, 4}) || services_.contains(service.id) ||
         paths_.contains({scope, service.name, service_ref});
}

std::vector<net::Interface> SnapshotSources::interfaces(const std::vector<net::Interface>& list) const {
  std::shared_lock lock(mu_);
  if (families_.empty()) return list;
  std::vector<net::Interface> out;
  for (const net::Interface& iface : list) {
    const bool no4 = families_.contains({iface.name, 4});
    const bool no6 = families_.contains({iface.name, 6});
    if (!no4 && !no6) {
      out.push_back(iface);
      continue;
    }
    net::Interface kept = iface;
    kept.addrs.clear();
    for (const net::IPNet& addr : iface.addrs) {
      if (!(addr.ip.Unmap().Is4() ? no4 : no6)) kept.addrs.push_back(addr);
    }
    if (!kept.addrs.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<Service> standbyServices(std::vector<Service> primary, const std::vector<Service>& extra) {
  constexpr size_t kMaxServices = 4;
  for (const Service& service : extra) {
    // The limit stops additions but never trims: three primaries gain at most one, five stay five.
    if (primary.size() >= kMaxServices) break;
    // Checking the growing list also drops repeated names within extra.
    if (std::none_of(primary.begin(), primary.end(), [&](const Service& s) { return s.name == service.name; })) {
      primary.push_back(service);
    }
  }
  return primary;
}

std::vector<Service> NetworkSnapshot::usableServices() const {
  std::vector<Service> out;
  for (const Service& service : services) {
    // Without sources, every service is usable.
    if (!sources || !sources->excludesService("", service, "")) out.push_back(service);
  }
  return out;
}

}  // namespace brindlex::nativep2p
