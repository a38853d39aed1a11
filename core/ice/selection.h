// Pair selectors: which checks the agent sends and when a pair becomes the
// selected pair. One per role (controlling nominates with USE-CANDIDATE,
// controlled accepts nominations); a lite agent wraps either.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/ice/candidate.h"
#include "core/ice/candidate_pair.h"
#include "core/net/addr.h"
#include "core/stun/message.h"

namespace brindlex::ice {

// A forward declaration is enough because the selectors only hold pointers to the agent; code that
// reaches into it sits in the source file.
class Agent;

// What the agent needs from a role. Start comes first, ContactCandidates moves the checks forward,
// and the two handlers take the requests and success responses that arrive.
class pairCandidateSelector {
 public:
  virtual ~pairCandidateSelector() = default;
  virtual void ContactCandidates() = 0;
  virtual void HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                    const std::shared_ptr<Candidate>& remote) = 0;
  // remote is the candidate the response is credited to, while from is the address used to match
  // it with a pending request.
  virtual void HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                     const std::shared_ptr<Candidate>& remote, const net::Addr& from) = 0;
  virtual void PingCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) = 0;
  virtual void Start() = 0;
};

// Nominates one pair at a time and waits for the peer's answer before using it.
class controllingSelector final : public pairCandidateSelector {
 public:
  explicit controllingSelector(Agent* agent) : agent(agent) {}
  void ContactCandidates() override;
  void HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                            const std::shared_ptr<Candidate>& remote) override;
  void HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                             const std::shared_ptr<Candidate>& remote, const net::Addr& from) override;
  void PingCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) override;
  void Start() override;

  // The pair being nominated, empty until one is chosen. While it is set, HandleBindingRequest
  // starts no other nomination; Start clears it.
  std::shared_ptr<CandidatePair> nominatedPair;

 private:
  // Depends on the time since Start, so the same candidate can be refused now and accepted later.
  bool isNominatable(const Candidate& c) const;
  void nominatePair(const std::shared_ptr<CandidatePair>& pair);

  // Not owned; the agent has to outlive the selector.
  Agent* agent;
  // Start sets this. Before that it holds the clock's epoch, and the waiting times measured from
  // it mean nothing.
  std::chrono::steady_clock::time_point startTime;
};

// Follows the peer's nominations and keeps only the last accepted value as its own state;
// nominations waiting for a check are flagged on the pair itself.
class controlledSelector final : public pairCandidateSelector {
 public:
  explicit controlledSelector(Agent* agent) : agent(agent) {}
  void ContactCandidates() override;
  void HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                            const std::shared_ptr<Candidate>& remote) override;
  void HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                             const std::shared_ptr<Candidate>& remote, const net::Addr& from) override;
  void PingCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) override;
  // Forgetting the last value lets the peer count from a low number again: after a Start, 1 is
  // accepted even if 7 was accepted before.
  void Start() override { lastNomination.reset(); }

 private:
  // Changes lastNomination when it accepts a value, so it is not a plain query.
  bool shouldAcceptNomination(std::optional<uint32_t> value);
  // current may be empty, in which case the answer is yes; pair must not be.
  bool shouldSwitchSelectedPair(const std::shared_ptr<CandidatePair>& pair,
                                const std::shared_ptr<CandidatePair>& current, std::optional<uint32_t> value);

  Agent* agent;
  // The highest value accepted since Start, empty if there was none. Nominations without a value
  // do not touch it.
  std::optional<uint32_t> lastNomination;
};

// Passes everything to the wrapped selector but ContactCandidates: a lite
// agent sends no checks of its own when controlled.
class liteSelector final : public pairCandidateSelector {
 public:
  // Takes ownership of inner. controlling must agree with the role of inner, as ContactCandidates
  // relies on it to choose its path.
  liteSelector(Agent* agent, std::unique_ptr<pairCandidateSelector> inner, bool controlling)
      : agent(agent), inner(std::move(inner)), controlling(controlling) {}
  void ContactCandidates() override;
  void HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                            const std::shared_ptr<Candidate>& remote) override {
    inner->HandleBindingRequest(m, local, remote);
  }
  void HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                             const std::shared_ptr<Candidate>& remote, const net::Addr& from) override {
    inner->HandleSuccessResponse(m, local, remote, from);
  }
  void PingCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) override {
    inner->PingCandidate(local, remote);
  }
  void Start() override { inner->Start(); }
  // Gives access to the role's own selector without handing over ownership; the pointer is valid
  // as long as this object lives.
  pairCandidateSelector* wrapped() const { return inner.get(); }

 private:
  Agent* agent;
  std::unique_ptr<pairCandidateSelector> inner;
  // Set at construction and not changed by the code here.
  bool controlling;
};

}  // namespace brindlex::ice
