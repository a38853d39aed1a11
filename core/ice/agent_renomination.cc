// Renomination by the controlling agent: on demand, and automatically when a
// clearly better pair than the selected one has succeeded.
#include <fmt/format.h>

#include <cmath>

#include "core/ice/agent.h"

namespace brindlex::ice {
namespace {

using Clock = std::chrono::steady_clock;

// Ranks the more direct types higher. The caller averages both ends, so host with relay gives (100
// + 10) / 2 = 55. Types without a case count as 0.
double TypeScore(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return 100;
    case CandidateType::kServerReflexive:
      return 50;
    case CandidateType::kPeerReflexive:
      return 30;
    case CandidateType::kRelay:
      return 10;
    default:
      return 0;
  }
}

double Milliseconds(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// The checks run in a fixed order, so a controlled agent hears about its role even if renomination
// is also disabled. A null candidate on either side is reported as a pair not found. Without a
// generator the value sent is 0. An ok result speaks for the request alone; the selected pair
// moves later.
Error Agent::RenominateCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) {
  if (!isControlling.load()) return NewError("only controlling agent can renominate");
  if (!enableRenomination) return NewError("renomination is not enabled");
  auto pair = local && remote ? findPair(*local, *remote) : nullptr;
  if (!pair) return NewError("candidate pair not found");
  const uint32_t value = nominationValueGenerator ? nominationValueGenerator() : 0;
  return sendNominationRequest(pair, value);
}

// Starts from the mean type score, subtracts for round trip time and adds 20 for a recent
// response. Host with relay at 100 ms and a fresh response gives 55 - 20 + 20 = 55. The result can
// fall below zero: relay with relay, no round trip and no response gives 10 - 30 = -20. A null
// pair, or one that has not succeeded, scores 0.
double Agent::evaluateCandidatePairQuality(const CandidatePair* pair) const {
  if (!pair || pair->state != CandidatePairState::kSucceeded) return 0;
  double score = (TypeScore(pair->Local->Type()) + TypeScore(pair->Remote->Type())) / 2;
  const auto rtt = pair->CurrentRoundTripTime();
  if (rtt > std::chrono::nanoseconds{0}) {
    // Whole milliseconds, raised to at least 1, because log10 of 0 is minus infinity. A round trip
    // of 0.4 ms thus costs nothing, 10 ms costs 10 and 100 ms costs 20.
    const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
    score -= 10 * std::log10(static_cast<double>(ms));
  } else {
    // An unmeasured round trip costs as much as one of 1000 ms.
    score -= 30;
  }
  // The count is tested first so that a pair that never had a response gets no bonus from its
  // timestamp.
  if (pair->ResponsesReceived() > 0 &&
      std::chrono::system_clock::now() - pair->LastResponseReceivedAt() < std::chrono::seconds(5)) {
    score += 20;
  }
  return score;
}

std::shared_ptr<CandidatePair> Agent::findBestCandidatePair() const {
  std::shared_ptr<CandidatePair> best;
  double best_score = 0;
  for (const auto& p : checklist) {
    if (p->state != CandidatePairState::kSucceeded) continue;
    const double score = evaluateCandidatePairQuality(p.get());
    // Testing for no best yet lets the first succeeded pair in even with a negative score. On a
    // tie the earlier pair in the checklist stays.
    if (!best || score > best_score) {
      best = p;
      best_score = score;
    }
  }
  return best;
}

// Three rules are tried in turn and the first that holds decides: relay to direct, clearly lower
// round trip, clearly higher score. The best pair may be the current one, which the equality test
// turns away.
bool Agent::shouldRenominate(const CandidatePair* current, const CandidatePair* candidate) const {
  if (!current || !candidate || current->equal(candidate) || candidate->state != CandidatePairState::kSucceeded) {
    return false;
  }
  const bool current_relay =
      current->Local->Type() == CandidateType::kRelay || current->Remote->Type() == CandidateType::kRelay;
  // Round trip time plays no part here: a direct pair at 50 ms still replaces a relayed one at 5
  // ms.
  if (current_relay && candidate->Local->Type() == CandidateType::kHost &&
      candidate->Remote->Type() == CandidateType::kHost) {
    log->Debug("Should renominate: relay -> direct connection available");
    return true;
  }
  const auto current_rtt = current->CurrentRoundTripTime(), candidate_rtt = candidate->CurrentRoundTripTime();
  // Both round trips must be known, and the gain must exceed 10 ms; exactly 10 ms is not enough.
  if (current_rtt > std::chrono::nanoseconds{0} && candidate_rtt > std::chrono::nanoseconds{0} &&
      current_rtt - candidate_rtt > std::chrono::milliseconds(10)) {
    log->Debugf("Should renominate: RTT improvement of {}ms", Milliseconds(current_rtt - candidate_rtt));
    return true;
  }
  const double current_score = evaluateCandidatePairQuality(current);
  const double candidate_score = evaluateCandidatePairQuality(candidate);
  // The 15 percent margin keeps small changes in score from causing a switch. Relay with relay at
  // 10 ms and a fresh response scores 20, host with relay 65, and 65 is above 23, so the switch is
  // made although the round trips are equal.
  if (candidate_score > current_score * 1.15) {
    log->Debugf("Should renominate: quality score improved from {:.2f} to {:.2f}", current_score, candidate_score);
    return true;
  }
  return false;
}

void Agent::checkForAutomaticRenomination(Clock::time_point selector_start) {
  if (!automaticRenomination || !enableRenomination) {
    log->Tracef("Automatic renomination check skipped: automaticRenomination={}, enableRenomination={}",
                automaticRenomination, enableRenomination);
    return;
  }
  const auto now = Clock::now();
  // The same interval serves twice: as a wait after the selector starts, and below as the least
  // gap between two attempts.
  if (now - selector_start < renominationInterval) {
    log->Tracef("Automatic renomination check skipped: not enough time since start ({}ms < {}ms)",
                Milliseconds(now - selector_start), Milliseconds(renominationInterval));
    return;
  }
  if (lastRenominationTime && now - *lastRenominationTime < renominationInterval) {
    log->Tracef("Automatic renomination check skipped: too soon since last renomination ({}ms < {}ms)",
                Milliseconds(now - *lastRenominationTime), Milliseconds(renominationInterval));
    return;
  }
  auto current = getCurrentGenerationPair();
  if (!current) {
    log->Trace("Automatic renomination check skipped: no current selected pair");
    return;
  }
  auto best = findBestCandidatePair();
  if (!best) {
    log->Trace("Automatic renomination check skipped: no best pair found");
    return;
  }
  log->Debugf("Evaluating automatic renomination: current={} (RTT={:.2f}ms), best={} (RTT={:.2f}ms)",
              current->String(), Milliseconds(current->CurrentRoundTripTime()), best->String(),
              Milliseconds(best->CurrentRoundTripTime()));
  if (!shouldRenominate(current.get(), best.get())) {
    log->Debug("Automatic renomination not warranted");
    return;
  }
  log->Infof("Automatic renomination triggered: switching from {} to {}", current->String(), best->String());
  // Set before the attempt, so a failed one also has to wait a full interval before the next try.
  lastRenominationTime = now;
  if (Error err = RenominateCandidate(best->Local, best->Remote)) {
    log->Errorf("Failed to trigger automatic renomination: {}", err.text());
  }
}

// Pings each pair that has not failed, including those already succeeded, since the choice of a
// better pair depends on their round trip times and on responses from the last five seconds.
void Agent::keepAliveCandidatesForRenomination() {
  log->Trace("Keep alive candidates for automatic renomination");
  auto selector = getSelector();
  for (const auto& p : checklist) {
    if (p->state == CandidatePairState::kWaiting) p->state = CandidatePairState::kInProgress;
    if (p->state == CandidatePairState::kFailed) continue;
    if (selector) selector->PingCandidate(p->Local, p->Remote);
  }
}

// Applies the options in order within one task on the loop and stops at the first error. Options
// before the failing one stay in effect; nothing is rolled back.
Error Agent::UpdateOptions(const std::vector<AgentOption>& options) {
  Error result;
  Error err = loop->Run(Context::Background(), [&] {
    for (const AgentOption& option : options) {
      if ((result = option(*this))) return;
    }
  });
  // An error from the loop itself, such as a closed agent, goes before one from an option.
  return err ? err : result;
}

}  // namespace brindlex::ice
