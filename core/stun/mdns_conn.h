// A multicast DNS (RFC 6762) querier and responder for ".local" names.
//
// One socket per family, bound to the unspecified address on port 5353 with
// address and port reuse, so it shares the port with a system responder
// (avahi-daemon), joined to 224.0.0.251 / ff02::fb on each given interface.
// Query asks for a name's A and AAAA records until an answer or the
// context's end; when a local name is published, queries for it are answered
// on each interface with that interface's address. Thread-safe; Close ends
// the reader tasks and wakes pending queries.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/net/input_limiter.h"
#include "core/net/interfaces.h"
#include "core/net/logger.h"
#include "core/net/net.h"

namespace brindlex::stun {

inline constexpr uint16_t kMdnsPort = 5353;

struct MdnsConfig {
  std::shared_ptr<net::Net> network;       // opens the sockets
  std::vector<net::Interface> interfaces;  // joined and answered on
  bool ipv4 = true;
  bool ipv6 = true;
  std::string local_name;  // published name ending in ".local"; empty: query only
  std::shared_ptr<net::LoggerFactory> logger_factory;
};

class MdnsConn {
 public:
  // Opens the sockets of the enabled families. A family that cannot be
  // opened, or an interface that cannot join its group, is logged at
  // warning; it fails only when no socket opens, with the causes joined.
  static Result<std::shared_ptr<MdnsConn>> Open(MdnsConfig config);
  ~MdnsConn();
  MdnsConn(const MdnsConn&) = delete;
  MdnsConn& operator=(const MdnsConn&) = delete;

  // The first address answered for name (A or AAAA); the context's error
  // when it ends first, ErrClosed() after Close.
  Result<net::IPAddr> Query(const Context& ctx, std::string_view name);
  Error Close();

 private:
  struct Socket {
    int family = 4;
    std::shared_ptr<net::PacketConn> conn;
    std::vector<int> joined;  // interface indexes
  };

  explicit MdnsConn(MdnsConfig config);
  void ReadLoop(const Socket& socket);
  // A socket the process's input thread serves: takes what waits there.
  void ReadReady(const Socket& socket);
  // A failed read on socket: an oversized datagram is counted and dropped
  // (true: read on); anything else ends the reading, logged unless closing.
  bool ReadGoesOn(const Socket& socket, const Error& err, size_t buffer_bytes);
  void Handle(const Socket& socket, std::span<const uint8_t> packet);
  // Sends one DNS message to the group on every joined interface.
  void SendToGroup(const Socket& socket, std::span<const uint8_t> message);
  void SendQuery(std::string_view name);
  void Answer(const Socket& socket);

  const MdnsConfig config_;
  std::shared_ptr<net::LeveledLogger> log_;
  std::vector<Socket> sockets_;  // fixed after Open

  std::mutex send_mu_;  // one multicast interface choice and send at a time

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, net::IPAddr> answers_;  // by lower-case name, of pending queries
  int pending_queries_ = 0;
  // Undecodable packets: one line in ten seconds at most.
  net::InputLogLimiter parse_warnings_{1, std::chrono::seconds(10)};
  net::OversizedDatagrams oversized_;

  // Sockets that cannot be watched by the input thread get a reader each.
  std::vector<std::thread> readers_;
  std::vector<net::WatchablePacketConn*> watched_;  // fixed after Open
};

}  // namespace brindlex::stun
