/*
 * Brings address records into one normal form, so that IPv4 and its IPv6-mapped form count as the
 * same address. Parsing checks the record's protocol, then the IP's length, unmaps it and drops a
 * zone that has no meaning; equality compares two such results. The cache key takes a separate
 * path straight from the raw bytes and reaches the same IPv4 match by mapping instead of
 * unmapping.
 */
#include "core/ice/net.h"

namespace brindlex::ice {

net::IPAddr addrWithOptionalZone(const net::IPAddr& ip, std::string_view zone) {
  const bool keeps_zone = !zone.empty() && ip.Is6() && (ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast());
  return net::IPAddr::FromBytes(ip.bytes(), keeps_zone ? std::string(zone) : std::string());
}

Result<net::IPAddr> ipAddrToNetIP(std::span<const uint8_t> ip, std::string_view zone) {
  if (ip.size() != 4 && ip.size() != 16) {
    std::string text;
    // Bytes are joined with dots for the message: three bytes 1, 2, 3 read "1.2.3", and an empty
    // span gives an empty text.
    for (size_t i = 0; i < ip.size(); ++i) text += (i ? "." : "") + std::to_string(ip[i]);
    return Fail(MakeError<ipConvertError>(text));
  }
  // Unmapping comes first so that the zone test sees the final family.
  net::IPAddr parsed = net::IPAddr::FromBytes(ip).Unmap();
  return addrWithOptionalZone(parsed, zone);
}

Result<ParsedAddr> parseAddr(const net::Addr& addr) {
  NetworkType v4_type;
  NetworkType v6_type;
  switch (addr.protocol) {
    case net::Protocol::kIP:
      v4_type = v6_type = NetworkType::kUnspecified;
      break;
    case net::Protocol::kUDP:
      v4_type = NetworkType::kUDP4;
      v6_type = NetworkType::kUDP6;
      break;
    case net::Protocol::kTCP:
      v4_type = NetworkType::kTCP4;
      v6_type = NetworkType::kTCP6;
      break;
    default:
      return Fail(MakeError<addrParseError>("net::Addr(protocol " +
                                            std::to_string(static_cast<int>(addr.protocol)) + ")"));
  }
  auto ip = ipAddrToNetIP(addr.ip.bytes(), addr.ip.zone());
  if (!ip) return Fail(ip.error());
  ParsedAddr out;
  out.ip = *ip;
  if (addr.protocol != net::Protocol::kIP) {
    out.port = addr.port;
    out.network_type = ip->Is4() ? v4_type : v6_type;
  }
  return out;
}

Result<ParsedAddr> parseAddrFromIface(const net::Addr& addr, std::string_view iface) {
  auto parsed = parseAddr(addr);
  if (parsed && addr.protocol == net::Protocol::kIP) parsed->ip = addrWithOptionalZone(parsed->ip, iface);
  return parsed;
}

net::Addr createAddr(NetworkType network_type, const net::IPAddr& ip, uint16_t port) {
  if (IsTCP(network_type)) return net::Addr::TCP(ip, port);
  return net::Addr::UDP(ip, port);
}

bool addrEqual(const net::Addr& a, const net::Addr& b) {
  auto pa = parseAddr(a);
  auto pb = parseAddr(b);
  // Two invalid addresses are therefore unequal, even to each other.
  if (!pa || !pb) return false;
  return pa->network_type == pb->network_type && pa->ip == pb->ip && pa->port == pb->port;
}

AddrPort toAddrPort(const net::Addr& addr) {
  AddrPort key{};
  if (addr.protocol != net::Protocol::kUDP && addr.protocol != net::Protocol::kTCP) return key;
  auto ip = addr.ip.bytes();
  if (ip.size() == 4) {
    key[10] = key[11] = 0xff;
    std::copy(ip.begin(), ip.end(), key.begin() + 12);
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), key.begin());
  }
  // Port 5000 is 0x1388, stored as 19 and 136.
  key[16] = static_cast<uint8_t>(addr.port >> 8);
  key[17] = static_cast<uint8_t>(addr.port & 0xff);
  return key;
}

}  // namespace brindlex::ice
