/*
 * Builds an agent from a config and options, restarts it with new credentials, keeps its selected
 * pair and connection state, and takes it down again. Construction fills in the fields directly,
 * then creates the task loop and runs the first Restart on it; restarts do their work as loop
 * tasks, and closing the loop runs closingHook. The selected pair and the phase control have
 * mutexes of their own, so their getters need no loop task. State changes and pair selections
 * reach the handlers through notifiers, which are therefore closed after the loop. Outgoing STUN
 * messages go either to a candidate's sender queue or straight to its socket.
 */
#include "core/ice/agent.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "core/ice/agent_options.h"
#include "core/ice/gather.h"
#include "core/ice/net.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"

namespace brindlex::ice {
namespace {

constexpr size_t kReceiveBufferLimitBytes = 1000000;

// One generator, seeded on first use, serves the agents of the whole process. The mutex is needed
// because the standard engine may not be advanced by two threads at once.
uint64_t NextTieBreaker() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return rng();
}

bool Contains(const std::vector<CandidateType>& types, CandidateType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

const Error& ErrGracefulCloseFromHandler() {
  static const Error err = NewError("GracefulClose cannot be called from one of the agent's own handlers");
  return err;
}

}  // namespace

// A negative n marks work as done. The count stops at zero, and reaching it wakes the waiters:
// from 2, the first Add(-1) leaves 1 and wakes nobody, the second gives 0 and notifies.
void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

// Returns at once when nothing is pending. The predicate is checked again after a wake-up, so a
// waiter goes on waiting if new work was added in between.
void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

// The four contexts act as one-time signals, raised by calling the matching function: connected in
// setSelectedPair, closing in closeWith, started and closed in closingHook.
Agent::Agent() {
  std::tie(onConnected, onConnectedFn) = Context::WithCancel(Context::Background());
  std::tie(startedCtx, startedFn) = Context::WithCancel(Context::Background());
  std::tie(closedCtx, closedFn) = Context::WithCancel(Context::Background());
  std::tie(closingCtx, closingFn) = Context::WithCancel(Context::Background());
}

// Construction can fail before the loop exists, and closeWith uses the loop without a check, hence
// the condition.
Agent::~Agent() {
  if (loop) Close();
}

// Applies defaults to unset values alone: an explicit zero in the config is a set value and
// survives value_or. It runs before the options, which can still change the results.
void initWithDefaults(Agent& a, const AgentConfig& c) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  a.maxBindingRequests = c.MaxBindingRequests.value_or(7);
  a.hostAcceptanceMinWait = c.HostAcceptanceMinWait.value_or(Duration{0});
  a.srflxAcceptanceMinWait = c.SrflxAcceptanceMinWait.value_or(milliseconds(500));
  a.prflxAcceptanceMinWait = c.PrflxAcceptanceMinWait.value_or(seconds(1));
  // With relay as the sole type there is no better type to wait for, so the default wait drops
  // from two seconds to zero. An explicit wait in the config wins either way.
  const bool relay_only = c.CandidateTypes.size() == 1 && c.CandidateTypes[0] == CandidateType::kRelay;
  a.relayAcceptanceMinWait = c.RelayAcceptanceMinWait.value_or(relay_only ? Duration{0} : Duration(seconds(2)));
  a.stunGatherTimeout = c.STUNGatherTimeout.value_or(seconds(5));
  a.tcpPriorityOffset = c.TCPPriorityOffset.value_or(27);
  a.disconnectedTimeout = c.DisconnectedTimeout.value_or(seconds(5));
  a.failedTimeout = c.FailedTimeout.value_or(seconds(25));
  a.keepaliveInterval = c.KeepaliveInterval.value_or(seconds(2));
  a.checkInterval = c.CheckInterval.value_or(milliseconds(200));
  // An empty list means host, server-reflexive and relay, not none.
  a.candidateTypes = c.CandidateTypes.empty()
                         ? std::vector<CandidateType>{CandidateType::kHost, CandidateType::kServerReflexive,
                                                      CandidateType::kRelay}
                         : c.CandidateTypes;
}

// The order matters: config values first, then the options on top, then the checks that depend on
// both, then the resources, and last the loop with the first Restart. A failure returns the error
// and drops the half-built agent, so whatever is already open at that point has to be closed on
// the way out.
Result<std::shared_ptr<Agent>> newAgentFromConfig(const AgentConfig* config_or_none,
                                                  const std::vector<AgentOption>& options) {
  // A static empty config gives the reference below something that outlives the call when the
  // caller passes null.
  static const AgentConfig kEmpty;
  const AgentConfig& config = config_or_none ? *config_or_none : kEmpty;
  // Equal bounds are accepted: 5000 to 5000 is a range of one port, while 5000 to 4999 fails.
  if (config.PortMax < config.PortMin) return Fail(NewError("invalid port"));
  auto network_types = sanitizeTransportNetworkTypes(config.NetworkTypes);
  if (!network_types) return Fail(network_types.error());
  auto turn_types = sanitizeTransportNetworkTypes(config.TurnTransportProtocols);
  if (!turn_types) return Fail(turn_types.error());

  std::string mdns_name = config.MulticastDNSHostName;
  if (mdns_name.empty()) {
    auto generated = generateMulticastDNSName();
    if (!generated) return Fail(generated.error());
    mdns_name = *generated;
  }
  // A generated name passes through the same check as a configured one.
  if (!validMulticastDNSHostName(mdns_name)) {
    return Fail(NewError("invalid mDNS HostName, must end with .local and can only contain a single '.'"));
  }

  // A shared_ptr has to own the agent from the start, because a weak_ptr to it is handed out below
  // and Restart calls shared_from_this.
  std::shared_ptr<Agent> a(new Agent());
  a->mDNSName = mdns_name;
  a->mDNSMode = a->phaseMDNSMode = config.MulticastDNSMode.value_or(MulticastDNSMode::kQueryOnly);
  a->loggerFactory = config.LoggerFactory ? config.LoggerFactory : std::make_shared<net::DefaultLoggerFactory>();
  a->log = a->loggerFactory->NewLogger("ice");
  a->tieBreaker = NextTieBreaker();
  a->lite = config.Lite;
  a->networkTypes = *network_types;
  a->turnTransportProtocols = *turn_types;
  a->portMin = config.PortMin;
  a->portMax = config.PortMax;
  a->urls = config.Urls;
  a->net = config.Net;
  a->tcpMux = config.TCPMux;
  a->udpMux = config.UDPMux;
  a->udpMuxSrflx = config.UDPMuxSrflx;
  a->proxyDialer = config.ProxyDialer;
  a->userBindingRequestHandler = config.BindingRequestHandler;
  a->interfaceFilter = config.InterfaceFilter;
  a->ipFilter = config.IPFilter;
  a->remoteIPFilter = config.RemoteIPFilter;
  a->includeLoopback = config.IncludeLoopback;
  a->insecureSkipVerify = config.InsecureSkipVerify;
  a->disableActiveTCP = config.DisableActiveTCP;
  a->enableUseCandidateCheckPriority = config.EnableUseCandidateCheckPriority;
  initWithDefaults(*a, config);
  a->localUfrag = config.LocalUfrag;
  a->localPwd = config.LocalPwd;
  if (!config.NAT1To1IPs.empty()) {
    if (Error err = validateLegacyNAT1To1IPs(config.NAT1To1IPs)) return Fail(err);
    auto rules = legacyNAT1To1Rules(config.NAT1To1IPs, config.NAT1To1IPCandidateType);
    if (!rules) return Fail(rules.error());
    // The NAT list's rules are in place before the options run, so rules that options append come
    // after them and lose ties, which go to the first rule.
    a->addressRewriteRules = std::move(*rules);
  }

  for (const AgentOption& option : options) {
    if (Error err = option(*a)) return Fail(err);
  }
  // Taken again because an option may have changed the mode. This copy keeps the requested mode,
  // while mDNSMode is overwritten below with what createMulticastDNS reports.
  a->phaseMDNSMode = a->mDNSMode;
  // Has to follow the options, since the rules, the candidate types and the mDNS mode are final
  // just from here on.
  if (Error err = applyAddressRewriteMapping(*a)) return Fail(err);

  // The notifiers must exist before the loop does: once there is a loop, the destructor calls
  // Close, which uses all three without a check.
  a->connectionStateNotifier = std::make_unique<handlerNotifier>(a->handlers, a.get());
  a->candidateNotifier = std::make_unique<handlerNotifier>(a->handlers, a.get());
  a->selectedCandidatePairNotifier = std::make_unique<handlerNotifier>(a->handlers, a.get());

  if (!a->net) a->net = std::make_shared<net::StdNet>();
  // Stays null when the network object does not observe paths; the uses of pathObserver in the
  // state and send functions test for that.
  a->pathObserver = std::dynamic_pointer_cast<PathObserver>(a->net);
  auto interfaces = usableInterfaces(*a->net, a->interfaceFilter, a->networkTypes, a->includeLoopback);
  if (!interfaces) {
    return Fail(WithCause("error getting local interfaces: " + interfaces.error().text(), interfaces.error()));
  }
  // Under an address-family phase control each phase opens its own.
  auto phases = std::dynamic_pointer_cast<phaseProvider>(a->net);
  if (!phases || !phases->ICEPhaseControl()) {
    MulticastDNS mdns = createMulticastDNS(a->net, a->networkTypes, *interfaces, a->mDNSMode, a->mDNSName, *a->log,
                                           a->loggerFactory);
    a->mDNSConn = mdns.conn;
    a->mDNSMode = mdns.mode;
  }
  a->buf.SetLimitSize(kReceiveBufferLimitBytes);

  // The mDNS connection may be open by now, but there is no loop yet, so the destructor would not
  // close it. Failures between here and the creation of the loop therefore go through this helper.
  auto fail_closing_mdns = [&](Error err) {
    a->closeMulticastConn();
    return Fail(std::move(err));
  };
  if (a->lite && !(a->candidateTypes.size() == 1 && a->candidateTypes[0] == CandidateType::kHost)) {
    return fail_closing_mdns(NewError("lite agents must only use host candidates"));
  }
  // Server URLs serve server-reflexive and relay gathering; with neither type selected, a
  // configured URL is treated as a mistake and not ignored.
  if (!a->urls.empty() && !Contains(a->candidateTypes, CandidateType::kServerReflexive) &&
      !Contains(a->candidateTypes, CandidateType::kRelay)) {
    return fail_closing_mdns(NewError("agent does not need URL with selected candidate types"));
  }

  if (auto receiver = std::dynamic_pointer_cast<nativePathReceiver>(a->net)) {
    a->nativePathEnabled = true;
    // Handed over as a weak_ptr, so the network object does not keep the agent alive.
    receiver->SetNativePathSource(std::weak_ptr<NativePathSource>(a));
  }

  // The hook captures a raw pointer because a shared_ptr would form a cycle from agent to loop to
  // hook and back, and the agent would not be destroyed. The pointer stays valid since the agent
  // owns the loop.
  Agent* raw = a.get();
  a->loop = std::make_unique<taskloop::Loop>([raw] { raw->closingHook(); });
  // The first Restart sets the credentials and the selector through the same path as later ones.
  // The loop exists now, so a failure is cleaned up with a full Close.
  if (Error err = a->Restart(a->localUfrag, a->localPwd)) {
    a->closeMulticastConn();
    a->Close();
    return Fail(err);
  }
  a->constructed = true;
  return a;
}

Result<std::shared_ptr<Agent>> NewAgentWithOptions(const std::vector<AgentOption>& options) {
  return newAgentFromConfig(nullptr, options);
}

// Credentials are made before entering the loop, so a failure there leaves the running session
// untouched. The switch itself is one loop task, and other tasks see the state before or after it.
// The task captures credentials by reference, so Run must not return before the task has ended.
Error Agent::Restart(std::string ufrag, std::string pwd) {
  auto credentials = makeLocalCredentials(ufrag, pwd);
  if (!credentials) return credentials.error();
  return loop->Run(Context::Background(), [this, &credentials] {
    if (gatheringState != GatheringState::kNew) gatherCandidateCancel();
    // Still with the old credentials.
    retainRelayPaths();
    // fetch_add returns the old value, so the 1 is added again to get the new generation: a
    // counter at 4 becomes 5 and 5 is bound to the control.
    const uint64_t generation = restartGeneration.fetch_add(1) + 1;
    if (auto provider = std::dynamic_pointer_cast<phaseProvider>(net)) {
      std::shared_ptr<PhaseControl> control = provider->ICEPhaseControl();
      std::shared_ptr<PhaseControl> previous;
      {
        // The lock covers the swap alone; Cancel and bind run outside it, so code they call may
        // ask for the phase control without blocking.
        std::lock_guard lock(phaseMu_);
        previous = std::exchange(phaseControl_, control);
      }
      // A provider may hand back the same control for the new generation, which must then not be
      // cancelled.
      if (previous && previous != control) previous->Cancel();
      if (control) control->bind(shared_from_this(), generation);
    }
    publishNativePath(getSelectedPair(), hasRetainedRelay(), /*reset=*/true);
    // Must come before localUfrag is overwritten, since the muxes are told to drop connections by
    // the current value.
    removeUfragFromMux();
    localUfrag = credentials->ufrag;
    localPwd = credentials->pwd;
    remoteUfrag.clear();
    remotePwd.clear();
    gatheringState = GatheringState::kNew;
    checklist.clear();
    pairsByID.clear();
    pendingBindingRequests.clear();
    // While a retained relay is being replaced, the selected pair has to survive:
    // setSelectedPair(nullptr) would release the retained relays along with it.
    const bool replacing = checkingRelayReplacement();
    if (!replacing) setSelectedPair(nullptr);
    deleteAllCandidates();
    setSelector();
    // A replacement leaves the connection state alone and just asks for checks. Otherwise an agent
    // still in kNew stays there, and one that had moved on returns to checking.
    if (replacing) {
      requestConnectivityCheck();
    } else if (connectionState != ConnectionState::kNew) {
      updateConnectionState(ConnectionState::kChecking);
    }
  });
}

void Agent::Close() { closeWith(false); }

Error Agent::GracefulClose() {
  // A handler waiting for its own delivery to end would wait for ever, so the call is refused
  // before anything is closed.
  if (handlerNotifier::DeliveringFor(this)) return ErrGracefulCloseFromHandler();
  closeWith(true);
  return Error();
}

// Raises the closing signal and cancels the phase control first, so pending work can give up
// before the loop is closed. The steps after the loop deal with helpers that might still have
// posted tasks to it.
void Agent::closeWith(bool graceful) {
  closingFn(Error());
  // Held in a local so that the control cancelled here is the very one waited for below, even if
  // the member is replaced meanwhile.
  std::shared_ptr<PhaseControl> control = getPhaseControl();
  if (control) control->Cancel();
  loop->Close();
  // No remote input of the control outlives the agent.
  if (control) control->waitInputs();
  std::lock_guard close_lock(closeMu_);
  // The closing hook closed the mDNS connection, so a pending query ends,
  // and the loop refuses what the workers would still add.
  intake_.Close();
  resolver_.Close();
  // The notifiers come last because the closing hook still queues the kClosed state.
  connectionStateNotifier->Close(graceful);
  candidateNotifier->Close(graceful);
  selectedCandidatePairNotifier->Close(graceful);
}

// Runs as the loop closes. Gathering is cancelled and then awaited before the candidates are
// deleted, so no gathering run can add one afterwards. Unselecting the pair releases the retained
// relays, which deleteAllCandidates would otherwise leave open.
void Agent::closingHook() {
  gatherCandidateCancel();
  gatherCandidateRuns.Wait();
  setSelectedPair(nullptr);
  removeUfragFromMux();
  deleteAllCandidates();
  restartSTUNRuns.Wait();
  startedFn(Error());
  buf.Close();
  closeMulticastConn();
  // The state is set before the closed signal, so whoever wakes on closedCtx finds the agent in
  // kClosed already.
  updateConnectionState(ConnectionState::kClosed);
  closedFn(Error());
}

void Agent::closeMulticastConn() {
  if (!mDNSConn) return;
  // A failure is logged and not returned, because the callers are in the middle of a teardown that
  // has to go on.
  if (Error err = mDNSConn->Close()) log->Warnf("Failed to close mDNS Conn: {}", err.text());
}

// Works on the current localUfrag, so callers that change the credentials have to call it first.
// Each mux is optional.
void Agent::removeUfragFromMux() {
  if (tcpMux) tcpMux->RemoveConnByUfrag(localUfrag);
  if (udpMux) udpMux->RemoveConnByUfrag(localUfrag);
  if (udpMuxSrflx) udpMuxSrflx->RemoveConnByUfrag(localUfrag);
}

void Agent::deleteAllCandidates() {
  // The ends of retained paths stay open, held by their path only.
  std::vector<const Candidate*> retained_remotes;
  for (const auto& [base, path] : retainedRelay_) retained_remotes.push_back(path.pair->Remote.get());
  for (auto& [type, list] : localCandidates) {
    for (auto& c : list) {
      if (!retainedRelay_.contains(c.get())) closeCandidate(c);
    }
  }
  for (auto& [type, list] : remoteCandidates) {
    for (auto& c : list) {
      if (std::find(retained_remotes.begin(), retained_remotes.end(), c.get()) == retained_remotes.end()) {
        if (Error err = c->close()) log->Warnf("Failed to close candidate {}: {}", c->String(), err.text());
      }
    }
  }
  // Both lists are emptied completely, retained ends included; from then on those are reachable
  // through retainedRelay_ and no longer through the agent's lists.
  localCandidates.clear();
  remoteCandidates.clear();
}

// Setting the current state again does nothing, so handlers and the observer see real changes
// only. For kFailed, the pairs and candidates are gone before the new state is stored and
// announced. The nested setSelectedPair(nullptr) returns without touching the state, so the two
// functions do not recurse endlessly.
void Agent::updateConnectionState(ConnectionState state) {
  if (connectionState == state) return;
  if (state == ConnectionState::kFailed) {
    removeUfragFromMux();
    checklist.clear();
    pairsByID.clear();
    pendingBindingRequests.clear();
    setSelectedPair(nullptr);
    deleteAllCandidates();
  }
  log->Infof("Setting new connection state: {}", String(state));
  connectionState = state;
  if (pathObserver) {
    PathEvent event;
    event.Kind = "ice_" + std::string(String(state));
    pathObserver->ObserveICEPath(event);
  }
  connectionStateNotifier->EnqueueConnectionState(state);
}

// Null unselects the pair and releases the retained relays. A non-null pair is stored and
// published before the connected signal is raised, so whoever wakes on it finds the pair in place.
void Agent::setSelectedPair(const std::shared_ptr<CandidatePair>& pair) {
  if (!pair) {
    std::shared_ptr<CandidatePair> previous = getSelectedPair();
    // Reported before the pair is cleared, while it can still be named.
    if (previous) observePair(pathObserver.get(), "pair_unselected", previous.get());
    publishNativePath(nullptr, hasRetainedRelay(), false);
    {
      std::lock_guard lock(selectedMu_);
      selectedPair_.reset();
      selectedRelayTraffic_.reset();
    }
    releaseAllRetainedRelays();
    log->Trace("Unset selected candidate pair");
    return;
  }
  // A pair of a family the phase does not allow is never selected.
  if (!phaseAllows(pair->Local->NetworkType())) return;
  observePair(pathObserver.get(), "pair_selected", pair.get());
  pair->nominated = true;
  {
    std::lock_guard lock(selectedMu_);
    // Selecting the same pair again keeps its traffic observation. A different pair gets a fresh
    // one if a relay is being retained, and none otherwise.
    if (selectedPair_ != pair) {
      selectedRelayTraffic_.reset();
      if (hasRetainedRelay()) {
        selectedRelayTraffic_ = std::make_shared<relayTrafficObservation>();
        selectedRelayTraffic_->pair = pair;
      }
    }
    selectedPair_ = pair;
  }
  publishNativePath(pair, hasRetainedRelay(), false);
  log->Tracef("Set selected candidate pair: {}", pair->String());
  onConnectedFn(Error());
  updateConnectionState(ConnectionState::kConnected);
  selectedCandidatePairNotifier->EnqueueSelectedCandidatePair(pair);
}

// Returns a copy taken under the lock, so the caller's control stays alive even if Restart swaps
// the member right after.
std::shared_ptr<PhaseControl> Agent::getPhaseControl() const {
  std::lock_guard lock(phaseMu_);
  return phaseControl_;
}

// Without a phase control every network type is allowed.
bool Agent::phaseAllows(NetworkType t) const {
  std::shared_ptr<PhaseControl> control = getPhaseControl();
  return !control || control->Allows(t);
}

// Asks the network object itself and not the phase control; one that has no opinion on addresses
// allows them all.
bool Agent::phaseHostAddressAllowed(const net::IPAddr& ip) const {
  auto provider = std::dynamic_pointer_cast<phaseAddressProvider>(net);
  return !provider || provider->ICEPhaseAddressAllowed(ip);
}

std::shared_ptr<CandidatePair> Agent::getSelectedPair() const {
  std::lock_guard lock(selectedMu_);
  return selectedPair_;
}

// Null unless the current pair was selected while a relay was being retained.
std::shared_ptr<relayTrafficObservation> Agent::getSelectedRelayTraffic() const {
  std::lock_guard lock(selectedMu_);
  return selectedRelayTraffic_;
}

// A candidate with a sender gets the message queued, and the sender takes over from there;
// otherwise it is written at once in the caller's thread.
void Agent::sendSTUN(const stun::Message& msg, const std::shared_ptr<Candidate>& local,
                     const std::shared_ptr<Candidate>& remote) {
  if (auto sender = local->stunSender()) {
    sender->enqueue(*this, msg, local, remote);
    return;
  }
  // The attribute is looked up just when there is an observer, because the flag serves nothing but
  // its event.
  const bool nomination = pathObserver && msg.Contains(stun::kAttrUseCandidate);
  writeSTUN(msg.bytes(), local, remote, msg.type().cls, nomination);
}

// Returns nothing to the caller: a failed write ends in the trace log and, if there is an
// observer, in an event.
void Agent::writeSTUN(std::span<const uint8_t> bytes, const std::shared_ptr<Candidate>& local,
                      const std::shared_ptr<Candidate>& remote, stun::Class cls, bool nomination) {
  Result<size_t> written = 0;
  if (pathObserver) {
    PathObserver* observer = pathObserver.get();
    written = local->writeToObserved(bytes, *remote, [&](size_t count, const Error& err) {
      PathEvent event;
      // A write counts as done when there is no error and the full length went out; 60 of 100
      // bytes is reported as failed.
      event.Kind = !err && count == bytes.size() ? "binding_written" : "binding_write_failed";
      event.Local = local;
      event.Remote = remote;
      event.BindingClass = cls;
      event.Nomination = nomination;
      observer->ObserveICEPath(event);
    });
  } else {
    written = local->writeTo(bytes, *remote);
  }
  if (!written) log->Tracef("Failed to send STUN message: {}", written.error().text());
}

}  // namespace brindlex::ice
