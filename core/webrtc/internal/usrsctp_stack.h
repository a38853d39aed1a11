// The process-wide usrsctp stack: initialised once on first use and never
// finished (associations may exist until the process ends). Each association
// registers an id; usrsctp's callbacks find the association's packet outlet
// and wake-up signal through it, so a callback for an association that is
// gone finds nothing and does nothing. Callbacks never block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/webrtc/packet_transport.h"

struct socket;

namespace brindlex::webrtc::internal {

// Wakes an association's delivery thread.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // guarded by mu
  bool stop = false;     // guarded by mu
  // Wake-ups coalesce: while one is pending, the thread has yet to take it
  // and will find everything raised since.
  void Raise() {
    std::lock_guard lock(mu);
    if (pending) return;
    pending = true;
    cv.notify_all();
  }
};

// Starts the stack when it is not running yet.
void EnsureUsrsctp();

// Registers an association: SCTP packets it writes go to outlet; socket
// events raise signal. Returns the id given to usrsctp as its address.
uintptr_t RegisterAssociation(std::shared_ptr<PacketTransport> outlet, std::shared_ptr<Signal> signal);
void UnregisterAssociation(uintptr_t id);

// The upcall installed on each association's socket (arg is the id).
void SocketUpcall(struct socket* sock, void* arg, int flags);

}  // namespace brindlex::webrtc::internal
