// The restart STUN sender: while relay paths are retained across an ICE
// restart, every STUN message a relay candidate sends is queued here and
// written by a task of its own, never on the agent's task loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/stun/message.h"

namespace brindlex::ice {

class Agent;
class Candidate;

struct restartSTUNPacket {
  std::vector<uint8_t> raw;  // a private copy of the encoded message
  std::shared_ptr<Candidate> remote;
  stun::Class cls = stun::Class::kRequest;
  bool nomination = false;  // USE-CANDIDATE; only computed with a path observer
};

inline constexpr size_t kRestartSTUNQueue = 16;

class restartSTUNSender {
 public:
  // Offers the message to the queue without blocking: "binding_queued" when
  // taken, "binding_queue_full" (and dropped) when the queue is full.
  void enqueue(Agent& agent, const stun::Message& msg, const std::shared_ptr<Candidate>& local,
               const std::shared_ptr<Candidate>& remote);
  // Takes what is still queued: "binding_cancelled" for each with an
  // observer, dropped without.
  void abandon(Agent& agent, const std::shared_ptr<Candidate>& local);
  // Until the writer task has ended.
  void waitDone();

 private:
  friend void startRestartSTUNSender(Agent& agent, const std::shared_ptr<Candidate>& relay);
  void run(Agent& agent, const std::shared_ptr<Candidate>& local);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<restartSTUNPacket> packets_;  // guarded by mu_
  bool wake_ = false;                      // guarded by mu_: the candidate closed
  bool done_ = false;                      // guarded by mu_
};

// Starts the writer task of a relay candidate and stores the sender on it;
// nothing for a candidate that already has one.
void startRestartSTUNSender(Agent& agent, const std::shared_ptr<Candidate>& relay);

}  // namespace brindlex::ice
