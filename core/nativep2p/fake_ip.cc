#include "core/nativep2p/fake_ip.h"

#include <algorithm>

namespace brindlex::nativep2p {

bool inFakeIPRange(const net::IPAddr& ip) {
  const net::IPAddr v4 = ip.Unmap();
  if (!v4.Is4()) return false;
  const auto b = v4.bytes();
  // The mask drops the lowest bit, so 18 and 19 both give 18, while 17 gives 16 and 20 stays 20.
  return b[0] == 198 && (b[1] & 0xfe) == 18;
}

bool hostCandidateAllowed(std::span<const uint8_t> ip_bytes) {
  // Bytes of another length form no address, so they pass and FromBytes sees only 4 or 16 of them.
  if (ip_bytes.size() != 4 && ip_bytes.size() != 16) return true;
  return !inFakeIPRange(net::IPAddr::FromBytes(ip_bytes));
}

bool allFakeIPv4(const std::vector<net::IPAddr>& addrs) {
  // all_of is true for an empty list, which must not count as all fake.
  if (addrs.empty()) return false;
  return std::all_of(addrs.begin(), addrs.end(), [](const net::IPAddr& ip) { return inFakeIPRange(ip); });
}

std::optional<net::IPAddr> firstNonFakeIPv4(const std::vector<net::IPAddr>& addrs) {
  for (const net::IPAddr& ip : addrs) {
    const net::IPAddr v4 = ip.Unmap();
    if (v4.Is4() && !inFakeIPRange(v4)) return v4;
  }
  return std::nullopt;
}

std::vector<net::IPAddr> usableDNSIPs(const std::vector<net::IPAddr>& answers) {
  std::vector<net::IPAddr> out;
  for (const net::IPAddr& answer : answers) {
    const net::IPAddr ip = answer.Unmap();
    if (!ip.Is4() || inFakeIPRange(ip) || ip.IsUnspecified() || ip.IsMulticast()) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace brindlex::nativep2p
