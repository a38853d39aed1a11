// The TURN client as relay gathering sees it, and the default one built on
// the platform client of core/stun.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/net/conn.h"
#include "core/net/logger.h"
#include "core/net/net.h"

namespace brindlex::ice {

class turnClient {
 public:
  virtual ~turnClient() = default;
  // The relayed socket of the one allocation; blocks until made or refused.
  virtual Result<std::shared_ptr<net::PacketConn>> Allocate() = 0;
  // Closes the socket to the server and fails a pending Allocate.
  virtual Error Close() = 0;
  // Starts reading the socket to the server.
  virtual Error Listen() = 0;
};

// Offered by a client that knows the TURN server's address.
class turnServerAddrSource {
 public:
  virtual ~turnServerAddrSource() = default;
  virtual net::Addr TURNServerAddr() const = 0;
};

struct turnClientConfig {
  std::string TURNServerAddr;             // "host:port"
  std::shared_ptr<net::PacketConn> Conn;  // to the server; the client closes it
  std::string Username;
  std::string Password;
  std::shared_ptr<net::LoggerFactory> LoggerFactory;
  std::shared_ptr<net::Net> Net;
  bool Reliable = false;  // Conn carries a stream (TCP, TLS)
};

using turnClientFactory = std::function<Result<std::shared_ptr<turnClient>>(const turnClientConfig&)>;

// The platform client. A silent server fails an allocation after about
// 12.6 s (6 attempts from 200 ms, doubling).
Result<std::shared_ptr<turnClient>> defaultTurnClient(const turnClientConfig& config);

}  // namespace brindlex::ice
