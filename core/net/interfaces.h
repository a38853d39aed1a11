// The machine's network interfaces as the network stack sees them: index,
// name, MTU, hardware address, flags and addresses. Read fresh at each call
// (rtnetlink for the links, getifaddrs for the addresses); safe from any
// thread, and per thread's network namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/net/addr.h"

namespace brindlex::net {

enum InterfaceFlag : uint32_t {
  kFlagUp = 1 << 0,
  kFlagBroadcast = 1 << 1,
  kFlagLoopback = 1 << 2,
  kFlagPointToPoint = 1 << 3,
  kFlagMulticast = 1 << 4,
  kFlagRunning = 1 << 5,
};

// An address with its prefix length: "192.0.2.7/24".
struct IPNet {
  IPAddr ip;
  int prefix_bits = 0;
  std::string String() const { return ip.String() + "/" + std::to_string(prefix_bits); }
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

struct Interface {
  int index = 0;
  std::string name;
  int mtu = 0;
  std::vector<uint8_t> hardware_addr;  // empty when the link has none
  uint32_t flags = 0;                  // InterfaceFlag bits
  std::vector<IPNet> addrs;            // IPv6 link-local ones carry the name as zone

  bool Has(InterfaceFlag flag) const { return (flags & flag) != 0; }
  // "02:00:5e:10:00:01"; empty when there is no hardware address.
  std::string HardwareAddrString() const;
  // "up|broadcast|multicast|running", in the order of InterfaceFlag.
  std::string FlagsString() const;
};

// Every interface, by index, with or without addresses.
Result<std::vector<Interface>> ListInterfaces();
// Fails with "no such network interface" (wrapping ENXIO/ENODEV when the
// system said so).
Result<Interface> InterfaceByIndex(int index);
Result<Interface> InterfaceByName(std::string_view name);

// "no such network interface".
const Error& ErrNoSuchInterface();

}  // namespace brindlex::net
