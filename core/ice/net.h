// Socket addresses as the agent sees them: (IP, port, network type) parsing
// that ignores how an address record was built, equality, and the 18-byte key
// of the remote-candidate cache.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/ice/networktype.h"
#include "core/net/addr.h"

namespace brindlex::ice {

// Bytes 0-15: the IP in 16-byte form (IPv4 as ::ffff:a.b.c.d); 16-17: the
// port, high byte first. The zone is not part of the key.
using AddrPort = std::array<uint8_t, 18>;

struct ParsedAddr {
  net::IPAddr ip;  // unmapped; zone kept only for link-local IPv6
  uint16_t port = 0;
  NetworkType network_type = NetworkType::kUnspecified;  // 0 for a plain IP record
};

// "do not know how to parse address type <type>": an address record of a kind
// parsing does not know.
class addrParseError : public ErrorNode {
 public:
  explicit addrParseError(std::string type_name) : type_name_(std::move(type_name)) {}
  std::string Text() const override { return "do not know how to parse address type " + type_name_; }

 private:
  std::string type_name_;
};

// IP bytes of a length other than 4 or 16.
class ipConvertError : public ErrorNode {
 public:
  explicit ipConvertError(std::string ip_text) : ip_text_(std::move(ip_text)) {}
  std::string Text() const override { return "failed to convert IP '" + ip_text_ + "' to IP address"; }

 private:
  std::string ip_text_;
};

// UDP gives udp4/udp6, TCP tcp4/tcp6, a plain IP record type 0 and port 0.
Result<ParsedAddr> parseAddr(const net::Addr& addr);
// parseAddr, then for a plain IP record (an interface address) the interface
// name as zone of a link-local IPv6 address.
Result<ParsedAddr> parseAddrFromIface(const net::Addr& addr, std::string_view iface);
// ip with zone only when zone is set and ip is link-local IPv6 (unicast or
// multicast); every other address loses its zone.
net::IPAddr addrWithOptionalZone(const net::IPAddr& ip, std::string_view zone);
// 4 bytes: IPv4; 16 bytes: IPv6, unmapped; anything else: ipConvertError.
Result<net::IPAddr> ipAddrToNetIP(std::span<const uint8_t> ip, std::string_view zone);

// A TCP address for tcp4/tcp6, a UDP address for every other type.
net::Addr createAddr(NetworkType network_type, const net::IPAddr& ip, uint16_t port);
// Same network type, IP (zone included, IPv4-mapped unmapped) and port; false
// when either fails to parse.
bool addrEqual(const net::Addr& a, const net::Addr& b);
// The key of a UDP or TCP address; 18 zero bytes for any other kind.
AddrPort toAddrPort(const net::Addr& addr);

}  // namespace brindlex::ice
