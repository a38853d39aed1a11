// The process's one input thread ("net.io"): it watches the descriptors of
// every socket that asked to be served this way with epoll (level-triggered)
// and calls the socket's ready callback on that thread, one callback at a
// time. Started on first use; lives until the process ends.
#pragma once

#include <cstdint>
#include <functional>

#include "core/base/error.h"

namespace brindlex::net::internal {

class IoLoop {
 public:
  static IoLoop& Shared();

  // Watches fd for input: on_ready runs on the loop's thread whenever input
  // waits, until Unwatch; it should take what waits (a part is fine: the
  // watch is level-triggered, so what is left calls it again). fd must stay
  // open until Unwatch has returned. The id names the watch.
  Result<uint64_t> Watch(int fd, std::function<void()> on_ready);
  // Ends the watch: on_ready is not called again, though a call under way
  // may still be running. fd must still be open. Unknown ids do nothing.
  void Unwatch(uint64_t id, int fd);
  // Waits until on_ready of the watch id is not running (at once from the
  // loop's own thread).
  void WaitIdle(uint64_t id);
  // Whether the calling thread is the loop's.
  bool OnLoop() const;

 private:
  IoLoop();
  struct State;
  State* state_;
};

}  // namespace brindlex::net::internal
