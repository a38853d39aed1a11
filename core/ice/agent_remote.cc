// The candidate tables: remote intake (bounded per generation, on bounded
// workers), ".local" resolution, admission with its generation filter and
// peer-reflexive replacement, local candidates from gathering, and the table
// readers.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/thread.h"
#include "core/ice/active_tcp.h"
#include "core/ice/agent.h"
#include "core/ice/gather.h"
#include "core/ice/net.h"

namespace brindlex::ice {
namespace {

bool IsMulticastDNSName(std::string_view address) {
  return address.size() >= 6 && address.substr(address.size() - 6) == ".local";
}

const Error& ErrTooManyRemoteCandidates() {
  static const Error err = NewError(
      fmt::format("remote candidate refused: more than {} in one ICE generation", kMaxRemoteCandidatesPerGeneration));
  return err;
}

}  // namespace

void Agent::emitRemote(std::string_view kind, const std::shared_ptr<Candidate>& c,
                       const std::optional<net::Addr>& source) {
  // Without an observer no event is built, so callers need not test for one.
  if (!pathObserver) return;
  PathEvent event;
  event.Kind = std::string(kind);
  event.Remote = c;
  event.Source = source;
  pathObserver->ObserveICEPath(event);
}

// Takes a candidate from signalling and returns once it is queued; admission happens later on a
// worker. Null, ignored and queued candidates all return success, so an error means a refusal
// here: a closed phase, a ".local" candidate of the wrong class, or the generation's limit. Later
// failures show up as events and warnings.
Error Agent::AddRemoteCandidate(const std::shared_ptr<Candidate>& c) {
  if (!c) return Error();
  // Read on entry and carried along with the candidate, so admitRemote can tell whether a restart
  // came in between.
  const uint64_t generation = restartGeneration.load();
  // Comes before the filters below because under a phase the same filters run in admitPhaseRemote,
  // after the phase is released.
  if (std::shared_ptr<PhaseControl> control = getPhaseControl()) return addPhaseRemoteCandidate(c, generation, control);
  // An active TCP peer opens the connection itself, so there is nothing to dial.
  if (c->TCPType() == TCPType::kActive) {
    emitRemote("remote_ignored_tcp_active", c);
    log->Infof("Ignoring remote candidate with tcpType active: {}", c->String());
    return Error();
  }
  const bool multicast = c->Type() == CandidateType::kHost && IsMulticastDNSName(c->Address());
  if (multicast) {
    if (mDNSMode == MulticastDNSMode::kDisabled) {
      emitRemote("remote_ignored_mdns_disabled", c);
      inputWarnings.Warnf(log.get(), "Remote mDNS candidate added, but mDNS is disabled: ({})", c->Address());
      return Error();
    }
    // Needed before queueing: resolveAndAddMulticastCandidate casts to CandidateHost without
    // checking.
    if (!dynamic_cast<CandidateHost*>(c.get())) return NewError("failed to parse address");
  }
  // Held over the count, the submission and the increment, so that two callers cannot both take
  // the last place.
  std::lock_guard lock(intakeMu_);
  // The first candidate of a new generation starts the count again.
  if (intakeGeneration_ != generation) {
    intakeGeneration_ = generation;
    intakeCount_ = 0;
  }
  bool queued = false;
  if (intakeCount_ < kMaxRemoteCandidatesPerGeneration) {
    // Names go to a pool of their own because a query can wait for its full timeout, and plain
    // candidates should not queue behind it.
    queued = multicast ? resolver_.Submit([this, c, generation] { resolveAndAddMulticastCandidate(c, generation); })
                       : intake_.Submit([this, c, generation] {
                           // The caller has long returned by now, so an event and a warning are
                           // the only way to report this.
                           if (Error err = admitRemote(c, generation)) {
                             emitRemote("remote_failed", c);
                             inputWarnings.Warnf(log.get(), "Failed to add remote candidate {}: {}",
                                                 c->Address(), err.text());
                           }
                         });
  }
  if (!queued) return notQueued(c);
  // Counts what was queued. A refused candidate takes no place, but one later found to be a
  // duplicate or filtered does.
  ++intakeCount_;
  return Error();
}

// A candidate the intake did not take: after close it only fails quietly;
// otherwise the generation's limit refused it. Called under intakeMu_.
Error Agent::notQueued(const std::shared_ptr<Candidate>& c) {
  if (loop->Done()) {
    emitRemote("remote_failed", c);
    log->Warnf("Failed to add remote candidate {}: {}", c->Address(), taskloop::ErrClosed().text());
    return Error();
  }
  ++intakeRefused_;
  inputWarnings.Warnf(log.get(),
                      "Refused remote candidate {}: more than {} remote candidates in one ICE generation ({} refused)",
                      c->Address(), kMaxRemoteCandidatesPerGeneration, intakeRefused_);
  return ErrTooManyRemoteCandidates();
}

// Under a phase the candidate is one input of the control until it is
// admitted, dropped or failed, so the control never sees the remote side's
// candidates as handled while one is still on its way into the checklist.
// It waits until the phase is released in its family (any family for a
// ".local" name); a candidate of the other family is dropped silently.
Error Agent::addPhaseRemoteCandidate(const std::shared_ptr<Candidate>& c, uint64_t generation,
                                     const std::shared_ptr<PhaseControl>& control) {
  // From here the control counts an open input, and finish closes it. A path that left without
  // calling finish would keep the control waiting for this candidate.
  auto [finish, ok] = control->beginInput();
  if (!ok) return ErrPhaseClosed();
  // A ".local" name has no family until it is resolved, so it waits for whichever is released.
  const NetworkType wanted = IsMulticastDNSName(c->Address()) ? NetworkType::kUnspecified : c->NetworkType();
  // Shares the counter with AddRemoteCandidate, so the limit holds for the generation with or
  // without a phase.
  std::lock_guard lock(intakeMu_);
  if (intakeGeneration_ != generation) {
    intakeGeneration_ = generation;
    intakeCount_ = 0;
  }
  const bool queued = intakeCount_ < kMaxRemoteCandidatesPerGeneration &&
                      intake_.Submit([this, c, generation, control, finish, wanted] {
                        // A non-empty result means that the candidate is not to be admitted,
                        // because its family is not coming or the agent closed; the input is
                        // closed without an event.
                        if (control->awaitReady(closedCtx, wanted)) {
                          finish();
                          return;
                        }
                        if (Error err = admitPhaseRemote(c, generation, control, finish)) {
                          control->notePreparationError(err, false);
                          finish();
                        }
                      });
  if (!queued) {
    finish();
    return notQueued(c);
  }
  ++intakeCount_;
  return Error();
}

// Runs on the intake worker once the phase is released. It repeats the filters of
// AddRemoteCandidate and then admits the candidate or hands it to the resolver. A returned error
// is noted on the control by the caller; admission errors are noted here instead.
Error Agent::admitPhaseRemote(const std::shared_ptr<Candidate>& c, uint64_t generation,
                              const std::shared_ptr<PhaseControl>& control, const std::function<void()>& finish) {
  if (c->TCPType() == TCPType::kActive) {
    finish();
    emitRemote("remote_ignored_tcp_active", c);
    log->Infof("Ignoring remote candidate with tcpType active: {}", c->String());
    return Error();
  }
  if (c->Type() == CandidateType::kHost && IsMulticastDNSName(c->Address())) {
    // The mode comes from the control, not from the agent's mDNSMode.
    if (control->mdnsMode() == MulticastDNSMode::kDisabled) {
      finish();
      emitRemote("remote_ignored_mdns_disabled", c);
      inputWarnings.Warnf(log.get(), "Remote mDNS candidate added, but mDNS is disabled: ({})", c->Address());
      return Error();
    }
    if (!dynamic_cast<CandidateHost*>(c.get())) {
      finish();
      return NewError("failed to parse address");
    }
    // The input stays open across the handover: the resolver's worker calls finish after the query
    // and the admission are over. If the pool refuses the task, finish is called here, as nothing
    // else would.
    if (!resolver_.Submit([this, c, generation, finish] {
          resolveAndAddMulticastCandidate(c, generation);
          finish();
        })) {
      finish();
    }
    return Error();
  }
  // The error is noted before finish, so the control knows of it by the time the input counts as
  // handled.
  if (Error err = admitRemote(c, generation)) {
    control->notePreparationError(err, false);
    emitRemote("remote_failed", c);
    inputWarnings.Warnf(log.get(), "Failed to add remote candidate {}: {}", c->Address(), err.text());
  }
  finish();
  return Error();
}

// Runs the admission on the agent's loop. An error means that the loop did not run it; a candidate
// dropped for its generation, its phase or the address filter is still a success.
Error Agent::admitRemote(const std::shared_ptr<Candidate>& c, uint64_t generation) {
  return loop->Run(closedCtx, [&] {
    // Tested at the moment of adding, not of queueing: a candidate queued in generation 3 is
    // dropped if a restart has made it 4.
    if (generation != restartGeneration.load() || !phaseAllows(c->NetworkType())) {
      emitRemote("remote_ignored_generation", c);
      return;
    }
    addRemoteCandidate(c);
  });
}

void Agent::resolveAndAddMulticastCandidate(const std::shared_ptr<Candidate>& c, uint64_t generation) {
  // A local copy keeps the connection alive for the length of the query, whatever happens to the
  // member.
  std::shared_ptr<stun::MdnsConn> conn = mDNSConn;
  if (!conn) {
    emitRemote("remote_mdns_unavailable", c);
    return;
  }
  // With a gather timeout of 2 seconds the query gets 2 seconds; with zero or less it gets 5.
  const Duration timeout = stunGatherTimeout > Duration{0} ? stunGatherTimeout : Duration(std::chrono::seconds(5));
  auto [ctx, cancel] = Context::WithTimeout(closedCtx, timeout);
  emitRemote("remote_mdns_query", c);
  auto ip = conn->Query(ctx, c->Address());
  // The query's error and a failure to set the address share one path. The address must be set
  // before admission, since the address filter reads it. The cast relies on the class check made
  // before queueing.
  Error failed = ip ? static_cast<CandidateHost&>(*c).setIPAddr(*ip) : ip.error();
  if (failed) {
    emitRemote("remote_mdns_failed", c);
    inputWarnings.Warnf(log.get(), "Failed to discover mDNS candidate {}: {}", c->String(), failed.text());
    cancel(Error());
    return;
  }
  emitRemote("remote_mdns_resolved", c, c->addr());
  if (Error err = admitRemote(c, generation)) {
    emitRemote("remote_failed", c);
    inputWarnings.Warnf(log.get(), "Failed to add mDNS candidate {}: {}", c->String(), err.text());
  }
  cancel(Error());
}

// With no filter set, an address is not required. With one, a candidate whose address is missing
// or unreadable is refused, so it cannot slip past the filter.
bool Agent::shouldAcceptRemoteCandidate(const Candidate& c) {
  if (!remoteIPFilter) return true;
  if (!c.addr()) {
    inputWarnings.Warnf(log.get(), "Ignoring remote candidate with unparsable address \"{}\": {}",
                        c.Address(), "no resolved address");
    return false;
  }
  auto parsed = parseAddr(*c.addr());
  if (!parsed) {
    inputWarnings.Warnf(log.get(), "Ignoring remote candidate with unparsable address \"{}\": {}",
                        c.Address(), parsed.error().text());
    return false;
  }
  if (!remoteIPFilter(parsed->ip)) {
    inputWarnings.Warnf(log.get(), "Ignoring remote candidate filtered by remote IP policy: {}", c.String());
    return false;
  }
  return true;
}

// Adds a candidate to the table and pairs it; admitRemote calls it on the loop, which guards the
// tables. False means filtered; a duplicate returns true, as the candidate is already known.
bool Agent::addRemoteCandidate(const std::shared_ptr<Candidate>& c) {
  auto emit = [&](std::string_view kind) { emitRemote(kind, c); };
  if (!shouldAcceptRemoteCandidate(*c)) {
    emit("remote_filtered");
    return false;
  }
  auto& list = remoteCandidates[c->NetworkType()];
  for (const auto& existing : list) {
    if (existing->Equal(*c)) {
      emit("remote_duplicate");
      return true;
    }
  }
  // Before the candidate is listed and paired: a pair taken over from a peer-reflexive candidate
  // then already points at c, and the findPair test below does not make a second one.
  replaceRedundantPeerReflexiveCandidates(list, c);
  if (!disableActiveTCP && c->TCPType() == TCPType::kPassive &&
      (networkTypes.empty() ||
       std::find(networkTypes.begin(), networkTypes.end(), c->NetworkType()) != networkTypes.end())) {
    addRemotePassiveTCPCandidate(c);
  }
  list.push_back(c);
  emit("remote_added");
  // A passive TCP remote is left out because addRemotePassiveTCPCandidate makes a local candidate
  // for each local address and pairs it directly.
  if (c->TCPType() != TCPType::kPassive) {
    for (const auto& local : localCandidates[c->NetworkType()]) {
      if (!findPair(*local, *c)) addPair(local, c);
    }
  }
  requestConnectivityCheck();
  return true;
}

// When signalling delivers a candidate already found through checks, swaps it in for the
// peer-reflexive one at the same transport address. The existing pairs, the nomination, the
// selection and the caches move over, so a connection in use carries on. A peer-reflexive
// candidate replaces nothing.
void Agent::replaceRedundantPeerReflexiveCandidates(std::vector<std::shared_ptr<Candidate>>& list,
                                                    const std::shared_ptr<Candidate>& c) {
  if (c->Type() == CandidateType::kPeerReflexive) return;
  std::vector<std::shared_ptr<Candidate>> removed;
  // The old candidates leave the list first but are kept in removed, since the pairs still have to
  // be matched against them.
  std::erase_if(list, [&](const std::shared_ptr<Candidate>& existing) {
    if (existing->Type() != CandidateType::kPeerReflexive || !existing->transportAddressEqual(*c)) return false;
    removed.push_back(existing);
    return true;
  });
  for (const auto& old : removed) {
    // Carries over the last activity unless c has its own, so a live path does not look as if it
    // had never been used.
    if (old->LastReceived() != Instant{} && c->LastReceived() == Instant{}) c->setLastReceived(old->LastReceived());
    if (old->LastSent() != Instant{} && c->LastSent() == Instant{}) c->setLastSent(old->LastSent());
    for (auto& pair : checklist) {
      if (pair->Remote != old) continue;
      // Read before the swap and pinned as an override, so the change of candidate type does not
      // alter the pair's priority.
      const uint64_t priority = pair->priority();
      std::shared_ptr<CandidatePair> replacement = replacePairRemote(*pair, c);
      replacement->priorityOverride = priority;
      replacement->hasPriorityOverride = true;
      // pair is a reference into the checklist, so the next line overwrites it; this copy is what
      // the nomination and the selection are compared with.
      std::shared_ptr<CandidatePair> previous = pair;
      pair = replacement;
      pairsByID[replacement->ID()] = replacement;
      observePair(pathObserver.get(), "pair_remote_replaced", replacement.get());
      if (auto selector = getSelector()) {
        // The nominated pair lives in the controlling selector, which may be wrapped in a lite
        // one. Left alone, it would name a pair no longer in the checklist.
        auto* controlling = dynamic_cast<controllingSelector*>(selector.get());
        if (!controlling) {
          if (auto* lite_selector = dynamic_cast<liteSelector*>(selector.get())) {
            controlling = dynamic_cast<controllingSelector*>(lite_selector->wrapped());
          }
        }
        if (controlling && controlling->nominatedPair == previous) controlling->nominatedPair = replacement;
      }
      // The same holds for the selected pair.
      if (getSelectedPair() == previous) setSelectedPair(replacement);
    }
    // The caches of all local candidates are updated, whatever their network type, so they stop
    // leading to the removed candidate.
    for (auto& [type, locals] : localCandidates) {
      for (auto& local : locals) local->replaceRemoteCandidateCacheValues(old.get(), c);
    }
  }
}

// Link-local IPv6 addresses are ambiguous without an interface, so the remote borrows the local
// zone: fe80::1 dialled from fe80::2%eth0 becomes fe80::1%eth0. An address that is IPv4, not
// link-local or already zoned comes back unchanged, as does any address when the local one has no
// zone.
net::IPAddr remoteDialIPForLocalInterface(const net::IPAddr& remote, const net::IPAddr& local) {
  if (!remote.Is6() || !remote.zone().empty() || local.zone().empty()) return remote;
  if (!remote.IsLinkLocalUnicast() && !remote.IsLinkLocalMulticast()) return remote;
  return net::IPAddr::FromBytes(remote.bytes(), local.zone());
}

// Opens one active TCP candidate for each permitted local address of the remote's network type. A
// failure skips that address and goes on with the next.
void Agent::addRemotePassiveTCPCandidate(const std::shared_ptr<Candidate>& remote) {
  auto addrs = localInterfaces(*net, interfaceFilter, ipFilter, {remote->NetworkType()}, includeLoopback);
  if (!addrs) {
    log->Warnf("Failed to iterate local interfaces, host candidates will not be gathered {}", addrs.error().text());
    return;
  }
  for (const ifaceAddr& a : *addrs) {
    if (!remote->addr()) {
      log->Warnf("Failed to parse address: {}; error: {}", remote->Address(), "no resolved address");
      continue;
    }
    auto parsed = parseAddr(*remote->addr());
    if (!parsed) {
      log->Warnf("Failed to parse address: {}; error: {}", remote->Address(), parsed.error().text());
      continue;
    }
    const net::IPAddr dial_ip = remoteDialIPForLocalInterface(parsed->ip, a.addr);
    // Port 0 leaves the choice to the system.
    const net::Addr bind = net::Addr::TCP(a.addr, 0);
    // Made before the candidate because the candidate's port is read from it; without a TCP local
    // address the port is given as 0.
    auto conn = newActiveTCPConn(closedCtx, bind.String(), net::Addr::TCP(dial_ip, parsed->port), log);
    CandidateHostConfig config;
    config.Network = std::string(String(remote->NetworkType()));
    config.Address = a.addr.String();
    const net::Addr local = conn->LocalAddr();
    config.Port = local.protocol == net::Protocol::kTCP ? local.port : 0;
    config.Component = 1;
    config.TCPType = TCPType::kActive;
    auto c = NewCandidateHost(config);
    if (!c) {
      log->Warnf("Failed to create Active ICE-TCP Candidate: {}", c.error().text());
      // No candidate took the connection over, so it is closed here.
      if (Error err = conn->Close()) log->Warnf("Failed to close connection: {}", err.text());
      continue;
    }
    (*c)->start(this, conn, startedCtx);
    localCandidates[(*c)->NetworkType()].push_back(*c);
    candidateNotifier->EnqueueCandidate(*c);
    // Paired with this remote alone, since the connection dials just its address.
    addPair(*c, remote);
  }
}

// Takes a gathered candidate and its socket into the tables. A duplicate is closed together with
// its socket and still counts as success, so the caller must not go on using either. If ctx has
// ended, neither is touched and the error is returned.
Error Agent::addCandidate(const Context& ctx, const std::shared_ptr<Candidate>& c,
                          const std::shared_ptr<net::PacketConn>& socket) {
  if (ctx.Done()) return ctx.Err();
  Error result;
  Error err = loop->Run(ctx, [&] {
    // Checked again because ctx may have ended while the task waited for the loop.
    if (ctx.Done()) {
      result = ctx.Err();
      return;
    }
    auto& list = localCandidates[c->NetworkType()];
    for (const auto& existing : list) {
      if (!existing->Equal(*c)) continue;
      if (pathObserver) {
        PathEvent event;
        event.Kind = "local_duplicate";
        event.Local = c;
        event.Socket = socket;
        pathObserver->ObserveICEPath(event);
      }
      log->Debugf("Ignore duplicate candidate: {}", c->String());
      if (Error e = c->close()) log->Warnf("Failed to close duplicate candidate: {}", e.text());
      if (Error e = socket->Close()) log->Warnf("Failed to close duplicate candidate connection: {}", e.text());
      return;
    }
    // Set before the candidate is queued for the notifier, so what gets announced carries the
    // ufrag. A failure is logged and the candidate is used without it.
    if (Error e = c->AddExtension({"ufrag", localUfrag})) {
      log->Errorf("Failed to add ufrag extension to candidate: {}", e.text());
    }
    // Started before it is paired, as checks on the pair go out through its socket.
    c->start(this, socket, startedCtx);
    if (hasRetainedRelay() && c->Type() == CandidateType::kRelay) startRestartSTUNSender(*this, c);
    list.push_back(c);
    if (pathObserver) {
      PathEvent event;
      event.Kind = "local_added";
      event.Local = c;
      event.Socket = socket;
      pathObserver->ObserveICEPath(event);
    }
    // The mirror of the pairing in addRemoteCandidate: whichever side arrives later makes the
    // pairs.
    for (const auto& remote : remoteCandidates[c->NetworkType()]) addPair(c, remote);
    requestConnectivityCheck();
    PathEvent event;
    event.Local = c;
    // A location-tracked candidate is paired and checked like others but not announced, and
    // GetLocalCandidates leaves it out as well.
    if (c->isLocationTracked()) {
      event.Kind = "local_notifier_filtered";
      observePath(pathObserver.get(), event);
    } else {
      event.Kind = "local_notifier_queued";
      observePath(pathObserver.get(), event);
      candidateNotifier->EnqueueCandidate(c);
    }
  });
  // An error from the loop comes first; without one, result holds what the task itself found.
  return err ? err : result;
}

// The list is built on the loop and is the caller's own, but its entries are the live candidates.
Result<std::vector<std::shared_ptr<Candidate>>> Agent::GetLocalCandidates() {
  std::vector<std::shared_ptr<Candidate>> out;
  Error err = loop->Run(Context::Background(), [&] {
    for (const auto& [type, list] : localCandidates) {
      for (const auto& c : list) {
        if (!c->isLocationTracked()) out.push_back(c);
      }
    }
  });
  if (err) return Fail(err);
  return out;
}

Result<std::pair<std::string, std::string>> Agent::GetLocalUserCredentials() {
  std::pair<std::string, std::string> out;
  // Both strings are read in one task on the loop, so they belong to the same moment.
  Error err = loop->Run(Context::Background(), [&] { out = {localUfrag, localPwd}; });
  if (err) return Fail(err);
  return out;
}

Result<std::pair<std::string, std::string>> Agent::GetRemoteUserCredentials() {
  std::pair<std::string, std::string> out;
  Error err = loop->Run(Context::Background(), [&] { out = {remoteUfrag, remotePwd}; });
  if (err) return Fail(err);
  return out;
}

}  // namespace brindlex::ice
