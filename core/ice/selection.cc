/*
 * Sends ICE connectivity checks and decides which candidate pair an agent uses. While no pair of
 * the current generation is selected, ContactCandidates pings the candidates or, when controlling,
 * nominates a pair; afterwards it looks after the selected one. Both roles build their requests
 * with BuildBindingRequest and handle answers through MatchSuccessResponse first. The controlling
 * side switches when its own nominating request is answered, the controlled side when it receives
 * a nomination on a pair whose check has succeeded, or as soon as that check succeeds. The user's
 * binding request handler can also select a pair directly. Start must run before the rest, since
 * it resets what a selector remembers.
 */
#include "core/ice/selection.h"

#include <fmt/format.h>

#include "core/ice/agent.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

// Two digits per byte keep leading zeros, so the bytes 0x0a 0xff give "0aff".
std::string TransactionHex(const stun::TransactionId& id) {
  std::string out;
  for (uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}

// The parts of a check that differ between callers. {false, true} is a controlling ping, {false,
// false} a controlled ping and {true, true} a nomination, to which sendNominationRequest may add a
// value.
struct RequestShape {
  bool use_candidate = false;
  bool controlling = false;
  std::optional<uint32_t> nomination;
};

// USERNAME, [USE-CANDIDATE], ICE-CONTROLLING/CONTROLLED, PRIORITY,
// [nomination], MESSAGE-INTEGRITY, FINGERPRINT.
Result<stun::Message> BuildBindingRequest(const Agent& a, const Candidate& local, const RequestShape& shape) {
  // A fresh ID for each request is what lets handleInboundBindingSuccess tie a response to the
  // request it answers, so a message must not be built once and sent twice.
  auto id = stun::NewTransactionId();
  if (!id) return Fail(id.error());
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *id);
  // The receiver's fragment comes first: with remote "abcd" and local "wxyz" the name is
  // "abcd:wxyz". The peer sees its own fragment in front.
  stun::AddText(m, stun::kAttrUsername, a.remoteUfrag + ":" + a.localUfrag);
  if (shape.use_candidate) stun::UseCandidateAttr{}.AddTo(m);
  stun::AttrControl{shape.controlling ? stun::Role::kControlling : stun::Role::kControlled, a.tieBreaker}.AddTo(m);
  stun::PriorityAttr{local.Priority()}.AddTo(m);
  if (shape.nomination) stun::NominationAttribute{*shape.nomination}.AddToWithType(m, a.nominationAttribute);
  // Keyed with the remote password because the peer verifies with its own. The integrity value
  // covers the attributes before it and the fingerprint covers the message up to itself, so new
  // attributes belong above these two lines.
  stun::AddMessageIntegrity(m, stun::ShortTermKey(a.remotePwd));
  stun::AddFingerprint(m);
  return m;
}

void EmitPair(Agent* a, std::string_view kind, const std::shared_ptr<Candidate>& local,
              const std::shared_ptr<Candidate>& remote) {
  if (!a->pathObserver) return;
  PathEvent event;
  event.Kind = std::string(kind);
  event.Local = local;
  event.Remote = remote;
  a->pathObserver->ObserveICEPath(event);
}

// The steps every role takes first on a success response: match it to a
// request the agent sent, find the pair it answers and mark that pair
// succeeded. `discard_text` opens the warning for an unmatched response. The
// pair is empty when the response is discarded.
struct AnsweredPair {
  std::shared_ptr<CandidatePair> pair;
  Agent::BindingMatch match;
};

AnsweredPair MatchSuccessResponse(Agent* agent, const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                  const std::shared_ptr<Candidate>& remote, const net::Addr& from,
                                  std::string_view discard_text) {
  // Matching comes before the pair lookup, so a response nobody asked for cannot mark a pair as
  // succeeded.
  AnsweredPair answered{nullptr, agent->handleInboundBindingSuccess(local, from, m.transaction_id())};
  if (!answered.match.matched) {
    EmitPair(agent, "response_no_pending_match", local, remote);
    agent->log->Warnf("{} ({}), unknown TransactionID 0x{}", discard_text, remote->String(),
                      TransactionHex(m.transaction_id()));
    return answered;
  }
  agent->log->Tracef("Inbound STUN (SuccessResponse) from {} to {}", remote->String(), local->String());
  answered.pair = agent->findPair(*local, *remote);
  // Here match.matched is true although the pair is empty, so callers have to test the pair and
  // not the match.
  if (!answered.pair) {
    EmitPair(agent, "response_missing_pair", local, remote);
    agent->log->Error("Success response from invalid candidate pair");
    return answered;
  }
  // The controlled side reads this state when a nomination arrives: once it is set, the pair can
  // be selected without waiting for another check.
  answered.pair->state = CandidatePairState::kSucceeded;
  observePair(agent->pathObserver.get(), "response_matched", answered.pair.get());
  agent->log->Tracef("Found valid candidate pair: {}", answered.pair->String());
  return answered;
}

}  // namespace

// Restarts the clock that isNominatable measures from and forgets the nomination in progress, so
// the next ContactCandidates chooses afresh.
void controllingSelector::Start() {
  startTime = std::chrono::steady_clock::now();
  nominatedPair.reset();
}

// Tells whether a candidate of this type has waited long enough since Start. Callers ask for both
// ends of a pair, so the longer wait decides: if host waits 0 ms and relay 2000 ms, a host-relay
// pair fails at 1999 ms and passes at 2000 ms.
bool controllingSelector::isNominatable(const Candidate& c) const {
  const auto elapsed = std::chrono::steady_clock::now() - startTime;
  switch (c.Type()) {
    case CandidateType::kHost:
      return elapsed >= agent->hostAcceptanceMinWait;
    case CandidateType::kServerReflexive:
      return elapsed >= agent->srflxAcceptanceMinWait;
    case CandidateType::kPeerReflexive:
      return elapsed >= agent->prflxAcceptanceMinWait;
    case CandidateType::kRelay:
      return elapsed >= agent->relayAcceptanceMinWait;
    default:
      agent->log->Errorf("Invalid candidate type: {}", String(c.Type()));
      return false;
  }
}

void controllingSelector::ContactCandidates() {
  if (!agent->getCurrentGenerationPair()) {
    // A nomination has been made but no answer has selected a pair yet. It is repeated for the
    // same pair, which covers a lost request or response, and the other candidates are not pinged
    // meanwhile.
    if (nominatedPair) {
      nominatePair(nominatedPair);
      return;
    }
    auto best = agent->getBestValidCandidatePair();
    // A best pair that is still inside its waiting time falls through to the pings below, so
    // checks go on and a better pair may turn up before the time is over.
    if (best && isNominatable(*best->Local) && isNominatable(*best->Remote)) {
      agent->log->Tracef("Nominatable pair found, nominating ({}, {})", best->Local->String(), best->Remote->String());
      best->nominated = true;
      // Remembered before sending, so if the request cannot be built the next call tries this pair
      // again.
      nominatedPair = best;
      nominatePair(best);
      return;
    }
    agent->pingAllCandidates();
    return;
  }
  if (agent->validateSelectedPair()) {
    agent->log->Trace("Checking keepalive");
    agent->checkKeepalive();
    if (agent->automaticRenomination && agent->enableRenomination) agent->keepAliveCandidatesForRenomination();
    agent->checkForAutomaticRenomination(startTime);
  }
}

// Only asks for the pair. It becomes the selected one in HandleSuccessResponse when the peer
// answers, and a build failure is just logged.
void controllingSelector::nominatePair(const std::shared_ptr<CandidatePair>& pair) {
  auto m = BuildBindingRequest(*agent, *pair->Local, RequestShape{true, true, std::nullopt});
  if (!m) {
    agent->log->Errorf("failed to build binding request for nomination: {}", m.error().text());
    return;
  }
  agent->log->Tracef("Ping STUN (nominate candidate pair) from {} to {}", pair->Local->String(),
                     pair->Remote->String());
  agent->sendBindingRequest(*m, pair->Local, pair->Remote);
}

void controllingSelector::HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                               const std::shared_ptr<Candidate>& remote) {
  // Answered before the lookup, so a request on a pair not known yet gets its response too.
  agent->sendBindingSuccess(m, local, remote);
  auto pair = agent->findPair(*local, *remote);
  if (!pair) {
    // For a pair first seen here the request is only recorded. The nomination step and the user
    // handler below are reached by later requests on it.
    pair = agent->addPair(local, remote);
    pair->UpdateRequestReceived();
    return;
  }
  pair->UpdateRequestReceived();
  // A request can speed up nomination between calls of ContactCandidates, but only if this pair's
  // own check has succeeded and nothing is nominated or selected. The pair must also be the best
  // available one, compared by pointer.
  if (pair->state == CandidatePairState::kSucceeded && !nominatedPair && !agent->getCurrentGenerationPair()) {
    auto best = agent->getBestAvailableCandidatePair();
    if (!best) {
      agent->log->Trace("No best pair available");
    } else if (best == pair && isNominatable(*pair->Local) && isNominatable(*pair->Remote)) {
      agent->log->Tracef("The candidate ({}, {}) is the best candidate available, marking it as nominated",
                         pair->Local->String(), pair->Remote->String());
      nominatedPair = pair;
      nominatePair(pair);
    }
  }
  // When the handler returns true the pair is selected at once, without a nomination exchange and
  // even if another pair is in use.
  if (agent->userBindingRequestHandler && agent->userBindingRequestHandler(m, local, remote, pair.get())) {
    agent->setSelectedPair(pair);
  }
}

void controllingSelector::HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                                const std::shared_ptr<Candidate>& remote, const net::Addr& from) {
  AnsweredPair answered = MatchSuccessResponse(agent, m, local, remote, from, "Discard success response from");
  if (!answered.pair) return;
  const std::shared_ptr<CandidatePair>& pair = answered.pair;
  const Agent::BindingMatch& match = answered.match;
  // Answers to plain pings stop at the succeeded state and the round trip time; only an answer to
  // a nominating request can select.
  if (match.request.isUseCandidate) {
    // A nomination with a value replaces the selected pair, one without a value only fills an
    // empty place. With pair A selected, an answer for pair B leaves A in use if the request had
    // no value, and switches to B if it carried, say, 2.
    if (match.request.nominationValue) {
      agent->log->Infof(
          "Renomination success response received for pair {} (nomination value: {}), switching to this pair",
          pair->String(), *match.request.nominationValue);
      agent->setSelectedPair(pair);
    } else if (!agent->getCurrentGenerationPair()) {
      agent->setSelectedPair(pair);
    }
  }
  pair->UpdateRoundTripTime(match.rtt);
}

void controllingSelector::PingCandidate(const std::shared_ptr<Candidate>& local,
                                        const std::shared_ptr<Candidate>& remote) {
  auto m = BuildBindingRequest(*agent, *local, RequestShape{false, true, std::nullopt});
  if (!m) {
    agent->log->Errorf("failed to build binding request for ping (controlling): {}", m.error().text());
    return;
  }
  agent->sendBindingRequest(*m, local, remote);
}

// This role never nominates by itself: until the peer's nomination leads to a selected pair it
// just keeps pinging.
void controlledSelector::ContactCandidates() {
  if (!agent->getCurrentGenerationPair()) {
    agent->pingAllCandidates();
    return;
  }
  if (agent->validateSelectedPair()) {
    agent->log->Trace("Checking keepalive");
    agent->checkKeepalive();
  }
}

void controlledSelector::PingCandidate(const std::shared_ptr<Candidate>& local,
                                       const std::shared_ptr<Candidate>& remote) {
  auto m = BuildBindingRequest(*agent, *local, RequestShape{false, false, std::nullopt});
  if (!m) {
    agent->log->Errorf("failed to build binding request for ping (controlled): {}", m.error().text());
    return;
  }
  agent->sendBindingRequest(*m, local, remote);
}

// Accepts values that rise strictly and stores the accepted one, so it must be called once per
// request. After 5, another 5 or a 4 is refused and 6 is accepted. A nomination without a value
// passes and leaves the stored value alone.
bool controlledSelector::shouldAcceptNomination(std::optional<uint32_t> value) {
  if (!value) return true;
  if (lastNomination && *lastNomination >= *value) {
    agent->log->Tracef("Rejecting nomination value {} (current is {})", *value, *lastNomination);
    return false;
  }
  lastNomination = value;
  agent->log->Tracef("Accepting nomination with value {}", *value);
  return true;
}

// Decides between the selected pair and a newly nominated one, after shouldAcceptNomination has
// let the value through. A value wins whatever the priorities are. Without one, a lite agent that
// does not check priority switches, and otherwise the new pair needs a strictly higher priority:
// against 100, 101 switches and 100 does not.
bool controlledSelector::shouldSwitchSelectedPair(const std::shared_ptr<CandidatePair>& pair,
                                                  const std::shared_ptr<CandidatePair>& current,
                                                  std::optional<uint32_t> value) {
  if (!current) return true;
  if (pair == current) return false;
  if (value) {
    agent->log->Debugf("Accepting renomination to pair {} (nomination value: {})", pair->String(), *value);
    return true;
  }
  if (agent->lite && !agent->enableUseCandidateCheckPriority) return true;
  return pair->priority() > current->priority();
}

void controlledSelector::HandleBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                              const std::shared_ptr<Candidate>& remote) {
  auto pair = agent->findPair(*local, *remote);
  if (!pair) pair = agent->addPair(local, remote);
  pair->UpdateRequestReceived();
  // The nomination attribute counts by itself, even if USE-CANDIDATE is absent.
  const bool nomination = stun::UseCandidateAttr::IsSet(m) || m.Contains(agent->nominationAttribute);
  if (nomination) {
    std::optional<uint32_t> value;
    if (auto attr = stun::NominationAttribute::GetFromWithType(m, agent->nominationAttribute)) {
      value = attr->value;
      agent->log->Tracef("Received nomination with value {}", *value);
    }
    if (!shouldAcceptNomination(value)) {
      agent->log->Trace("Rejecting nomination request due to renomination rules");
      // A refused nomination is still a valid check, so it gets its success response; returning
      // here skips the ping and the user handler.
      agent->sendBindingSuccess(m, local, remote);
      return;
    }
    if (pair->state == CandidatePairState::kSucceeded) {
      auto current = agent->getCurrentGenerationPair();
      if (shouldSwitchSelectedPair(pair, current, value)) {
        agent->log->Tracef("Accepting nomination for pair {}", pair->String());
        agent->setSelectedPair(pair);
      } else {
        agent->log->Tracef("Ignore nominate new pair {}, already nominated pair {}", pair->String(),
                           current ? current->String() : std::string());
      }
    } else {
      // The pair has not passed a check from this side, so selection is put off. The ping below
      // starts that check, and HandleSuccessResponse sees this flag when the answer comes.
      pair->nominateOnBindingSuccess = true;
    }
  }
  agent->sendBindingSuccess(m, local, remote);
  // Checks back in the other direction until this pair has succeeded and some pair is selected;
  // after that, requests are merely answered.
  if (pair->state != CandidatePairState::kSucceeded || !agent->getCurrentGenerationPair()) {
    PingCandidate(local, remote);
  }
  if (agent->userBindingRequestHandler && agent->userBindingRequestHandler(m, local, remote, pair.get())) {
    agent->setSelectedPair(pair);
  }
}

void controlledSelector::HandleSuccessResponse(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                               const std::shared_ptr<Candidate>& remote, const net::Addr& from) {
  AnsweredPair answered = MatchSuccessResponse(agent, m, local, remote, from, "Discard message from");
  if (!answered.pair) return;
  const std::shared_ptr<CandidatePair>& pair = answered.pair;
  const Agent::BindingMatch& match = answered.match;
  // Completes a nomination that arrived before this side's check had succeeded. With a pair of
  // priority 100 selected, one of 100 or more takes over and one of 99 is only logged, unless the
  // agent is lite and does not check priority.
  if (pair->nominateOnBindingSuccess) {
    auto current = agent->getCurrentGenerationPair();
    if (!current) {
      agent->setSelectedPair(pair);
    } else if (pair != current && ((agent->lite && !agent->enableUseCandidateCheckPriority) ||
                                   pair->priority() >= current->priority())) {
      agent->setSelectedPair(pair);
    } else if (pair != current) {
      agent->log->Tracef("Ignore nominate new pair {}, already nominated pair {}", pair->String(), current->String());
    }
  }
  pair->UpdateRoundTripTime(match.rtt);
}

// Sends a nomination for a chosen pair. A value of 0, or renomination being disabled, gives an
// ordinary USE-CANDIDATE request, whose answer selects the pair only if none is selected. An empty
// error means the request was built and handed on, not that the peer agreed; that shows in
// HandleSuccessResponse.
Error Agent::sendNominationRequest(const std::shared_ptr<CandidatePair>& pair, uint32_t value) {
  std::optional<uint32_t> nomination;
  if (enableRenomination && value != 0) nomination = value;
  auto m = BuildBindingRequest(*this, *pair->Local, RequestShape{true, true, nomination});
  if (!m) return WithCause("failed to build nomination request: " + m.error().text(), m.error());
  if (nomination) {
    log->Tracef("Sending renomination request from {} to {} with nomination value {}", pair->Local->String(),
                pair->Remote->String(), value);
  }
  sendBindingRequest(*m, pair->Local, pair->Remote);
  return Error();
}

void liteSelector::ContactCandidates() {
  if (controlling) {
    inner->ContactCandidates();
  } else {
    // No inner step runs here, so this path sends neither pings nor keepalives and just lets the
    // agent check the pair in use.
    agent->validateSelectedPair();
  }
}

}  // namespace brindlex::ice
