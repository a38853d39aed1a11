// The datagram transport each layer of the stack rides: the selected ICE pair
// at the bottom, then the demultiplexer's endpoints, then DTLS under SCTP.
// A layer knows only the one below it through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/base/error.h"

namespace brindlex::webrtc {

enum class TransportState { kNew, kConnecting, kConnected, kFailed, kClosed };

// "new", "connecting", "connected", "failed", "closed".
const char* TransportStateName(TransportState state);

// Thread-safe. Callbacks run on the transport's own thread, one at a time and
// in order; they must not block for long. A callback may call Send, but must
// not replace callbacks or Close the transport it runs on.
class PacketTransport {
 public:
  using ReceiveCallback = std::function<void(std::span<const uint8_t> datagram)>;
  using StateCallback = std::function<void(TransportState state)>;

  virtual ~PacketTransport() = default;
  // Sends one datagram; never waits for the other side.
  virtual Error Send(std::span<const uint8_t> datagram) = 0;
  // Sends every datagram, in order, as Send would one by one; the first
  // failure is returned after the rest were tried. A transport may hand them
  // down as one batch (one system call); this one sends them one by one.
  virtual Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
    Error first;
    for (const auto& datagram : datagrams) {
      Error err = Send(datagram);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  // Installs the receiver of arriving datagrams (null: drop them).
  virtual void OnReceive(ReceiveCallback callback) = 0;
  // Installs the observer of state changes (null: none).
  virtual void OnStateChange(StateCallback callback) = 0;
  virtual TransportState State() const = 0;
  // Stops the transport; later sends fail with ErrClosed(). A second Close
  // does nothing.
  virtual void Close() = 0;
};

}  // namespace brindlex::webrtc
