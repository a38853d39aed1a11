// Handlers through which results leave the agent (connection state, local
// candidates, the selected pair), and the FIFO notifiers that deliver them
// on threads of their own, never on the task loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "core/ice/agent_config.h"
#include "core/ice/candidate.h"
#include "core/ice/candidate_pair.h"

namespace brindlex::ice {

using ConnectionStateHandler = std::function<void(ConnectionState)>;
// Called with the pair's local and remote candidates.
using SelectedCandidatePairHandler =
    std::function<void(const std::shared_ptr<Candidate>&, const std::shared_ptr<Candidate>&)>;
// None means the end of gathering.
using CandidateHandler = std::function<void(const std::shared_ptr<Candidate>&)>;

// The three handlers, each replaced atomically. Shared by the agent and its
// notifiers, so a delivery that runs after the agent is gone still finds
// them. A handler is used for every notification delivered after it is
// stored; with none, a notification is consumed.
class HandlerSlots {
 public:
  void SetConnectionState(ConnectionStateHandler h);
  void SetSelectedCandidatePair(SelectedCandidatePairHandler h);
  void SetCandidate(CandidateHandler h);
  bool HasCandidateHandler() const;

  void onConnectionStateChange(ConnectionState s) const;
  void onSelectedCandidatePairChange(const std::shared_ptr<Candidate>& local,
                                     const std::shared_ptr<Candidate>& remote) const;
  void onCandidate(const std::shared_ptr<Candidate>& c) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ConnectionStateHandler> connection_state_;          // guarded by mu_
  std::shared_ptr<const SelectedCandidatePairHandler> selected_pair_;      // guarded by mu_
  std::shared_ptr<const CandidateHandler> candidate_;                       // guarded by mu_
};

// An item of the candidate queue: a candidate (possibly none) or a barrier.
struct candidateNotification {
  std::shared_ptr<Candidate> candidate;
  std::function<void()> barrier;
};

// One FIFO queue delivered by one task at a time, in order, nothing
// coalesced, never with the lock held. Items enqueued before Close are still
// delivered; later ones are dropped. Delivery tasks share the notifier's
// state, so they may outlive the notifier object and the agent.
class handlerNotifier {
 public:
  using Item = std::variant<ConnectionState, candidateNotification, std::shared_ptr<CandidatePair>>;

  // owner tags the delivery threads (see DeliveringFor).
  handlerNotifier(std::shared_ptr<HandlerSlots> slots, const void* owner);
  ~handlerNotifier();
  handlerNotifier(const handlerNotifier&) = delete;
  handlerNotifier& operator=(const handlerNotifier&) = delete;

  void EnqueueConnectionState(ConnectionState s);
  void EnqueueCandidate(std::shared_ptr<Candidate> c);
  void EnqueueCandidateBarrier(std::function<void()> barrier);
  void EnqueueSelectedCandidatePair(std::shared_ptr<CandidatePair> pair);
  // Refuses further items; graceful also waits until everything queued has
  // been delivered.
  void Close(bool graceful);

  // Whether the calling thread is delivering for a notifier of owner.
  static bool DeliveringFor(const void* owner);

  struct State;

 private:
  void Enqueue(Item item);
  std::shared_ptr<State> state_;
};

}  // namespace brindlex::ice
