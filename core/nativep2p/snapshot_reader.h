// Reading the machine's physical network services from the network-services
// store: every usable service in the system's IPv4 service order, or one
// remembered service on a given interface. IPv4 only. Each call runs its own
// store session on the caller's thread, bounded by 2 s.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/interfaces.h"
#include "core/nativep2p/service.h"
#include "core/nativep2p/store_session.h"

namespace brindlex::nativep2p {

// The time one store session may take, from the tool's start to its end.
inline constexpr std::chrono::milliseconds kStoreSessionLimit{2000};

// Whether id may be sent to the store: "^[A-Za-z0-9-]{1,128}$".
bool validServiceID(std::string_view id);

// The usable physical services, in service order, at most one per interface
// name. A service read failure fails the whole read.
Result<std::vector<Service>> readSnapshot(const Context& ctx, const std::string& tool = DefaultStoreTool(),
                                          std::chrono::milliseconds limit = kStoreSessionLimit);

// The named service when id is well-formed and it is a usable physical
// service on iface; none otherwise (a malformed id starts no tool).
Result<std::vector<Service>> readPreferredService(const Context& ctx, std::string_view id, const net::Interface& iface,
                                                  const std::string& tool = DefaultStoreTool(),
                                                  std::chrono::milliseconds limit = kStoreSessionLimit);

// One store read: (context, key) → reply.
using StoreReadFunc = std::function<Result<StoreReply>(const Context& ctx, std::string_view key)>;

// One service and whether it is usable. With iface, the service must run on
// that interface and takes its addresses ("no address assigned" when it has
// none); without, the live interface of its name is used.
Result<std::pair<Service, bool>> readPhysicalService(const Context& ctx, std::string_view id, const StoreReadFunc& read,
                                                     const net::Interface* iface);

// The first of the service's addresses that is an IPv4 global unicast
// address currently on the interface; invalid otherwise.
net::IPAddr currentServiceIP(const std::vector<std::string>& addresses, const std::vector<net::IPNet>& interface_addrs);

// "<router>/<router hardware address in lower case>" from one router and
// one network signature; empty when either is missing or ambiguous.
std::string egressSignature(const std::vector<std::string>& routers, const std::vector<std::string>& signatures);

}  // namespace brindlex::nativep2p
