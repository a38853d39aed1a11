// What gathering shares: the usable local addresses, UDP sockets in a port
// range and the location-tracking test.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ice/agent_config.h"
#include "core/ice/networktype.h"
#include "core/net/logger.h"
#include "core/net/net.h"
#include "core/stun/mdns_conn.h"

namespace brindlex::ice {

struct ifaceAddr {
  net::IPAddr addr;
  std::string iface;
};

// Addresses of the interfaces that are up (loopback only when included),
// pass the filters and belong to a family of the network types (both when
// empty); IPv6 ::/96 and fec0::/10 are never used.
Result<std::vector<ifaceAddr>> localInterfaces(net::Net& network,
                                               const std::function<bool(const std::string&)>& interface_filter,
                                               const std::function<bool(const net::IPAddr&)>& ip_filter,
                                               const std::vector<NetworkType>& network_types, bool include_loopback);

// A UDP socket on local's IP within [port_min, port_max] (0 and 0: any port),
// starting at a random port and wrapping; EADDRNOTAVAIL ends the search.
Result<std::shared_ptr<net::UDPConn>> listenUDPInPortRange(net::Net& network, net::LeveledLogger& log,
                                                           uint16_t port_max, uint16_t port_min,
                                                           std::string_view network_name, const net::Addr& local);

// Link-local IPv6 (unicast or multicast) is withheld from the application.
bool shouldFilterLocationTrackedIP(const net::IPAddr& ip);
// The same on raw bytes. An IPv4 address is judged as IPv4 whether given as
// 4 bytes or in its mapped 16-byte form: 169.254/16 and 224.0.0/24 count.
bool shouldFilterLocationTracked(std::span<const uint8_t> ip);

// The interfaces that are up (loopback only when included) and pass the
// interface filter, with at least one address of the wanted families.
Result<std::vector<net::Interface>> usableInterfaces(net::Net& network,
                                                    const std::function<bool(const std::string&)>& interface_filter,
                                                    const std::vector<NetworkType>& network_types,
                                                    bool include_loopback);

// The multicast DNS connection of an agent and the mode in effect: none and
// disabled when the mode is disabled or no socket opens (logged, not an
// error); in query-and-gather mode it answers for name.
struct MulticastDNS {
  std::shared_ptr<stun::MdnsConn> conn;
  MulticastDNSMode mode = MulticastDNSMode::kDisabled;
};
MulticastDNS createMulticastDNS(const std::shared_ptr<net::Net>& network, const std::vector<NetworkType>& network_types,
                                const std::vector<net::Interface>& interfaces, MulticastDNSMode mode,
                                const std::string& name, net::LeveledLogger& log,
                                const std::shared_ptr<net::LoggerFactory>& logger_factory);

}  // namespace brindlex::ice
