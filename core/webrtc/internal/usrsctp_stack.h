// The process-wide usrsctp stack: initialised once on first use and never
// finished (associations may exist until the process ends). Each association
// registers an id; usrsctp's callbacks find the association's packet outlet
// and wake-up signal through it, so a callback for an association that is
// gone finds nothing and does nothing. Callbacks never block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/serial_queue.h"
#include "core/webrtc/internal/event_queue.h"
#include "core/webrtc/packet_transport.h"

struct socket;

namespace brindlex::webrtc::internal {

// Wakes an association's delivery: each wake-up posts one delivery round to
// the association's serial queue on the stack's shared pool, so rounds run
// one at a time and in order, and an idle association holds no thread.
struct Signal {
  std::mutex mu;
  bool pending = false;  // guarded by mu: a round is posted and has not begun
  bool stop = false;     // guarded by mu: no further rounds
  std::function<void()> round;  // guarded by mu; none before the delivery begins
  SerialQueue queue{WebrtcWorkers()};
  // Whether room to send is worth a round: set before a send is tried, so
  // room freed from then on is never missed, and cleared by a round that
  // finds nothing queued. Room alone, with nothing to send, wakes no one:
  // a receiving association has room after nearly every packet.
  std::atomic<bool> wants_room{false};

  // Wake-ups coalesce: while a round is pending it will find everything
  // raised since. Before Begin a wake-up is remembered for the first round.
  void Raise() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      if (pending) return;
      pending = true;
      if (stop || !round) return;
      r = round;
    }
    (void)queue.Post(std::move(r));
  }
  // Starts the delivery with first; later rounds run round, which should
  // begin with TakePending.
  void Begin(std::function<void()> first, std::function<void()> each) {
    bool raised;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      round = each;
      raised = pending;
    }
    (void)queue.Post(std::move(first));
    if (raised) (void)queue.Post(std::move(each));
  }
  // A round begins: wake-ups from here on post another.
  void TakePending() {
    std::lock_guard lock(mu);
    pending = false;
  }
  // No further rounds; waits for a running one unless called from it.
  void End() {
    {
      std::lock_guard lock(mu);
      stop = true;
      round = nullptr;
    }
    queue.Stop();
  }
  // From a round: no further rounds, without waiting.
  void Ended() {
    std::lock_guard lock(mu);
    stop = true;
    round = nullptr;
  }
};

// Made around one input call on an association: room to send that the input
// frees (acknowledged data) is noted here instead of waking a round, and the
// input's own thread takes it up after the call (RoomFreed). One round per
// acknowledgement mostly found too little room for the next queued message.
class InputScope {
 public:
  explicit InputScope(uintptr_t id);
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

  bool RoomFreed() const { return room_; }
  // Whether the input left something to read (or an error): the input's
  // thread reads it and wakes a round after the call, in place of a
  // wake-up from within it.
  bool Readable() const { return readable_; }
  // The scope open on this thread for association id, if any.
  static InputScope* For(uintptr_t id);
  void NoteRoom() { room_ = true; }
  void NoteReadable() { readable_ = true; }

 private:
  const uintptr_t id_;
  InputScope* const outer_;
  bool room_ = false;
  bool readable_ = false;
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
