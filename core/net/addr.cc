/*
 * Converts IP addresses and ports between text, raw bytes and system socket structures, and sorts
 * addresses into ranges. Text, byte and socket inputs all end in FromBytes, which sets the family;
 * the family then tells how many of the 16 stored bytes count. The range tests other than
 * IsUnspecified unmap the address first, so an IPv4-mapped address is judged as IPv4. Splitting
 * host from port looks at punctuation alone, and the pieces still have to go through Parse and
 * ParsePort.
 */
#include "core/net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brindlex::net {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes);
}

IPAddr IPAddr::FromBytes(std::span<const uint8_t> bytes, std::string zone) {
  IPAddr ip;
  if (bytes.size() != 4 && bytes.size() != 16) return ip;
  ip.family_ = bytes.size() == 4 ? 4 : 6;
  // For IPv4 the last 12 bytes stay zero, which the defaulted equality relies on, as it compares
  // the whole array.
  std::memcpy(ip.bytes_.data(), bytes.data(), bytes.size());
  if (ip.family_ == 6) ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string zone;
  // The first '%' ends the address. An empty zone is refused, so "fe80::1%" does not pass as
  // "fe80::1".
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string plain(text);
  uint8_t buf[16];
  if (zone.empty() && inet_pton(AF_INET, plain.c_str(), buf) == 1) return FromBytes({buf, 4});
  if (inet_pton(AF_INET6, plain.c_str(), buf) == 1) return FromBytes({buf, 16}, std::move(zone));
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family_ == 6 && std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return FromBytes(std::span<const uint8_t>(bytes_.data() + 12, 4));
}

bool IPAddr::IsUnspecified() const {
  const auto b = bytes();
  // An invalid address has no bytes, so the loop below would find nothing non-zero and answer
  // true.
  if (b.empty()) return false;
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[0] == 127;
  if (!ip.Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes_[i] != 0) return false;
  }
  return ip.bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return (ip.bytes_[0] & 0xf0) == 0xe0;
  return ip.Is6() && ip.bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[0] == 169 && ip.bytes_[1] == 254;
  // The masks test the top ten bits: 0xbf & 0xc0 is 0x80, so febf:: passes, while 0xc0 stays 0xc0
  // and fec0:: fails.
  return ip.Is6() && ip.bytes_[0] == 0xfe && (ip.bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[0] == 224 && ip.bytes_[1] == 0 && ip.bytes_[2] == 0;
  // Only the low half of the second byte, the scope, is tested. The flag bits are ignored, so
  // ff12:: passes as well as ff02::.
  return ip.Is6() && ip.bytes_[0] == 0xff && (ip.bytes_[1] & 0x0f) == 0x02;
}

bool IPAddr::IsPrivate() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) {
    // The mask accepts 16 to 31: 31 (0x1f) gives 16, but 32 (0x20) stays 32.
    return ip.bytes_[0] == 10 || (ip.bytes_[0] == 172 && (ip.bytes_[1] & 0xf0) == 16) ||
           (ip.bytes_[0] == 192 && ip.bytes_[1] == 168);
  }
  return ip.Is6() && (ip.bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  const IPAddr ip = Unmap();
  if (!ip.valid()) return false;
  if (ip.Is4() && ip.bytes_[0] == 255 && ip.bytes_[1] == 255 && ip.bytes_[2] == 255 && ip.bytes_[3] == 255) {
    return false;
  }
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (family_ == 4) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (family_ == 6) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string text = buf;
    if (!zone_.empty()) text += "%" + zone_;
    return text;
  }
  return "<invalid>";
}

std::string_view Addr::Network() const {
  switch (protocol) {
    case Protocol::kUDP: return "udp";
    case Protocol::kTCP: return "tcp";
    case Protocol::kIP: break;
  }
  return "ip";
}

std::string Addr::String() const {
  if (protocol == Protocol::kIP) return ip.String();
  // An invalid address becomes an empty host, so port 0 prints as ":0" and not "<invalid>:0".
  const std::string host = ip.valid() ? ip.String() : std::string();
  return JoinHostPort(host, std::to_string(port));
}

Result<NetworkName> ParseNetwork(std::string_view network) {
  NetworkName name;
  std::string_view base = network;
  // At most one digit is taken off: "udp4" gives "udp" and family 4, while "udp5" keeps its digit
  // and matches no base name.
  if (!base.empty() && (base.back() == '4' || base.back() == '6')) {
    name.family = base.back() - '0';
    base.remove_suffix(1);
  }
  if (base == "udp") {
    name.protocol = Protocol::kUDP;
  } else if (base == "tcp") {
    name.protocol = Protocol::kTCP;
  } else if (base == "ip") {
    name.protocol = Protocol::kIP;
  } else {
    return Fail(NewError("unknown network " + std::string(network)));
  }
  return name;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return Fail(NewError("address " + std::string(hostport) + ": " + why));
  };
  std::string_view host;
  std::string_view rest;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:80" close is 4, so host is the three characters "::1" and rest is ":80".
    host = hostport.substr(1, close - 1);
    rest = hostport.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("unexpected ']' in address");
    rest.remove_prefix(1);
  } else {
    // Splitting at the last colon leaves any earlier ones in host. They are refused below, because
    // a bare "2001:db8::1:80" could be an address alone or one with a port.
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, colon);
    rest = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos || rest.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(rest)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<uint16_t> ParsePort(std::string_view text) {
  // Wider than a port, so 65536 is seen and refused instead of wrapping to 0. Being unsigned, it
  // also makes from_chars reject "-1"; the end check rejects "80x".
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail(NewError("invalid port " + std::string(text)));
  }
  return static_cast<uint16_t>(value);
}

Error ToSockaddr(const Addr& addr, sockaddr_storage& out, socklen_t& len) {
  // Clears the fields not set below, such as the IPv6 flow information and, without a zone, the
  // scope id.
  std::memset(&out, 0, sizeof out);
  if (addr.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.bytes().data(), 4);
    len = sizeof *sin;
    return {};
  }
  if (addr.ip.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr.port);
    std::memcpy(&sin6->sin6_addr, addr.ip.bytes().data(), 16);
    if (const std::string& zone = addr.ip.zone(); !zone.empty()) {
      unsigned index = 0;
      // A zone made wholly of digits is used as the index without a lookup. Anything else,
      // including a number too large for unsigned, is looked up as an interface name.
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) {
        index = if_nametoindex(zone.c_str());
        if (index == 0) return ErrnoFailure("if_nametoindex", errno, zone);
      }
      sin6->sin6_scope_id = index;
    }
    len = sizeof *sin6;
    return {};
  }
  return NewError("invalid IP address");
}

Addr FromSockaddr(Protocol protocol, const sockaddr* sa, socklen_t len) {
  Addr addr;
  addr.protocol = protocol;
  // The length is checked before the larger structure is read. A short length or another family
  // leaves the IP invalid and the port 0, with only the protocol set.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    addr.ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    addr.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::string zone;
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      // If the index no longer has a name, its decimal form is kept as the zone, which ToSockaddr
      // can turn back into the same index.
      zone = if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
    }
    addr.ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}, std::move(zone));
    addr.port = ntohs(sin6->sin6_port);
  }
  return addr;
}

}  // namespace brindlex::net
