// Where the network object records what it did with a peer's paths (DNS
// lookups, dials, bindings, resolutions, interfaces) and where the ICE agent's
// path events go when a capture is on. The capture itself lives elsewhere;
// the network only hands it events. Without a capture nothing is recorded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ice/path_event.h"

namespace brindlex::nativep2p {

class Network;

// Ordered (key, value) members of one event.
using CaptureFields = std::vector<std::pair<std::string, std::string>>;

// Implementations are thread-safe and never block the caller for long.
class PathCapture {
 public:
  virtual ~PathCapture() = default;
  // One event of a kind ("dns_lookup", "ordinary_fakeip_physical_bypass",
  // "socket_open_failed"...). An operation is recorded once, when it ends,
  // with its "error" (empty on success) and "count" members last.
  virtual void Record(std::string_view kind, CaptureFields fields) = 0;
  // Every path event of the ICE agent running on network, handed on by the
  // network's observing wrapper (Configure installs it when there is a
  // capture) on the emitting thread; it must return promptly.
  virtual void ObserveICE(const Network& network, const ice::PathEvent& event) {
    (void)network;
    (void)event;
  }
};

}  // namespace brindlex::nativep2p
