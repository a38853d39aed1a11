/*
 * Turns network and TCP types into their text names and derives a network type from a transport
 * name and an IP. Values without a name become "Unknown" instead of failing, so the texts can be
 * used in logs without a check.
 */
#include "core/ice/networktype.h"

#include <cctype>
#include <string>

namespace brindlex::ice {

std::string_view String(NetworkType t) {
  switch (t) {
    case NetworkType::kUDP4: return "udp4";
    case NetworkType::kUDP6: return "udp6";
    case NetworkType::kTCP4: return "tcp4";
    case NetworkType::kTCP6: return "tcp6";
    default: return "Unknown";
  }
}

std::string_view NetworkShort(NetworkType t) {
  if (IsUDP(t)) return "udp";
  if (IsTCP(t)) return "tcp";
  return "Unknown";
}

std::string_view String(TCPType t) {
  switch (t) {
    case TCPType::kUnspecified: return "";
    case TCPType::kActive: return "active";
    case TCPType::kPassive: return "passive";
    case TCPType::kSimultaneousOpen: return "so";
    default: return "Unknown";
  }
}

const Error& ErrDetermineNetworkType() {
  // One shared instance, so that callers can recognise this failure with Is whatever the message
  // says.
  static const Error err = NewError("unable to determine networkType");
  return err;
}

Result<NetworkType> determineNetworkType(std::string_view transport, const net::IPAddr& ip) {
  const bool v4 = ip.Unmap().Is4();
  std::string prefix;
  for (size_t i = 0; i < transport.size() && i < 3; ++i) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(transport[i])));
  }
  if (prefix == "udp") return v4 ? NetworkType::kUDP4 : NetworkType::kUDP6;
  if (prefix == "tcp") return v4 ? NetworkType::kTCP4 : NetworkType::kTCP6;
  return Fail(WithCause(ErrDetermineNetworkType().text() + " from " + std::string(transport) + " " + ip.String(),
                        ErrDetermineNetworkType()));
}

}  // namespace brindlex::ice
