// The network types and ICE-TCP types that describe every candidate's socket,
// with their fixed numbering (1 and 3 are IPv4, 2 and 4 IPv6) and texts.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/net/addr.h"

namespace brindlex::ice {

enum class NetworkType : int { kUnspecified = 0, kUDP4 = 1, kUDP6 = 2, kTCP4 = 3, kTCP6 = 4 };

// "udp4", "udp6", "tcp4", "tcp6"; "Unknown" for any other value.
std::string_view String(NetworkType t);
// "udp" or "tcp", the transport word of the candidate line; "Unknown" otherwise.
std::string_view NetworkShort(NetworkType t);
inline bool IsUDP(NetworkType t) { return t == NetworkType::kUDP4 || t == NetworkType::kUDP6; }
inline bool IsTCP(NetworkType t) { return t == NetworkType::kTCP4 || t == NetworkType::kTCP6; }
inline bool IsIPv4(NetworkType t) { return t == NetworkType::kUDP4 || t == NetworkType::kTCP4; }
inline bool IsIPv6(NetworkType t) { return t == NetworkType::kUDP6 || t == NetworkType::kTCP6; }
inline bool IsReliable(NetworkType t) { return IsTCP(t); }

enum class TCPType : int { kUnspecified = 0, kActive = 1, kPassive = 2, kSimultaneousOpen = 3 };

// "" for none, "active", "passive", "so"; "Unknown" for any other value.
std::string_view String(TCPType t);

// The network type of a transport text ("udp", "UDP", "tcp6": only the first
// three letters count) and an IP (IPv4-mapped counts as IPv4). Other transports
// fail with "unable to determine networkType from <transport> <ip>".
Result<NetworkType> determineNetworkType(std::string_view transport, const net::IPAddr& ip);
// Kind of that failure.
const Error& ErrDetermineNetworkType();  // "unable to determine networkType"

}  // namespace brindlex::ice
