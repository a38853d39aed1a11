// The binding exchange: requests out and the table awaiting their answers,
// success responses, inbound dispatch with its user-name and integrity
// checks, peer-reflexive learning and the role conflict.
#include <fmt/format.h>

#include <algorithm>

#include "core/ice/agent.h"
#include "core/ice/net.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

using Clock = std::chrono::steady_clock;
// Age at which an unanswered request is forgotten. A success response arriving later finds no
// entry and so can't be matched.
constexpr auto kMaxBindingRequestAge = std::chrono::seconds(4);

std::string RoleText(bool controlling) { return controlling ? "controlling" : "controlled"; }

}  // namespace

// The request is entered in the pending table before it is sent, so even an immediate answer finds
// its entry. Building and signing the message is the caller's job; here it is only read for its
// transaction ID and nomination attributes.
void Agent::sendBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                               const std::shared_ptr<Candidate>& remote) {
  log->Tracef("Ping STUN from {} to {}", local->String(), remote->String());
  std::optional<uint32_t> nomination;
  // The nomination attribute's type number is an agent setting, so it is passed in for the lookup.
  // Without the attribute the value stays nullopt, which remains distinct from a nomination of
  // zero.
  if (auto attr = stun::NominationAttribute::GetFromWithType(m, nominationAttribute)) nomination = attr->value;
  const auto now = Clock::now();
  // Purging on each send keeps the table limited to recent requests even if no answer ever comes
  // in.
  invalidatePendingBindingRequests(now);
  bindingRequest request;
  request.timestamp = now;
  request.transactionID = m.transaction_id();
  if (remote->addr()) request.destination = *remote->addr();
  request.local = local;
  request.isUseCandidate = stun::UseCandidateAttr::IsSet(m);
  request.nominationValue = nomination;
  pendingBindingRequests.push_back(std::move(request));
  if (auto pair = findPair(*local, *remote)) {
    pair->UpdateRequestSent();
  } else {
    // A missing pair costs only the statistics update; the request stays pending and is still
    // sent.
    log->Warnf("Failed to find pair for add binding request from {} to {}", local->String(), remote->String());
  }
  if (pathObserver) {
    PathEvent event;
    event.Kind = "request_prepared";
    event.Local = local;
    event.Remote = remote;
    event.Nomination = stun::UseCandidateAttr::IsSet(m);
    pathObserver->ObserveICEPath(event);
  }
  sendSTUN(m, local, remote);
}

// The limit is inclusive: an entry aged exactly 4 s is dropped, one aged 3.999 s stays. Ages come
// from the steady clock, so changes to the wall clock can't expire or prolong an entry.
void Agent::invalidatePendingBindingRequests(Clock::time_point now) {
  const size_t before = pendingBindingRequests.size();
  std::erase_if(pendingBindingRequests,
                [&](const bindingRequest& r) { return now - r.timestamp >= kMaxBindingRequestAge; });
  if (const size_t dropped = before - pendingBindingRequests.size(); dropped > 0) {
    log->Tracef("Discarded {} binding requests because they expired", dropped);
  }
}

// An answer matches only if the transaction ID, the local candidate object and the source address
// all agree with the request. The matched entry is removed, so a duplicate of the same response
// finds nothing. Stale entries are purged first and can't match either.
Agent::BindingMatch Agent::handleInboundBindingSuccess(const std::shared_ptr<Candidate>& local,
                                                       const net::Addr& from, const stun::TransactionId& id) {
  const auto now = Clock::now();
  invalidatePendingBindingRequests(now);
  bool same_id = false;
  for (auto it = pendingBindingRequests.begin(); it != pendingBindingRequests.end(); ++it) {
    // An ID match with the wrong endpoint doesn't end the search; it is remembered so that the
    // observer can tell a response from an unexpected address apart from an unknown transaction.
    if (it->transactionID != id) continue;
    same_id = true;
    if (it->local.get() == local.get() && addrEqual(it->destination, from)) {
      // The third value is the round-trip time, measured from the moment the request was recorded.
      BindingMatch match{true, std::move(*it), std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->timestamp)};
      pendingBindingRequests.erase(it);
      return match;
    }
  }
  if (same_id && pathObserver) {
    PathEvent event;
    event.Kind = "response_pending_endpoint_mismatch";
    event.Local = local;
    event.Source = from;
    pathObserver->ObserveICEPath(event);
  }
  return {};
}

// Convenience form for the current session: signs with the current local password and looks up the
// pair itself.
void Agent::sendBindingSuccess(const stun::Message& request, const std::shared_ptr<Candidate>& local,
                               const std::shared_ptr<Candidate>& remote) {
  sendBindingSuccessForPair(request, local, remote, localPwd, findPair(*local, *remote));
}

// Password and pair are parameters, so a caller can answer with credentials other than the current
// ones. The pair may be null, which costs only its response counter; a remote without a usable
// address gets no answer.
void Agent::sendBindingSuccessForPair(const stun::Message& request, const std::shared_ptr<Candidate>& local,
                                      const std::shared_ptr<Candidate>& remote, const std::string& pwd,
                                      const std::shared_ptr<CandidatePair>& pair) {
  if (!remote->addr()) {
    log->Warnf("Failed to parse address: {}; error: {}", remote->String(), "no resolved address");
    return;
  }
  auto parsed = parseAddr(*remote->addr());
  if (!parsed) {
    log->Warnf("Failed to parse address: {}; error: {}", remote->addr()->String(), parsed.error().text());
    return;
  }
  stun::Message out(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse},
                    request.transaction_id());
  // Tells the peer the address its request came from, which is how it discovers its own reflexive
  // address. The attribute carries just IP and port, so wrapping them as UDP loses nothing for a
  // TCP remote.
  stun::AddXorAddress(out, stun::kAttrXorMappedAddress,
                      stun::FromNetAddr(net::Addr::UDP(parsed->ip, parsed->port)));
  // The order is fixed by STUN: the integrity code covers the attributes before it, and the
  // fingerprint must come last. An attribute added after either would make the message fail
  // verification.
  stun::AddMessageIntegrity(out, stun::ShortTermKey(pwd));
  stun::AddFingerprint(out);
  if (pair) {
    pair->UpdateResponseSent();
  } else {
    log->Warnf("Failed to find pair for add binding response from {} to {}", local->String(), remote->String());
  }
  sendSTUN(out, local, remote);
}

// Looks only in the table for the given network type, so the same IP and port over UDP and TCP are
// different remotes. IPs are compared as text, which requires candidates to store them in the form
// String() produces. Null means unparsable or unknown.
std::shared_ptr<Candidate> Agent::findRemoteCandidate(NetworkType type, const net::Addr& addr) const {
  auto parsed = parseAddr(addr);
  if (!parsed) {
    log->Warnf("Failed to parse address: {}; error: {}", addr.String(), parsed.error().text());
    return nullptr;
  }
  auto it = remoteCandidates.find(type);
  if (it == remoteCandidates.end()) return nullptr;
  const std::string ip_text = parsed->ip.String();
  for (const auto& c : it->second) {
    if (c->Address() == ip_text && c->Port() == parsed->port) return c;
  }
  return nullptr;
}

// Gives the remote that non-STUN data came from and marks it as seen. Null means the source is no
// known candidate; none is learned from such data, unlike from a binding request.
std::shared_ptr<Candidate> Agent::validateNonSTUNTraffic(const Candidate& local, const net::Addr& addr) {
  auto remote = findRemoteCandidate(local.NetworkType(), addr);
  if (remote) remote->seen(false);
  return remote;
}

void Agent::handleInbound(const stun::Message& m, const std::shared_ptr<Candidate>& local, const net::Addr& from) {
  // An installed tap takes the message over completely. It runs before the null and shutdown
  // checks, so it must cope with any `local` itself.
  if (stunTap) {
    stunTap(m, local, from);
    return;
  }
  if (!local || local->contextDone()) return;
  const stun::MessageType type = m.type();
  // Only binding requests, indications and success responses go on. Binding error responses also
  // end here, with a trace line and no further effect.
  if (type.method != stun::Method::kBinding ||
      !(type.cls == stun::Class::kRequest || type.cls == stun::Class::kIndication ||
        type.cls == stun::Class::kSuccessResponse)) {
    log->Tracef("Unhandled STUN from {} to {} class({}) method({})", from.String(), local->String(),
                stun::ClassName(type.cls), stun::MethodName(type.method));
    return;
  }
  // The retained relay pair gets the first look, and true ends the dispatch. It has to precede the
  // checks below, which use the current credentials and candidate tables.
  if (handleRetainedRelaySTUN(m, local, from)) return;
  std::shared_ptr<Candidate> remote = findRemoteCandidate(local->NetworkType(), from);
  if (type.cls == stun::Class::kRequest) {
    remote = handleInboundRequest(remote, local, from, m);
    if (!remote) return;
  } else if (type.cls == stun::Class::kSuccessResponse) {
    if (!handleInboundResponse(remote, local, from, m)) return;
  }
  // Reached only if the handler accepted the message. An indication skips both handlers and needs
  // no answer, so all it does is mark an already known remote as seen.
  if (remote) remote->seen(false);
}

// Returns the remote the request belongs to, possibly one just learned, or null if the request
// must go no further. Username and integrity are checked before anything is created, so a request
// without the right credentials can't add a candidate or touch the role.
std::shared_ptr<Candidate> Agent::handleInboundRequest(std::shared_ptr<Candidate> remote,
                                                       const std::shared_ptr<Candidate>& local,
                                                       const net::Addr& from, const stun::Message& m) {
  const bool use_candidate = stun::UseCandidateAttr::IsSet(m);
  log->Tracef("Inbound STUN (Request) from {} to {}, useCandidate: {}", from.String(), local->String(), use_candidate);
  auto refuse = [&](std::string_view kind) {
    if (!pathObserver) return;
    PathEvent event;
    event.Kind = std::string(kind);
    event.Local = local;
    event.Remote = remote;
    event.Source = from;
    pathObserver->ObserveICEPath(event);
  };
  // ICE puts the receiver's fragment first: with local fragment "abc" and remote "xyz", the peer
  // must send "abc:xyz". Requests sent by this side carry the reverse.
  if (Error err = stun::AssertUsername(m, localUfrag + ":" + remoteUfrag)) {
    refuse("request_bad_username");
    inputWarnings.Warnf(log.get(), "Discard request with wrong username from ({}), {}", from.String(), err.text());
    return nullptr;
  }
  // A request is signed with the receiver's password, hence localPwd here and remotePwd for the
  // responses in handleInboundResponse().
  if (Error err = stun::CheckMessageIntegrity(m, stun::ShortTermKey(localPwd))) {
    refuse("request_bad_integrity");
    inputWarnings.Warnf(log.get(), "Discard request with broken integrity from ({}), {}", from.String(), err.text());
    return nullptr;
  }
  if (!remote) {
    // The count is reset lazily, at the first unknown source after a restart, so each ICE
    // generation starts with a full allowance.
    if (const uint64_t generation = restartGeneration.load(); prflxGeneration != generation) {
      prflxGeneration = generation;
      prflxLearned = 0;
    }
    // Limits how many candidates one generation can learn from requests. Once it is reached, known
    // remotes are still served and only new sources are refused. prflxRefused isn't reset with the
    // generation, so the logged number is a running total.
    if (prflxLearned >= kMaxPeerReflexivePerGeneration) {
      const uint64_t refused = prflxRefused.fetch_add(1) + 1;
      inputWarnings.Warnf(log.get(),
                          "Discard request from ({}): more than {} peer-reflexive candidates in one ICE generation "
                          "({} refused)",
                          from.String(), kMaxPeerReflexivePerGeneration, refused);
      return nullptr;
    }
    auto parsed = parseAddr(from);
    if (!parsed) {
      log->Errorf("Failed to create parse remote net.Addr when creating remote prflx candidate: {}",
                  parsed.error().text());
      return nullptr;
    }
    CandidatePeerReflexiveConfig config;
    config.Network = std::string(String(parsed->network_type));
    config.Address = parsed->ip.String();
    config.Port = parsed->port;
    config.Component = local->Component();
    // The peer states in PRIORITY what a candidate learned from this check should be worth;
    // without the attribute the config keeps its default.
    if (auto priority = stun::PriorityAttr::GetFrom(m)) config.Priority = priority->value;
    auto prflx = NewCandidatePeerReflexive(config);
    if (!prflx) {
      log->Errorf("Failed to create new remote prflx candidate ({})", prflx.error().text());
      return nullptr;
    }
    remote = *prflx;
    log->Debugf("Adding a new peer-reflexive candidate: {} ", remote->String());
    if (!addRemoteCandidate(remote)) return nullptr;
    // Counted only after the table has accepted the candidate, so failed attempts don't use up the
    // allowance.
    ++prflxLearned;
  }
  if (auto control = stun::AttrControl::GetFrom(m)) {
    const bool peer_controlling = control->role == stun::Role::kControlling;
    // Equal flags mean both sides claim the same role. The request is then dropped whether or not
    // the role changes, so the selector never acts on it, though a candidate learned above
    // remains. A request without a role attribute skips the check.
    if (peer_controlling == isControlling.load()) {
      handleRoleConflict(m, local, remote, *control);
      return nullptr;
    }
  }
  if (pathObserver) {
    PathEvent event;
    event.Kind = "request_accepted";
    event.Local = local;
    event.Remote = remote;
    event.Nomination = use_candidate;
    pathObserver->ObserveICEPath(event);
  }
  if (auto selector = getSelector()) selector->HandleBindingRequest(m, local, remote);
  return remote;
}

// Integrity comes before the source check, so an unknown source is reported only for a correctly
// signed response. Responses never create candidates. True means accepted, even if no selector was
// there to process it; matching against the pending table isn't done here.
bool Agent::handleInboundResponse(const std::shared_ptr<Candidate>& remote, const std::shared_ptr<Candidate>& local,
                                  const net::Addr& from, const stun::Message& m) {
  if (Error err = stun::CheckMessageIntegrity(m, stun::ShortTermKey(remotePwd))) {
    if (pathObserver) {
      PathEvent event;
      event.Kind = "response_bad_integrity";
      event.Local = local;
      event.Remote = remote;
      event.Source = from;
      pathObserver->ObserveICEPath(event);
    }
    inputWarnings.Warnf(log.get(), "Discard success response with broken integrity from ({}), {}",
                        from.String(), err.text());
    return false;
  }
  if (!remote) {
    if (pathObserver) {
      PathEvent event;
      event.Kind = "response_unknown_source";
      event.Local = local;
      event.Source = from;
      pathObserver->ObserveICEPath(event);
    }
    inputWarnings.Warnf(log.get(), "Discard success message from ({}), no such remote", from.String());
    return false;
  }
  if (pathObserver) {
    PathEvent event;
    event.Kind = "response_received";
    event.Local = local;
    event.Remote = remote;
    pathObserver->ObserveICEPath(event);
  }
  if (auto selector = getSelector()) selector->HandleSuccessResponse(m, local, remote, from);
  return true;
}

// The larger tie-breaker ends up controlling, and a tie counts as larger on this side. With ours 5
// and theirs 9: if both are controlling, this side switches to controlled; if both are controlled,
// it keeps its role and answers 487 so that the peer switches.
void Agent::handleRoleConflict(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                               const std::shared_ptr<Candidate>& remote, const stun::AttrControl& peer) {
  const bool controlling = isControlling.load();
  const bool greater_or_equal = tieBreaker >= peer.tie_breaker;
  inputWarnings.Warnf(log.get(), "Role conflict local and remote same role({}), localIsGreaterOrEqual({})",
                      RoleText(controlling), greater_or_equal);
  const bool keep = controlling ? greater_or_equal : !greater_or_equal;
  if (keep) {
    stun::Message out(stun::MessageType{stun::Method::kBinding, stun::Class::kErrorResponse}, m.transaction_id());
    // 487 is the ICE code that asks the sender to change its role. The answer is signed with the
    // local password, like a success response.
    stun::AddErrorCode(out, stun::ErrorCodeValue{487, "Role Conflict"});
    stun::AddMessageIntegrity(out, stun::ShortTermKey(localPwd));
    stun::AddFingerprint(out);
    sendSTUN(out, local, remote);
    return;
  }
  // The new role is stored before setSelector() runs, so the selector is set up under it. No reply
  // is sent in this branch.
  isControlling.store(!controlling);
  setSelector();
}

}  // namespace brindlex::ice
