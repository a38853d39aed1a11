// IP addresses with zones, transport addresses (IP and port), and the network
// names ("udp", "tcp4", "ip6") that choose a protocol and family.
// Plain values: copy them freely across threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::net {

// An IPv4 or IPv6 address; IPv6 may carry a zone (interface name or index).
// A default-made IPAddr is invalid (family 0).
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 bytes make IPv4, 16 bytes IPv6; any other size gives an invalid address.
  static IPAddr FromBytes(std::span<const uint8_t> bytes, std::string zone = {});
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0"; none for anything else.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  int family() const { return family_; }  // 4, 6, or 0 when invalid
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // 4 or 16 bytes, network order.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), family_ == 4 ? 4u : family_ == 6 ? 16u : 0u}; }
  const std::string& zone() const { return zone_; }

  // "::ffff:192.0.2.1" and the like as IPv4; anything else unchanged.
  IPAddr Unmap() const;
  bool Is4In6() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;   // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const; // 224.0.0/24, ff02::/16
  bool IsPrivate() const;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsGlobalUnicast() const;

  // The usual text form ("2001:db8::1%eth0"); "<invalid>" for an invalid one.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  int family_ = 0;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

enum class Protocol : uint8_t { kIP, kUDP, kTCP };

// A transport address: protocol, IP address and port.
struct Addr {
  Protocol protocol = Protocol::kIP;
  IPAddr ip;
  uint16_t port = 0;

  static Addr UDP(IPAddr ip, uint16_t port) { return {Protocol::kUDP, std::move(ip), port}; }
  static Addr TCP(IPAddr ip, uint16_t port) { return {Protocol::kTCP, std::move(ip), port}; }

  // "udp", "tcp" or "ip".
  std::string_view Network() const;
  // "192.0.2.1:3478", "[2001:db8::1%eth0]:3478"; the IP alone for kIP.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
};

// What a network name asks for: "udp"/"tcp"/"ip" with an optional family
// digit ("udp4", "tcp6"). family is 0 for either.
struct NetworkName {
  Protocol protocol = Protocol::kUDP;
  int family = 0;
};
// Fails with "unknown network <name>".
Result<NetworkName> ParseNetwork(std::string_view network);

// "host:port", "[v6host]:port" split into host and port text. Fails with
// "address <text>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The inverse: brackets around hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port 0 to 65535; fails with "invalid port <text>".
Result<uint16_t> ParsePort(std::string_view text);

// Socket address conversions. A zone is an interface name or a decimal index;
// an unknown zone name fails with the errno of if_nametoindex.
Error ToSockaddr(const Addr& addr, sockaddr_storage& out, socklen_t& len);
Addr FromSockaddr(Protocol protocol, const sockaddr* sa, socklen_t len);

}  // namespace brindlex::net
