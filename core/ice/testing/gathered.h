// Collects what one gathering run announces, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ice/agent.h"

namespace brindlex::ice::testing {

class Gathered {
 public:
  // Installs the candidate handler on agent; call before GatherCandidates.
  // The handler holds the state, so it may run after this object is gone.
  explicit Gathered(Agent& agent) {
    agent.OnCandidate([s = state_](const std::shared_ptr<Candidate>& c) {
      std::lock_guard lock(s->mu);
      if (c) {
        s->candidates.push_back(c);
      } else {
        s->complete = true;
      }
      s->cv.notify_all();
    });
  }
  // Waits (bounded) until the run announced its end; false when it did not.
  bool WaitComplete(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [this] { return state_->complete; });
  }
  std::vector<std::shared_ptr<Candidate>> Candidates() const {
    std::lock_guard lock(state_->mu);
    return state_->candidates;
  }
  std::vector<std::shared_ptr<Candidate>> OfType(CandidateType type) const {
    std::vector<std::shared_ptr<Candidate>> out;
    for (auto& c : Candidates()) {
      if (c->Type() == type) out.push_back(c);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Candidate>> candidates;  // guarded by mu
    bool complete = false;                               // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brindlex::ice::testing
