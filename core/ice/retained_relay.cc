// Relay paths kept across an ICE restart: retaining the selected relay pair,
// its keepalive probes and its own answers with the old generation's
// credentials, and its release once the new pair carries data.
#include "core/ice/agent.h"
#include "core/ice/net.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

using Clock = std::chrono::steady_clock;
// A probe is resent unchanged until it is this old; a response to it counts
// only while it is younger.
constexpr auto kProbeLifetime = std::chrono::seconds(4);


}  // namespace

// Both tests are needed: releaseRetainedRelay() clears the receive pair but leaves the
// retainedRelay flag set.
bool Agent::checkingRelayReplacement() const {
  std::shared_ptr<CandidatePair> selected = getSelectedPair();
  return selected && selected->Local->retainedRelay.load() && selected->Local->getRelayReceivePair() != nullptr;
}

std::shared_ptr<CandidatePair> Agent::retainedPairFor(const Candidate* local) const {
  auto it = retainedRelay_.find(local);
  return it == retainedRelay_.end() ? nullptr : it->second.pair;
}

// The nominated pair is considered only once the selected one was kept, and then it need not
// involve a relay, because retainRelayPath() skips its type test when a path is already retained.
void Agent::retainRelayPaths() {
  retainRelayPath(getSelectedPair());
  if (!hasRetainedRelay()) return;
  std::shared_ptr<pairCandidateSelector> selector = getSelector();
  if (auto* controlling = dynamic_cast<controllingSelector*>(selector.get())) {
    retainRelayPath(controlling->nominatedPair);
  }
}

void Agent::retainRelayPath(const std::shared_ptr<CandidatePair>& pair) {
  if (!pair || pair->state != CandidatePairState::kSucceeded) return;
  // All four values are copied below to sign probes and check answers, so this must run while they
  // still belong to the old generation.
  if (localUfrag.empty() || localPwd.empty() || remoteUfrag.empty() || remotePwd.empty()) return;
  const std::shared_ptr<Candidate>& local = pair->Local;
  if (!IsUDP(local->NetworkType())) return;
  if (!hasRetainedRelay() && local->Type() != CandidateType::kRelay && pair->Remote->Type() != CandidateType::kRelay) {
    return;
  }
  // Shared sockets and rewritten addresses cannot be told apart per generation.
  if (udpMux || udpMuxSrflx || tcpMux || addressRewriteMapper) return;
  if (!local->socket() || retainedRelay_.contains(local.get())) return;

  publishNativePath(getSelectedPair(), /*retained=*/true, /*reset=*/false);
  // Set before the flag, so a reader that sees the flag in checkingRelayReplacement() also finds
  // the pair.
  local->setRelayReceivePair(pair);
  local->retainedRelay.store(true);
  // A local candidate of another type, kept for its relay remote, gets no writer.
  if (local->Type() == CandidateType::kRelay) startRestartSTUNSender(*this, local);
  retainedRelayPath path;
  path.pair = pair;
  path.localUfrag = localUfrag;
  path.localPwd = localPwd;
  path.remoteUfrag = remoteUfrag;
  path.remotePwd = remotePwd;
  // The role is frozen with the credentials; later role changes do not affect this path.
  path.controlling = isControlling.load();
  retainedRelay_.emplace(local.get(), std::move(path));
  retainedCount_.store(retainedRelay_.size());
}

void Agent::releaseRetainedRelay(const Candidate* base) {
  auto it = retainedRelay_.find(base);
  if (it == retainedRelay_.end()) return;
  // The copy keeps both candidates alive once the entry is erased; base may point to one of them.
  std::shared_ptr<CandidatePair> pair = it->second.pair;
  retainedRelay_.erase(it);
  retainedCount_.store(retainedRelay_.size());
  pair->Local->setRelayReceivePair(nullptr);
  closeCandidate(pair->Local);
  closeCandidate(pair->Remote);
  publishNativePath(getSelectedPair(), hasRetainedRelay(), /*reset=*/false);
}

// Starts from begin() each time because every release erases the entry it was given.
void Agent::releaseAllRetainedRelays() {
  while (!retainedRelay_.empty()) releaseRetainedRelay(retainedRelay_.begin()->first);
}

void Agent::closeCandidate(const std::shared_ptr<Candidate>& c) {
  if (Error err = c->close()) log->Warnf("Failed to close candidate {}: {}", c->String(), err.text());
  // Must follow close(), which wakes the writer. The wait lasts until a write in progress returns,
  // and it happens even if close() failed.
  if (auto sender = c->stunSender()) sender->waitDone();
}

// Releases outdated paths first, then probes the selected one if it is still retained. The result
// is false when validateSelectedPair() ended the retained selection or the new remote credentials
// are not known yet.
bool Agent::contactRetainedRelays() {
  const std::shared_ptr<CandidatePair> selected = getSelectedPair();
  const auto now = Clock::now();
  const std::shared_ptr<relayTrafficObservation> traffic = getSelectedRelayTraffic();
  const bool selected_retained = selected && retainedPairFor(selected->Local.get()) == selected;
  // Data received over a selected pair that is not itself retained proves the replacement works,
  // so every retained path goes at once.
  const bool wholesale = traffic && selected && traffic->pair == selected && !selected_retained &&
                         traffic->received.load();
  std::vector<const Candidate*> release;
  for (const auto& [base, path] : retainedRelay_) {
    if (path.pair == selected) continue;
    // A zero failedTimeout turns expiry off. With 5 s disconnected and 25 s failed, a path goes
    // after more than 30 s without anything received.
    const bool timed_out = failedTimeout != Duration{0} &&
                           std::chrono::system_clock::now() - path.pair->Remote->LastReceived() >
                               disconnectedTimeout + failedTimeout;
    if (wholesale || timed_out) release.push_back(base);
  }
  // Done after the loop because a release erases from the map being iterated.
  for (const Candidate* base : release) releaseRetainedRelay(base);

  if (!checkingRelayReplacement()) return true;
  validateSelectedPair();
  // Asked again because validation can change the selection; it also guarantees that
  // getSelectedPair() below is not null.
  if (!checkingRelayReplacement()) return false;
  if (keepaliveInterval != Duration{0}) {
    auto it = retainedRelay_.find(getSelectedPair()->Local.get());
    // An empty lastProbe makes the first pass probe at once. With a 2 s interval, the next probe
    // goes out on the first pass at least 2 s later.
    if (it != retainedRelay_.end() &&
        (!it->second.lastProbe || now - *it->second.lastProbe >= keepaliveInterval)) {
      pingRetainedRelay(it->second, now);
    }
  }
  return !remoteUfrag.empty() && !remotePwd.empty();
}

void Agent::pingRetainedRelay(retainedRelayPath& path, Clock::time_point now) {
  // With probes every 2 s, one built at 0 s is resent with the same transaction id at 2 s and
  // replaced at 4 s. An answered probe clears pending, so the next one is new.
  if (!path.pending || now - path.pendingSince >= kProbeLifetime) {
    auto id = stun::NewTransactionId();
    if (!id) {
      log->Errorf("Failed to build retained relay keepalive: {}", id.error().text());
      // lastProbe is still unchanged here, so the next pass tries again without waiting for the
      // interval.
      return;
    }
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *id);
    // The receiver's fragment comes first; handleRetainedRelaySTUN() expects the mirrored order in
    // requests.
    stun::AddText(m, stun::kAttrUsername, path.remoteUfrag + ":" + path.localUfrag);
    stun::AttrControl{path.controlling ? stun::Role::kControlling : stun::Role::kControlled, tieBreaker}.AddTo(m);
    stun::PriorityAttr{path.pair->Local->Priority()}.AddTo(m);
    // Integrity covers the attributes added before it and the fingerprint must be last, so new
    // attributes belong above this line.
    stun::AddMessageIntegrity(m, stun::ShortTermKey(path.remotePwd));
    stun::AddFingerprint(m);
    path.pending = std::move(m);
    path.pendingSince = now;
  }
  path.lastProbe = now;
  path.pair->UpdateRequestSent();
  sendSTUN(*path.pending, path.pair->Local, path.pair->Remote);
}

// Returns true when the message is consumed, whether it was answered or dropped, and false only
// for a candidate that was never retained.
bool Agent::handleRetainedRelaySTUN(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                                    const net::Addr& from) {
  if (!local->retainedRelay.load()) return false;
  // From here on the message never reaches the ordinary dispatch.
  auto it = retainedRelay_.find(local.get());
  // The flag outlives the release, so late messages for a released path end here.
  if (it == retainedRelay_.end()) return true;
  retainedRelayPath& path = it->second;
  const std::shared_ptr<Candidate>& remote = path.pair->Remote;
  if (!remote->addr() || !addrEqual(from, *remote->addr())) return true;
  switch (m.type().cls) {
    case stun::Class::kSuccessResponse: {
      const auto now = Clock::now();
      // Accepts only the answer to the current probe, so a duplicate finds pending empty and is
      // dropped.
      if (!path.pending || path.pending->transaction_id() != m.transaction_id() ||
          now - path.pendingSince >= kProbeLifetime) {
        return true;
      }
      // The checks return an error on failure, so true means reject. Responses are keyed with the
      // remote password, requests below with the local one.
      if (stun::CheckMessageIntegrity(m, stun::ShortTermKey(path.remotePwd))) return true;
      path.pair->UpdateRoundTripTime(std::chrono::duration_cast<std::chrono::nanoseconds>(now - path.pendingSince));
      path.pending.reset();
      remote->seen(false);
      return true;
    }
    case stun::Class::kRequest: {
      if (stun::AssertUsername(m, path.localUfrag + ":" + path.remoteUfrag)) return true;
      if (stun::CheckMessageIntegrity(m, stun::ShortTermKey(path.localPwd))) return true;
      if (auto control = stun::AttrControl::GetFrom(m)) {
        // On a controlling path, a request claiming controlling is dropped and one claiming
        // controlled passes. A request without the attribute passes too.
        if ((control->role == stun::Role::kControlling) == path.controlling) return true;
      }
      path.pair->UpdateRequestReceived();
      remote->seen(false);
      // The path may be released by what the answer triggers; keep it alive.
      const std::shared_ptr<CandidatePair> pair = path.pair;
      sendBindingSuccessForPair(m, local, pair->Remote, path.localPwd, pair);
      return true;
    }
    // Indications and error responses are swallowed; an error leaves pending in place, so the
    // probe is still resent.
    default:
      return true;
  }
}

}  // namespace brindlex::ice
