// The TURN client (RFC 8656) over a packet socket to the server: UDP, DTLS
// (DatagramPacketConn), or TCP and TLS (StreamPacketConn).
//
// Listen starts the task that reads the server socket and dispatches
// responses, Data indications and ChannelData; Allocate makes the one
// allocation of this client with the long-term credential mechanism and
// returns its relayed socket. Requests are written once per attempt as one
// message; a retransmission (packet transports only) resends the same bytes
// with the same transaction id. Thread-safe. Logs under the scope "turnc".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/conn.h"
#include "core/net/input_limiter.h"
#include "core/net/logger.h"
#include "core/stun/message.h"

namespace brindlex::stun {

class RelayConn;

struct TURNClientConfig {
  std::shared_ptr<net::PacketConn> conn;  // to the server; the client closes it
  net::Addr server_addr;
  std::string username;
  std::string password;
  // A stream below (TCP, TLS): requests are sent once and not repeated.
  bool reliable = false;
  // First retransmission interval, doubled after each attempt, and the
  // number of attempts; a transaction gives up after their sum of waits.
  std::chrono::milliseconds rto{500};
  int max_attempts = 7;
  // Requested allocation lifetime; refreshed at half of what the server
  // grants. Permissions are refreshed at permission_refresh, channel
  // bindings at channel_refresh (both well before their 300 s and 600 s).
  std::chrono::seconds lifetime{600};
  std::chrono::milliseconds permission_refresh{std::chrono::seconds(240)};
  std::chrono::milliseconds channel_refresh{std::chrono::seconds(300)};
  std::shared_ptr<net::LoggerFactory> logger_factory;  // none: errors to standard error
};

class TURNClient : public std::enable_shared_from_this<TURNClient> {
 public:
  // Fails without a connection or without a server address.
  static Result<std::shared_ptr<TURNClient>> New(TURNClientConfig config);
  ~TURNClient();
  TURNClient(const TURNClient&) = delete;
  TURNClient& operator=(const TURNClient&) = delete;

  // Starts reading the server socket; once.
  Error Listen();
  // Blocks until the allocation is made or fails: a refusal is a
  // net::TURNErrorResponse (matching net::ErrTURN()), silence a timeout.
  Result<std::shared_ptr<RelayConn>> Allocate();
  net::Addr TURNServerAddr() const { return config_.server_addr; }
  // Closes the server socket, fails pending requests and ends the reader.
  // The relayed socket must be closed first for its allocation to be freed.
  Error Close();

  // Used by the relayed socket.
  // One request and its response (success or error class), retransmitted as
  // configured.
  Result<Message> Transact(const Message& request);
  // One authenticated request: attributes from add, then USERNAME, REALM,
  // NONCE, MESSAGE-INTEGRITY and FINGERPRINT; a 438 answer takes the new
  // nonce and retries. A response whose integrity does not verify fails.
  Result<Message> AuthTransact(Method method, const std::function<void(Message&)>& add);
  // Writes one message to the server as it is.
  Error WriteToServer(std::span<const uint8_t> bytes);
  net::LeveledLogger& log() { return *log_; }
  // Datagrams the reader dropped for being longer than its buffer.
  uint64_t oversizedDatagrams() const { return oversized_.count(); }
  const TURNClientConfig& config() const { return config_; }

 private:
  explicit TURNClient(TURNClientConfig config);
  void ReadLoop();
  void Dispatch(std::span<const uint8_t> datagram);
  Error SetCredentialsFrom(const Message& response);

  const TURNClientConfig config_;
  std::shared_ptr<net::LeveledLogger> log_;
  net::OversizedDatagrams oversized_;
  // Lines about what others than the server send.
  net::InputLogLimiter input_lines_;

  std::mutex mu_;  // guards the fields below; never held while writing or calling the relay
  std::condition_variable cv_;
  std::map<TransactionId, std::optional<Message>> pending_;
  Error read_failure_;  // set when the reader stopped: fails every transaction
  bool closed_ = false;
  bool listening_ = false;
  std::string realm_;
  std::string nonce_;
  std::weak_ptr<RelayConn> relay_;

  std::thread reader_;
};

}  // namespace brindlex::stun
