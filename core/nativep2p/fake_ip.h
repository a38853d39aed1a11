// The fake-IP range 198.18.0.0/15: addresses a local proxy or VPN makes up
// for names it intercepts. They are never a destination of ours, never a
// DNS server, and never a local socket address.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/net/addr.h"

namespace brindlex::nativep2p {

// An IPv4 address (IPv4-mapped included) inside 198.18.0.0/15.
bool inFakeIPRange(const net::IPAddr& ip);
// False only for IPv4 bytes (4, or 16 in mapped form) inside the range.
bool hostCandidateAllowed(std::span<const uint8_t> ip_bytes);
// False for an empty list; true when every address is fake IPv4.
bool allFakeIPv4(const std::vector<net::IPAddr>& addrs);
// The first IPv4 address outside the range, unmapped.
std::optional<net::IPAddr> firstNonFakeIPv4(const std::vector<net::IPAddr>& addrs);
// The answers an enhanced path can use: IPv4 only (unmapped), outside the
// range, not 0.0.0.0, not multicast, without duplicates, in order.
std::vector<net::IPAddr> usableDNSIPs(const std::vector<net::IPAddr>& answers);

}  // namespace brindlex::nativep2p
