// What server-reflexive and relay gathering share: server address texts,
// the interface of a local IP, the network types a TURN URL is reached over,
// and closing a socket with a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ice/gather.h"
#include "core/ice/networktype.h"
#include "core/net/conn.h"
#include "core/net/logger.h"
#include "core/stun/uri.h"

namespace brindlex::ice {

// "host:port", an IPv6 host in brackets.
std::string serverAddressText(const stun::URI& url);

// The interface of the first listed address whose text equals ip's; empty
// when none does (an unspecified address, a link-local address with a zone).
std::string findIfaceForIP(const std::vector<ifaceAddr>& addrs, const net::IPAddr& ip);

// The types over which a TURN URL is reached: of types (empty: all four),
// the UDP ones for a UDP URL and the TCP ones for a TCP URL.
std::vector<NetworkType> turnNetworkTypesForURL(const stun::URI& url, const std::vector<NetworkType>& types);

// What a successful TURN attempt hands to addRelayCandidates.
struct relayAllocation {
  std::string network = "udp";
  net::IPAddr relayedIP;
  int relayedPort = 0;
  std::string relatedAddress;
  int relatedPort = 0;
  std::string relayProtocol;
  std::string iface;
  std::shared_ptr<net::PacketConn> relayedConn;
  std::string controlAddress;  // local address text of the socket to the server
  int controlInterface = 0;
  std::string serviceURL;
  std::function<Error()> closer;       // the client, then the socket to the server
  std::function<void()> relayCloser;   // the relayed socket
};

// With a socket: logs message as a warning and closes it. Without one: logs
// "Connection is not allocated: " followed by message.
template <typename Socket>
void closeConnAndLog(const std::shared_ptr<Socket>& socket, net::LeveledLogger& log, const std::string& message) {
  if (!socket) {
    log.Warn("Connection is not allocated: " + message);
    return;
  }
  log.Warn(message);
  if (Error err = socket->Close()) log.Warnf("Failed to close connection: {}", err.text());
}

}  // namespace brindlex::ice
