// The byte connection an agent hands to the layer above (DTLS): datagrams
// over the selected pair. Write never waits for the task loop once a pair is
// selected; Read reads the agent's packet buffer.
#pragma once

#include <atomic>
#include <memory>

#include "core/net/conn.h"

namespace brindlex::ice {

class Agent;

// "failed to write STUN message to ICE connection".
const Error& ErrWriteSTUNMessageToIceConn();

class Conn final : public net::Conn {
 public:
  explicit Conn(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  // A STUN-looking message is refused; with no usable pair the data is
  // dropped (0 bytes, no error).
  Result<size_t> Write(std::span<const uint8_t> data) override;
  // Write for every packet, those for the selected pair in one socket
  // batch, each counted as its own Write counts it; results[i] is
  // packets[i]'s.
  void WriteBatch(std::span<const std::span<const uint8_t>> packets, std::span<Result<size_t>> results);
  // Closes the agent.
  Error Close() override;
  // The selected pair's local / remote address; empty without one.
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(net::Deadline deadline) override;
  Error SetReadDeadline(net::Deadline deadline) override;
  Error SetWriteDeadline(net::Deadline deadline) override;

  uint64_t BytesReceived() const { return bytesReceived_.load(); }
  uint64_t BytesSent() const { return bytesSent_.load(); }

 private:
  std::shared_ptr<Agent> agent_;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> bytesSent_{0};
};

}  // namespace brindlex::ice
