// Socket multiplexers the agent's creator may hand in so that several agents
// share sockets. The system itself supplies none; the agent uses one only
// when given.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/conn.h"

namespace brindlex::ice {

class UDPMux {
 public:
  virtual ~UDPMux() = default;
  virtual Error Close() = 0;
  // The packet socket serving this user fragment on a local address.
  virtual Result<std::shared_ptr<net::PacketConn>> GetConn(std::string_view ufrag, const net::Addr& local) = 0;
  virtual std::vector<net::Addr> GetListenAddresses() = 0;
  virtual void RemoveConnByUfrag(std::string_view ufrag) = 0;
};

// A UDP mux that also reaches STUN and TURN servers over its sockets.
class UniversalUDPMux : public UDPMux {
 public:
  virtual Result<std::shared_ptr<net::PacketConn>> GetConnForURL(std::string_view ufrag, std::string_view url,
                                                                 const net::Addr& local) = 0;
  virtual Result<net::Addr> GetRelayedAddr(const net::Addr& server, std::chrono::nanoseconds timeout) = 0;
  virtual Result<net::Addr> GetXORMappedAddr(const net::Addr& server, std::chrono::nanoseconds timeout) = 0;
};

class TCPMux {
 public:
  virtual ~TCPMux() = default;
  virtual Error Close() = 0;
  virtual Result<std::shared_ptr<net::PacketConn>> GetConnByUfrag(std::string_view ufrag, bool is_ipv6,
                                                                  const net::IPAddr& local) = 0;
  virtual void RemoveConnByUfrag(std::string_view ufrag) = 0;
  // The mux's local address, when it listens on one.
  virtual std::optional<net::Addr> LocalAddr() const { return std::nullopt; }
};

}  // namespace brindlex::ice
