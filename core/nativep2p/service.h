// The machine's physical network services as the network object sees them,
// and the withdrawals noted against one snapshot of them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/interfaces.h"

namespace brindlex::nativep2p {

// One physical network service. The empty service (index 0) stands for the
// system's default route and resolver.
struct Service {
  std::string id;                // the system's identifier of the service
  std::string name;              // its interface name
  int index = 0;                 // its interface index
  net::IPAddr ip;                // its IPv4 address
  std::vector<net::IPAddr> dns;  // its own DNS servers, possibly none
  // First-hop router as "<IPv4>/<hardware address>"; empty when unknown.
  std::string egress;

  friend bool operator==(const Service&, const Service&) = default;
};

// A remembered successful path, as far as preparing a network uses it.
struct SuccessfulPath {
  std::string scope;           // the preference scope key
  std::string interface_name;
  std::string network_service;
  std::string ice_service;     // the ICE service reference of its server
  std::string transport;
  std::string source;
  int family = 0;

  friend bool operator==(const SuccessfulPath&, const SuccessfulPath&) = default;
};

// Reads the services of the system's service order (the snapshot reader).
using SnapshotFunc = std::function<Result<std::vector<Service>>(const Context& ctx)>;

// The withdrawals of one snapshot generation. Thread-safe; its lock is always
// taken innermost and never held while calling out.
class SnapshotSources {
 public:
  void withdraw(const std::string& interface_name, int family);
  bool excludes(const std::string& interface_name, int family) const;
  // A failed path; ignored when the interface or the reference is empty.
  void withdrawPath(const std::string& scope, const std::string& interface_name, const std::string& service_ref);
  // Ignored when empty.
  void withdrawService(const std::string& service_id);
  // False for a service without an interface name; else whether its
  // interface is withdrawn for IPv4, its identifier is withdrawn, or the
  // (scope, interface, reference) path failed.
  bool excludesService(const std::string& scope, const Service& service, const std::string& service_ref) const;
  // The list without the addresses of withdrawn families; an interface left
  // without addresses is dropped. Order kept.
  std::vector<net::Interface> interfaces(const std::vector<net::Interface>& list) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::pair<std::string, int>> families_;                      // guarded by mu_
  std::set<std::tuple<std::string, std::string, std::string>> paths_;  // guarded by mu_
  std::set<std::string> services_;                                      // guarded by mu_
};

// The primary services, then those of extra on interface names not yet
// listed, at most 4 in all (a longer primary list is returned unchanged).
std::vector<Service> standbyServices(std::vector<Service> primary, const std::vector<Service>& extra);

// One picture of the machine's network: its interfaces and the usable
// physical services read from the store. Never changed once published,
// except through the withdrawals of its shared sources.
struct NetworkSnapshot {
  uint64_t generation = 0;
  std::vector<net::Interface> interfaces;
  std::vector<Service> services;
  Error serviceErr;             // the service read's failure; the snapshot is still used
  bool targeted = false;        // read for a remembered path: one interface, at most one service
  bool incompleteIPv4 = false;  // no interface had a usable IPv4 address
  uint64_t discoveryID = 0;     // the shared-work number of the discovery that made it
  std::shared_ptr<SnapshotSources> sources;  // may be null: withdraws nothing

  // The services the sources do not exclude, in order.
  std::vector<Service> usableServices() const;
};

}  // namespace brindlex::nativep2p
