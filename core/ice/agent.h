// The ICE agent record: its configuration as built from an AgentConfig, the
// defaults and options, the task loop that alone touches its state, the
// handler notifiers, the hooks found on its network, and its teardown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/ice/address_rewrite.h"
#include "core/ice/agent_config.h"
#include "core/ice/agent_handlers.h"
#include "core/ice/agent_stats.h"
#include "core/ice/bounded_executor.h"
#include "core/ice/candidate.h"
#include "core/ice/candidate_pair.h"
#include "core/ice/gather_servers.h"
#include "core/ice/mux.h"
#include "core/ice/network_hooks.h"
#include "core/ice/path_event.h"
#include "core/ice/phase_control.h"
#include "core/ice/phase_gather.h"
#include "core/ice/restart_stun.h"
#include "core/ice/selection.h"
#include "core/ice/taskloop.h"
#include "core/ice/turn_client.h"
#include "core/net/input_limiter.h"
#include "core/net/packet_buffer.h"
#include "core/net/tls_client.h"
#include "core/stun/attributes.h"
#include "core/stun/mdns_conn.h"
#include "core/stun/message.h"

namespace brindlex::ice {

class Agent;
class Conn;
// Applied in order during construction; the first failure aborts it.
using AgentOption = std::function<Error(Agent&)>;

// A binding request awaiting its answer.
struct bindingRequest {
  std::chrono::steady_clock::time_point timestamp;
  stun::TransactionId transactionID{};
  net::Addr destination;
  std::shared_ptr<Candidate> local;
  bool isUseCandidate = false;
  std::optional<uint32_t> nominationValue;
};

// Remote candidates handed in per ICE generation, at most this many; more
// are refused.
inline constexpr size_t kMaxRemoteCandidatesPerGeneration = 256;
// Peer-reflexive candidates learned from checks per ICE generation, a bound
// of its own beside the signalled ones; a check from a further new address
// gets no answer.
inline constexpr size_t kMaxPeerReflexivePerGeneration = 256;
// Threads that resolve ".local" remote candidates and dial passive TCP ones.
inline constexpr size_t kResolverThreads = 4;

// A count of running tasks that one can wait to reach zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// While retained relay paths exist: the newly selected pair and whether
// application data arrived over it from its remote address.
struct relayTrafficObservation {
  std::shared_ptr<CandidatePair> pair;
  std::atomic<bool> received{false};
};

// A selected relay path kept across an ICE restart, with the credentials
// and role of the generation in which it was selected and its keepalive
// probe.
struct retainedRelayPath {
  std::shared_ptr<CandidatePair> pair;
  std::string localUfrag;
  std::string localPwd;
  std::string remoteUfrag;
  std::string remotePwd;
  bool controlling = false;
  std::optional<std::chrono::steady_clock::time_point> lastProbe;  // none: never probed
  std::chrono::steady_clock::time_point pendingSince{};
  std::optional<stun::Message> pending;
};

class Agent final : public NativePathSource, public std::enable_shared_from_this<Agent> {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() override;

  // Handlers; each is used for every notification delivered after it is set.
  void OnConnectionStateChange(ConnectionStateHandler h) { handlers->SetConnectionState(std::move(h)); }
  void OnSelectedCandidatePairChange(SelectedCandidatePairHandler h) {
    handlers->SetSelectedCandidatePair(std::move(h));
  }
  void OnCandidate(CandidateHandler h) { handlers->SetCandidate(std::move(h)); }

  // Closes the task loop (the closing hook runs: candidates closed, state
  // Closed), then the notifiers without waiting for them: handlers may still
  // run after Close returns.
  void Close();
  // The same, then waits until every queued notification was delivered.
  // Refused from one of this agent's own handlers, which it would wait for.
  Error GracefulClose();
  // Whether Close has begun.
  bool closing() const { return loop->Done(); }

  ice::NativePathSnapshot NativePathSnapshot() const override;

  // Starting and connecting. Dial starts as the controlling agent, Accept as
  // the controlled one; both then wait until a pair is selected.
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string remote_ufrag, std::string remote_pwd);
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx, std::string remote_ufrag, std::string remote_pwd);
  Result<std::shared_ptr<Conn>> StartDial(std::string remote_ufrag, std::string remote_pwd);
  Result<std::shared_ptr<Conn>> StartAccept(std::string remote_ufrag, std::string remote_pwd);
  Error AwaitConnect(const Context& ctx);
  Error SetRemoteCredentials(std::string ufrag, std::string pwd);

  // Candidates. AddRemoteCandidate returns before the candidate is admitted.
  Error AddRemoteCandidate(const std::shared_ptr<Candidate>& c);
  // A gathered local candidate and its socket; the candidate is started,
  // paired and announced.
  Error addCandidate(const Context& ctx, const std::shared_ptr<Candidate>& c,
                     const std::shared_ptr<net::PacketConn>& socket);
  // Starts gathering host candidates on every usable local address; the
  // candidate handler sees each, then none at the end. Once per generation.
  Error GatherCandidates();
  Result<std::vector<std::shared_ptr<Candidate>>> GetLocalCandidates();
  Result<std::pair<std::string, std::string>> GetLocalUserCredentials();
  Result<std::pair<std::string, std::string>> GetRemoteUserCredentials();
  // Statistics; each is read on the task loop and is empty once it closed.
  std::vector<CandidatePairStats> GetCandidatePairsStats();
  std::optional<CandidatePairStats> GetSelectedCandidatePairStats();
  std::vector<CandidateStats> GetLocalCandidatesStats() { return getCandidatesStats(true); }
  std::vector<CandidateStats> GetRemoteCandidatesStats() { return getCandidatesStats(false); }
  std::vector<CandidateStats> getCandidatesStats(bool local);

  // Copies of the selected pair's candidates in a pair record of its own;
  // none when nothing is selected.
  Result<std::shared_ptr<CandidatePair>> GetSelectedCandidatePair();

  // Task-loop operations.
  //
  // Runs op on the task loop and waits for it; ctx bounds the wait for the
  // hand-over.
  Error run(const Context& ctx, std::function<void()> op) { return loop->Run(ctx, std::move(op)); }
  // Entering Failed drops every pair and candidate; every change is logged,
  // emitted as "ice_<State>" and queued to the connection-state handler.
  void updateConnectionState(ConnectionState state);
  // With a pair: selects it (nominated, Connected, queued to the handler);
  // with none: clears the selection.
  void setSelectedPair(const std::shared_ptr<CandidatePair>& pair);
  // The new credentials (empty ones generated), a new generation, the state
  // reset; on the task loop.
  Error Restart(std::string ufrag, std::string pwd);
  // Closes every local candidate and forgets local and remote candidates.
  void deleteAllCandidates();
  void removeUfragFromMux();
  // The remote candidate of local's network type at addr, marked as heard
  // from; none when there is none.
  std::shared_ptr<Candidate> validateNonSTUNTraffic(const Candidate& local, const net::Addr& addr);
  // A STUN message received on local from remote; handed on by the binding
  // exchange.
  void handleInbound(const stun::Message& msg, const std::shared_ptr<Candidate>& local, const net::Addr& remote);
  // STUN out: through the local candidate, reported to the path observer as
  // "binding_written" or "binding_write_failed".
  void sendSTUN(const stun::Message& msg, const std::shared_ptr<Candidate>& local,
                const std::shared_ptr<Candidate>& remote);
  void writeSTUN(std::span<const uint8_t> bytes, const std::shared_ptr<Candidate>& local,
                 const std::shared_ptr<Candidate>& remote, stun::Class cls, bool nomination);

  // Renomination (controlling; task loop). RenominateCandidate nominates the
  // pair of local and remote again with a fresh nomination value.
  Error RenominateCandidate(const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote);
  Error sendNominationRequest(const std::shared_ptr<CandidatePair>& pair, uint32_t value);
  // Type, round-trip and freshness score; 0 for none or a pair that has not
  // succeeded.
  double evaluateCandidatePairQuality(const CandidatePair* pair) const;
  bool shouldRenominate(const CandidatePair* current, const CandidatePair* candidate) const;
  std::shared_ptr<CandidatePair> findBestCandidatePair() const;
  void checkForAutomaticRenomination(std::chrono::steady_clock::time_point selector_start);
  void keepAliveCandidatesForRenomination();
  // Applies options on the task loop, in order, up to the first failure.
  Error UpdateOptions(const std::vector<AgentOption>& options);

  // Checks (task loop).
  // Makes the next check pass due now (from any thread).
  void requestConnectivityCheck() {
    if (loop) loop->Poke();
  }
  std::shared_ptr<CandidatePair> addPair(const std::shared_ptr<Candidate>& local,
                                         const std::shared_ptr<Candidate>& remote);
  std::shared_ptr<CandidatePair> findPair(const Candidate& local, const Candidate& remote) const;
  void pingAllCandidates();
  void checkKeepalive();
  bool validateSelectedPair();
  std::shared_ptr<CandidatePair> getBestAvailableCandidatePair() const;
  std::shared_ptr<CandidatePair> getBestValidCandidatePair() const;
  // None while a relay replacement is being checked.
  std::shared_ptr<CandidatePair> getCurrentGenerationPair() const {
    return checkingRelayReplacement() ? nullptr : getSelectedPair();
  }
  void setSelector();
  std::shared_ptr<pairCandidateSelector> getSelector() const;

  // The binding exchange (task loop).
  void sendBindingRequest(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                          const std::shared_ptr<Candidate>& remote);
  void invalidatePendingBindingRequests(std::chrono::steady_clock::time_point now);
  struct BindingMatch {
    bool matched = false;
    bindingRequest request;
    std::chrono::nanoseconds rtt{};
  };
  BindingMatch handleInboundBindingSuccess(const std::shared_ptr<Candidate>& local, const net::Addr& from,
                                           const stun::TransactionId& id);
  void sendBindingSuccess(const stun::Message& request, const std::shared_ptr<Candidate>& local,
                          const std::shared_ptr<Candidate>& remote);
  void sendBindingSuccessForPair(const stun::Message& request, const std::shared_ptr<Candidate>& local,
                                 const std::shared_ptr<Candidate>& remote, const std::string& pwd,
                                 const std::shared_ptr<CandidatePair>& pair);
  std::shared_ptr<Candidate> findRemoteCandidate(NetworkType type, const net::Addr& addr) const;
  // Whether the candidate is, or already was, in the remote table.
  bool addRemoteCandidate(const std::shared_ptr<Candidate>& c);

  // The address-family phase control of the current generation, or none.
  std::shared_ptr<PhaseControl> getPhaseControl() const;
  // Without a control every type is allowed; with one, its Allows.
  bool phaseAllows(NetworkType t) const;
  // The network's phaseAddressProvider answer; every address without it.
  bool phaseHostAddressAllowed(const net::IPAddr& ip) const;

  // Phased gathering. Every gathering step takes its network, network types
  // and mDNS mode from its context through these.
  std::shared_ptr<net::Net> networkForPhase(const Context& ctx) const;
  std::shared_ptr<net::ProxyDialer> dialerForPhase(const Context& ctx) const;
  MulticastDNSMode mdnsModeForPhase(const Context& ctx) const;
  // The entry for gathering steps' errors: a preferred run's network failure
  // releases the standby run, a cancelled run records nothing, anything else
  // under a phase is a preparation error.
  void recordPhaseError(const Context& ctx, const Error& err);
  void recordPhaseAllocationError(const Context& ctx, const Error& allocation, bool unanswered,
                                  const Error& socket_err);
  // The phased loop over released families; returns when the control finishes.
  void gatherPhaseCandidates(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers,
                             const std::shared_ptr<PhaseControl>& control);
  // Whether at least one relay path is retained across a restart.
  bool hasRetainedRelay() const { return retainedCount_.load() > 0; }
  // The selected pair is a retained path: the new generation is being
  // checked while data still flows over it.
  bool checkingRelayReplacement() const;
  // Restart's step: keeps the selected pair (and the controlling selector's
  // nominated one) when they run through a relay.
  void retainRelayPaths();
  void retainRelayPath(const std::shared_ptr<CandidatePair>& pair);
  void releaseRetainedRelay(const Candidate* base);
  void releaseAllRetainedRelays();
  // The check pass's upkeep of retained paths; false ends the pass.
  bool contactRetainedRelays();
  void pingRetainedRelay(retainedRelayPath& path, std::chrono::steady_clock::time_point now);
  // Inbound STUN on a retained path's local candidate; true when the
  // message was taken (answered or dropped) here.
  bool handleRetainedRelaySTUN(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                               const net::Addr& from);
  // Closes the candidate and waits for its restart STUN sender to end.
  void closeCandidate(const std::shared_ptr<Candidate>& c);
  // The pair of a retained path whose local candidate is local; none when
  // there is none. Task loop.
  std::shared_ptr<CandidatePair> retainedPairFor(const Candidate* local) const;

  // Read without the task loop.
  std::shared_ptr<CandidatePair> getSelectedPair() const;
  std::shared_ptr<relayTrafficObservation> getSelectedRelayTraffic() const;
  void observeInbound(const Candidate& base, const net::Addr& sender);
  PathObserver* pathObserverOrNone() const { return pathObserver.get(); }
  // The native path fact of pair (none: only the generation).
  static ice::NativePathSnapshot nativePathFact(const CandidatePair* pair, uint64_t generation, bool uncertain);

  // Address rewriting in gathering. The host answer replaces or extends
  // list (addresses announced for local); none drops local. The
  // server-reflexive and relay answers are the addresses to announce, none
  // when the rules leave nothing usable.
  bool shouldRewriteHostCandidates(const Context& ctx) const;
  std::optional<std::vector<net::IPAddr>> applyHostAddressRewrite(const net::IPAddr& local,
                                                                  std::vector<net::IPAddr> list,
                                                                  std::string_view iface) const;
  std::optional<std::vector<net::IPAddr>> resolveSrflxAddresses(const net::IPAddr& local,
                                                                std::string_view iface) const;
  std::optional<std::vector<net::IPAddr>> resolveRelayAddresses(const net::IPAddr& relayed,
                                                                const std::string& related_address,
                                                                std::string_view iface) const;

  // TLS to a TURN server when there is no proxy dialer, reported as
  // "turn_tls_started" and "turn_tls_finished".
  Result<std::shared_ptr<net::TLSConn>> handshakeRelayTLS(const Context& ctx, const std::shared_ptr<net::Conn>& stream,
                                                          const net::TLSConfig& config);

  // Sees every inbound STUN message on the task loop in place of the binding
  // exchange; for tests of the receive path.
  std::function<void(const stun::Message&, const std::shared_ptr<Candidate>&, const net::Addr&)> stunTap;

  // Configuration and state.
  std::unique_ptr<taskloop::Loop> loop;
  std::shared_ptr<PathObserver> pathObserver;
  bool constructed = false;
  std::shared_ptr<HandlerSlots> handlers = std::make_shared<HandlerSlots>();
  Context onConnected;
  CancelFunc onConnectedFn;
  // Ends when the closing hook has run.
  Context closedCtx;
  CancelFunc closedFn;
  // Ends when Close begins, before the closing hook: pending server
  // exchanges close their sockets on it.
  Context closingCtx;
  CancelFunc closingFn;
  uint64_t tieBreaker = 0;
  bool lite = false;
  ConnectionState connectionState = ConnectionState::kNew;
  GatheringState gatheringState = GatheringState::kNew;
  MulticastDNSMode phaseMDNSMode = MulticastDNSMode::kQueryOnly;
  MulticastDNSMode mDNSMode = MulticastDNSMode::kQueryOnly;
  std::string mDNSName;
  // Resolves ".local" remote candidates and answers for mDNSName in mode
  // query-and-gather; none when disabled or when it could not be opened.
  std::shared_ptr<stun::MdnsConn> mDNSConn;
  std::mutex muHaveStarted;
  Context startedCtx;
  CancelFunc startedFn;
  std::atomic<bool> isControlling{false};
  uint16_t maxBindingRequests = 0;
  Duration hostAcceptanceMinWait{};
  Duration srflxAcceptanceMinWait{};
  Duration prflxAcceptanceMinWait{};
  Duration relayAcceptanceMinWait{};
  Duration stunGatherTimeout{};
  uint16_t tcpPriorityOffset = 0;
  bool disableActiveTCP = false;
  uint16_t portMin = 0;
  uint16_t portMax = 0;
  std::vector<CandidateType> candidateTypes;
  Duration disconnectedTimeout{};
  Duration failedTimeout{};
  Duration keepaliveInterval{};
  Duration checkInterval{};
  std::string localUfrag;
  std::string localPwd;
  std::map<NetworkType, std::vector<std::shared_ptr<Candidate>>> localCandidates;
  std::string remoteUfrag;
  std::string remotePwd;
  std::map<NetworkType, std::vector<std::shared_ptr<Candidate>>> remoteCandidates;
  std::vector<std::shared_ptr<CandidatePair>> checklist;
  uint64_t nextPairID = 0;
  std::map<uint64_t, std::shared_ptr<CandidatePair>> pairsByID;
  bool nativePathEnabled = false;
  std::atomic<uint64_t> restartGeneration{0};
  // Peer-reflexive candidates learned in prflxGeneration; used on the loop.
  uint64_t prflxGeneration = 0;
  size_t prflxLearned = 0;
  // Checks from new addresses left unanswered beyond the bound.
  std::atomic<uint64_t> prflxRefused{0};
  std::vector<stun::URI> urls;
  std::vector<NetworkType> networkTypes;
  std::vector<NetworkType> turnTransportProtocols;
  std::vector<AddressRewriteRule> addressRewriteRules;
  // Built once from the rules at construction; none when no rule maps.
  std::shared_ptr<ice::addressRewriteMapper> addressRewriteMapper;
  net::PacketBuffer buf;
  // A reader that takes data packets as they are read instead of from buf:
  // set, every data packet goes to the sink on the thread of the candidate
  // that read it, in arrival order, and buf stays empty; the sink never
  // blocks. Unset (the start), packets wait in buf for Conn::Read.
  using DataSink = std::function<void(std::span<const uint8_t>)>;
  void SetDataSink(std::shared_ptr<const DataSink> sink) { dataSink.store(std::move(sink)); }
  // A data packet to the sink, or into buf without one; its size.
  Result<size_t> deliverData(std::span<const uint8_t> packet);
  std::atomic<std::shared_ptr<const DataSink>> dataSink;
  BindingRequestHandler userBindingRequestHandler;
  std::function<void()> gatherCandidateCancel = [] {};
  WaitGroup gatherCandidateRuns;
  WaitGroup restartSTUNRuns;
  std::unique_ptr<handlerNotifier> connectionStateNotifier;
  std::unique_ptr<handlerNotifier> candidateNotifier;
  std::unique_ptr<handlerNotifier> selectedCandidatePairNotifier;
  std::shared_ptr<net::LoggerFactory> loggerFactory;
  std::shared_ptr<net::LeveledLogger> log;
  // Every warning that input from outside causes (unknown senders, failed
  // checks, refused candidates, malformed packets) passes through here.
  net::InputLogLimiter inputWarnings;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<TCPMux> tcpMux;
  std::shared_ptr<UDPMux> udpMux;
  std::shared_ptr<UniversalUDPMux> udpMuxSrflx;
  std::function<bool(const std::string&)> interfaceFilter;
  std::function<bool(const net::IPAddr&)> ipFilter;
  std::function<bool(const net::IPAddr&)> remoteIPFilter;
  bool includeLoopback = false;
  bool insecureSkipVerify = false;
  std::shared_ptr<net::ProxyDialer> proxyDialer;
  // Makes the client of each TURN attempt; none: defaultTurnClient.
  ice::turnClientFactory turnClientFactory;
  bool enableUseCandidateCheckPriority = false;
  bool enableRenomination = false;
  std::function<uint32_t()> nominationValueGenerator;
  uint16_t nominationAttribute = 0xC001;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::kGatherOnce;
  Duration networkMonitorInterval = std::chrono::seconds(2);
  // Addresses seen by the network monitor (its own task only), by text.
  std::map<std::string, net::IPAddr> lastKnownInterfaces;
  // Under "gather_continually": a gathering pass whenever a new local
  // address appears, every networkMonitorInterval until ctx ends.
  void startNetworkMonitoring(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers);
  bool detectNetworkChanges();
  bool automaticRenomination = false;
  Duration renominationInterval = std::chrono::seconds(3);
  std::optional<std::chrono::steady_clock::time_point> lastRenominationTime;

 private:
  Agent();
  Result<std::shared_ptr<Conn>> startConnect(bool controlling, std::string remote_ufrag, std::string remote_pwd);
  // Installs the check passes as the loop's ticker.
  void startConnectivityChecks();
  void checkPass(ConnectionState& last_state, std::chrono::steady_clock::time_point& checking_since);
  std::shared_ptr<Candidate> handleInboundRequest(std::shared_ptr<Candidate> remote,
                                                  const std::shared_ptr<Candidate>& local, const net::Addr& from,
                                                  const stun::Message& m);
  bool handleInboundResponse(const std::shared_ptr<Candidate>& remote, const std::shared_ptr<Candidate>& local,
                             const net::Addr& from, const stun::Message& m);
  void handleRoleConflict(const stun::Message& m, const std::shared_ptr<Candidate>& local,
                          const std::shared_ptr<Candidate>& remote, const stun::AttrControl& peer);
  bool shouldAcceptRemoteCandidate(const Candidate& c);
  void replaceRedundantPeerReflexiveCandidates(std::vector<std::shared_ptr<Candidate>>& list,
                                               const std::shared_ptr<Candidate>& c);
  // The admission step on the task loop (generation filter, then
  // addRemoteCandidate); the loop's refusal when it has closed.
  Error admitRemote(const std::shared_ptr<Candidate>& c, uint64_t generation);
  // The intake under a bound phase control, and the rules before admission
  // once the phase admits the candidate; finish ends its input.
  Error notQueued(const std::shared_ptr<Candidate>& c);
  Error addPhaseRemoteCandidate(const std::shared_ptr<Candidate>& c, uint64_t generation,
                                const std::shared_ptr<PhaseControl>& control);
  Error admitPhaseRemote(const std::shared_ptr<Candidate>& c, uint64_t generation,
                         const std::shared_ptr<PhaseControl>& control, const std::function<void()>& finish);
  void resolveAndAddMulticastCandidate(const std::shared_ptr<Candidate>& c, uint64_t generation);
  void emitRemote(std::string_view kind, const std::shared_ptr<Candidate>& c, const std::optional<net::Addr>& source = {});
  void closeMulticastConn();
  // Towards a remote passive ICE-TCP candidate: one active local candidate
  // per local address of its family, dialling it, paired with it.
  void addRemotePassiveTCPCandidate(const std::shared_ptr<Candidate>& remote);
  // One pass over the candidate types; waits for its tasks.
  void gatherCandidatesInternal(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers);
  void gatherCandidates(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers);
  // Server-reflexive gathering: one Binding exchange per family and URL (or
  // per filtered local address), and candidates made from rewrite rules.
  void gatherServerReflexiveCandidates(const Context& ctx, const std::vector<stun::URI>& servers);
  void gatherCandidatesSrflx(const Context& ctx, const std::vector<stun::URI>& servers,
                             const std::vector<NetworkType>& types);
  void gatherCandidatesSrflxUDPMux(const Context& ctx, const std::vector<stun::URI>& servers,
                                   const std::vector<NetworkType>& types);
  void gatherCandidatesSrflxMapped(const Context& ctx, const std::vector<NetworkType>& types);
  void gatherSrflxExchange(const Context& ctx, std::string_view network, const stun::URI& url,
                           const net::Addr& local);
  // Relay gathering: one TURN allocation per URL and local address, over
  // IPv4 control sockets only.
  void gatherCandidatesRelay(const Context& ctx, const std::vector<stun::URI>& servers);
  // One TURN attempt from a local address; its stages reach the observer.
  void gatherRelayFrom(const Context& ctx, const stun::URI& url, const std::string& network,
                       const std::string& local, const std::vector<ifaceAddr>& addrs);
  void addRelayCandidates(const Context& ctx, const relayAllocation& allocation);
  // built tells whether the candidate was made (its close then ran on_close).
  Error createRelayCandidate(const Context& ctx, const net::IPAddr& ip, std::function<Error()> on_close,
                             const relayAllocation& allocation, bool& built);
  void gatherCandidatesLocal(const Context& ctx, const std::string& ufrag, const std::vector<NetworkType>& types);
  // One host candidate announcing announced_ip on a socket bound to bind_ip.
  void gatherHostCandidate(const Context& ctx, const std::string& ufrag, const net::IPAddr& bind_ip,
                           const net::IPAddr& announced_ip);
  // Forgets the previous family's candidates, pairs and mDNS connection;
  // refused ("phase is closed") when the control was replaced, a pair of the
  // current generation is selected or a relay path is retained.
  Error retirePhaseFamily(const std::shared_ptr<PhaseControl>& control);
  Error preparePhaseMDNS(const Context& family_ctx, const std::shared_ptr<PhaseControl>& control);
  void gatherPreferred(const Context& family_ctx, const std::string& ufrag, const std::vector<stun::URI>& servers,
                       const std::shared_ptr<PhaseControl>& control, int family);
  std::pair<std::string, int> awaitPreferredStandby(const Context& family_ctx,
                                                    const std::shared_ptr<PhaseControl>& control,
                                                    const std::shared_ptr<preferredGather>& record,
                                                    const std::shared_ptr<std::atomic<bool>>& ended);
  void gatherNativeStandby(const Context& ctx, const std::string& ufrag, std::vector<stun::URI> servers);
  // Waits until everything queued on the candidate notifier so far was
  // delivered; false when ctx ends first.
  bool awaitCandidateBarrier(const Context& ctx);
  void closeWith(bool graceful);
  void closingHook();
  void publishNativePath(const std::shared_ptr<CandidatePair>& pair, bool retained, bool reset);

  // Retained relay paths by their local candidate; task loop only, with
  // their count readable anywhere.
  std::map<const Candidate*, retainedRelayPath> retainedRelay_;
  std::atomic<size_t> retainedCount_{0};

  friend Result<std::shared_ptr<Agent>> newAgentFromConfig(const AgentConfig*, const std::vector<AgentOption>&);

  mutable std::mutex selectorLock_;
  std::shared_ptr<pairCandidateSelector> selector_;  // guarded by selectorLock_
  std::mutex closeMu_;

  // Remote candidate intake: a bounded count per generation; admission on
  // one ordered worker, mDNS resolution and active TCP dials on a few more.
  std::mutex intakeMu_;
  uint64_t intakeGeneration_ = 0;  // guarded by intakeMu_
  size_t intakeCount_ = 0;         // guarded by intakeMu_
  uint64_t intakeRefused_ = 0;     // guarded by intakeMu_
  BoundedExecutor intake_{"ice.intake", 1, kMaxRemoteCandidatesPerGeneration};
  BoundedExecutor resolver_{"ice.resolve", kResolverThreads, kMaxRemoteCandidatesPerGeneration};

 public:
  std::vector<bindingRequest> pendingBindingRequests;

 private:
  mutable std::mutex phaseMu_;
  std::shared_ptr<PhaseControl> phaseControl_;  // guarded by phaseMu_

  mutable std::mutex selectedMu_;
  std::shared_ptr<CandidatePair> selectedPair_;                    // guarded by selectedMu_
  std::shared_ptr<relayTrafficObservation> selectedRelayTraffic_;  // guarded by selectedMu_
  // The native path fact and what it was made from.
  bool pathPublished_ = false;                 // guarded by selectedMu_
  std::shared_ptr<CandidatePair> factPair_;    // guarded by selectedMu_
  ice::NativePathSnapshot nativePath_;         // guarded by selectedMu_
  bool retained_ = false;                      // guarded by selectedMu_
  bool ingressOther_ = false;                  // guarded by selectedMu_
};

// The remote IP to dial from local: a link-local IPv6 remote without a zone
// takes the local address's zone.
net::IPAddr remoteDialIPForLocalInterface(const net::IPAddr& remote, const net::IPAddr& local);

// Builds from an empty configuration and the options, in order.
Result<std::shared_ptr<Agent>> NewAgentWithOptions(const std::vector<AgentOption>& options);
// A missing configuration counts as an empty one. On failure no agent
// exists: one built far enough to run is closed before the error returns.
Result<std::shared_ptr<Agent>> newAgentFromConfig(const AgentConfig* config, const std::vector<AgentOption>& options);

// Sanitises rules (the first failure adds none), appends them and warns
// about overlaps over the whole list.
Error appendAddressRewriteRules(Agent& agent, const std::vector<AddressRewriteRule>& rules);
// Builds the agent's mapper from its rules and checks it against the
// candidate types and the mDNS mode.
Error applyAddressRewriteMapping(Agent& agent);

// Applies the defaults to every tunable the configuration leaves absent.
void initWithDefaults(Agent& agent, const AgentConfig& config);

}  // namespace brindlex::ice
