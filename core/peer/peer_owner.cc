/*
 * Keeps the table of live native peers and one TURN latency measurer for the current account.
 * Create reserves a place in the table, narrows the configuration if a condition asks for it,
 * prepares a network and installs it in the peer; a failure after the reservation takes the peer
 * out again. Get hands out a peer by identifier, and RemoveObserved or Close ends it. The peer
 * table and the TURN state have separate locks, and peers are closed only after the table's lock
 * is released.
 */
#include "core/peer/peer_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <map>
#include <mutex>

#include "core/net/std_net.h"
#include "core/nativep2p/acceptance_policy.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/snapshot_reader.h"
#include "core/peer/native_peer.h"
#include "core/protocol/p2p_phase_readers.h"
#include "core/redaction/observation_context.h"

namespace brindlex::peer {

namespace {

// Peer identifiers: unique in the process, never reused, across documents.
std::atomic<uint64_t> peerCounter{0};

// Together the two limits allow at most 8 * 4 = 32 URLs in one call.
constexpr size_t kMaxTURNProbeNodes = 8;
constexpr size_t kMaxTURNProbeURLsPerNode = 4;
// The target of every desktop measurer's preference scope.
constexpr std::string_view kTURNProbeTarget = "desktop";

// The page's TURN nodes: counts first, then the rules of a TURN
// configuration snapshot with fixed stand-in values.
Error validateDesktopTURNNodes(const std::vector<protocol::P2PTurnNodeAddresses>& nodes) {
  if (nodes.size() > kMaxTURNProbeNodes) return NewError("too many native TURN probe nodes");
  std::vector<std::string> inventory;
  for (const protocol::P2PTurnNodeAddresses& node : nodes) {
    if (node.urls.size() > kMaxTURNProbeURLsPerNode) return NewError("too many native TURN probe URLs");
    // The validator takes the flat list of all URLs beside the nodes, so the inventory is their
    // concatenation in node order.
    inventory.insert(inventory.end(), node.urls.begin(), node.urls.end());
  }
  return protocol::ValidateP2PTurnConfigSnapshot(true, "desktop", 1, 1, inventory, nodes);
}

class NativePeerOwner final : public PeerOwner {
 public:
  explicit NativePeerOwner(PeerOwnerOptions options) : options_(std::move(options)) {}

  // Setting closed_ and emptying the table happen under one lock. As reserve checks closed_ under
  // the same lock, no peer can enter the table afterwards and be missed here.
  Error Close() override {
    std::map<std::string, std::shared_ptr<NativePeer>> peers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      peers.swap(peers_);
    }
    std::vector<Error> errs{closeTURNProbe()};
    // Every peer is closed even if an earlier one fails; the errors are joined at the end.
    for (auto& [id, peer] : peers) errs.push_back(peer->Close());
    return Join(errs);
  }

  // Copies the pointers under the lock and asks the peers after releasing it, so a slow peer does
  // not hold up the table. A peer removed meanwhile stays alive through the copy and may still
  // appear in the result.
  std::vector<PeerRuntimeObservation> RuntimeObservations() override {
    std::map<std::string, std::shared_ptr<NativePeer>> peers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      peers = peers_;
    }
    std::vector<PeerRuntimeObservation> out;
    out.reserve(peers.size());
    for (auto& [id, peer] : peers) out.push_back(peer->RuntimeObservation());
    return out;
  }

  // The nodes are validated before the lock is taken, so a refused list leaves the current
  // measurer as it was. The lock is then held up to the summary, so another call cannot exchange
  // the nodes or the account in between.
  std::pair<TURNProbeStatus, Error> SyncTURNProbe(std::string_view account_id,
                                                  const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                                  bool online, bool network_changed, bool relay_failed) override {
    if (Error err = validateDesktopTURNNodes(nodes)) return {{}, err};
    std::lock_guard<std::mutex> lock(turn_mu_);
    Result<std::shared_ptr<nativep2p::TurnLatency>> probe = currentTURNProbe(account_id);
    if (!probe) return {{}, probe.error()};
    nativep2p::TurnLatency& measurer = **probe;
    measurer.SetNodes(nodes);
    measurer.SetOnline(online);
    // The nodes and the online state are set before the events are passed on, so that the measurer
    // handles these with the current inputs.
    if (network_changed) measurer.NetworkChanged();
    if (relay_failed) measurer.RelayFailed();
    auto [summary, provisional] = measurer.Summary();
    return {TURNProbeStatus{.summary = std::move(summary), .provisional = provisional}, {}};
  }

  // For the current account the measurer itself is closed with the request to forget. For another
  // account no measurer is open here, so the preparation is asked to forget that scope.
  Error ForgetTURNProbe(std::string_view account_id) override {
    std::lock_guard<std::mutex> lock(turn_mu_);
    if (turn_probe_ && account_id == turn_account_) {
      Error err = turn_probe_->Close(true);
      // The measurer is let go even when closing it failed; the next SyncTURNProbe for this
      // account opens a new one.
      turn_probe_.reset();
      turn_account_.clear();
      return err;
    }
    if (options_.preparation) return options_.preparation->ForgetTURNLatency(scopeOf(account_id));
    return {};
  }

  // From the reservation on the peer counts against the limit, so each later failure must go
  // through RemoveObserved. A return without it would leave an unusable peer in the table until
  // the owner closes.
  Result<std::string> Create(const PeerConfig& config) override {
    const PeerObservationContext& raw = config.observation_context;
    Result<std::shared_ptr<NativePeer>> reserved = reserve(raw.trace_id, raw.device_id, raw.p2p_attempt_id);
    if (!reserved) return Fail(reserved.error());
    std::shared_ptr<NativePeer> peer = *reserved;

    // Only the copy is narrowed. The configuration as requested is kept because the capture
    // records the requested servers beside the accepted ones.
    PeerConfig accepted = config;
    // A refused configuration is recorded with no accepted servers before the removal closes the
    // peer.
    if (Error refused = configureAcceptedPeer(*peer, accepted)) {
      if (const auto& capture = peer->pathCapture()) {
        capture->RecordAcceptanceConfiguration(config.acceptance_condition, raw.p2p_attempt_id, "", config.ice_servers,
                                               {}, std::nullopt, refused);
      }
      return Fail(Join({refused, RemoveObserved(peer->id()).second}));
    }
    if (!config.ice_phase_authorization.empty()) {
      if (const auto& capture = peer->pathCapture()) {
        peer->setPhaseCapture(capture->ObserveICEPhase(config.ice_phase_authorization,
                                                       peer->logIdentity().context.p2p_attempt_id,
                                                       "", config.ice_phase_peer_support,
                                                       config.ice_phase.has_value()));
      }
    }
    Error failure;

    std::vector<P2PICEServer> servers = accepted.ice_servers;  // a deep copy: URLs and hint bytes included
    // The peer must know the servers before the network is prepared, because PrivateError relies
    // on them to hide their values in a failure below.
    peer->rememberServers(servers);
    // The instance and revision go into the working copy only; the servers in accepted, which are
    // recorded later, do not get them.
    for (P2PICEServer& server : servers) {
      server.native_config_instance = config.cloud_instance_id;
      server.native_config_revision = config.config_revision;
    }
    const std::string connection_id = config.connection_id.empty() ? raw.p2p_attempt_id : config.connection_id;
    peer->setConnectionID(connection_id);
    // Without a phase the family is 0. The mode "v4-first" gives 4 and any other mode, such as
    // "v6-reuse", gives 6.
    const int family = !config.ice_phase ? 0 : config.ice_phase->mode == "v4-first" ? 4 : 6;
    const nativep2p::PreferenceScope scope{config.preference_scope.account_id, options_.cloud_origin,
                                           config.preference_scope.device_id};

    std::shared_ptr<nativep2p::Network> network;
    if (!failure) {
      // The callback holds the peer weakly so that it does not keep the peer alive; a diagnostic
      // that arrives after the peer is gone is dropped.
      const std::weak_ptr<NativePeer> weak = peer;
      nativep2p::DiagnosticFunc diagnostic = [weak](const Error& err) {
        if (std::shared_ptr<NativePeer> p = weak.lock()) p->reportScopedDiagnostic("", "warn", err);
      };
      Result<std::shared_ptr<nativep2p::Network>> prepared;
      // A configured preparation receives the scope, the relay setting and the family. Without one
      // the network is prepared directly from a snapshot, and these three are not passed.
      if (options_.preparation) {
        prepared = options_.preparation->Prepare(
            peer->lifetime(), servers,
            nativep2p::PreparationRequest{.scope = scope.key(), .relayOnly = accepted.relay_only, .family = family},
            diagnostic, peer->pathCapture());
      } else {
        prepared = nativep2p::prepareNetwork(
            peer->lifetime(), servers, [](const Context& ctx) { return nativep2p::readSnapshot(ctx); },
            std::make_shared<net::StdNet>(),
            nativep2p::NetworkSettings{.diagnostic = diagnostic, .capture = peer->pathCapture()});
      }
      if (prepared) {
        network = *prepared;
      } else {
        failure = prepared.error();
      }
    }
    // The phase is prepared before install. If it fails, install is not reached and cannot close
    // the network, so it is closed here. The preferred TURN node applies only without an
    // acceptance condition.
    if (!failure && config.ice_phase) {
      if (config.acceptance_condition.empty()) network->SetTURNPreference(servers, config.preferred_turn_node);
      failure = peer->preparePhase(network, *config.ice_phase, connection_id, /*renewal=*/false, std::nullopt);
      if (failure) failure = Join({failure, network->Close()});
    }
    // install closes the network when it fails.
    if (!failure) failure = peer->install(network, accepted.relay_only);
    // Recorded for success and failure alike, and before a failed peer is removed, while its
    // transport policy can still be read.
    if (const auto& capture = peer->pathCapture()) {
      capture->RecordAcceptanceConfiguration(config.acceptance_condition, raw.p2p_attempt_id, "", config.ice_servers,
                                             accepted.ice_servers, peer->transportPolicy(), failure);
    }
    peer->handshakeOperation("native_handshake_create", failure);
    if (failure) {
      // The removal also closes the peer; its error is joined to the cause, and the whole is
      // wrapped so that private values stay hidden.
      Error removal = RemoveObserved(peer->id()).second;
      return Fail(peer->PrivateError(Join({failure, removal})));
    }
    // The scope is handed to the peer only after a successful install, and only where a
    // preparation exists.
    if (options_.preparation && config.ice_phase && config.ice_phase->mode == "v6-reuse") {
      peer->setStartupPreference(scope);
    }
    return peer->id();
  }

  // Works on a copy, since selectAcceptance replaces the servers and the relay setting. The
  // condition is checked first, so an invalid one is an error even without a preparation, where
  // the answer would otherwise be 4.
  Result<int> StartupFamily(const PeerConfig& config) override {
    PeerConfig copy = config;
    if (Error err = selectAcceptance(copy)) return Fail(err);
    if (!options_.preparation) return 4;
    // The mapping must agree with the one in Create, or the family announced here would differ
    // from the one the network is prepared for.
    const int family = !copy.ice_phase ? 0 : copy.ice_phase->mode == "v4-first" ? 4 : 6;
    return options_.preparation->StartupFamily(scopeFor(copy), copy.relay_only, family, false, copy.ice_servers);
  }

  void ForgetSuccessfulPath(const PeerConfig& config) override {
    if (options_.preparation) options_.preparation->Forget(scopeFor(config));
  }

  // An unknown identifier gives an empty observation and no error, so removing a peer twice
  // succeeds. The entry leaves the table under the lock, and the peer is closed after the lock is
  // released.
  std::pair<PeerObservation, Error> RemoveObserved(std::string_view peer_id) override {
    std::shared_ptr<NativePeer> peer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = peers_.find(std::string(peer_id));
      if (it == peers_.end()) return {{}, {}};
      peer = std::move(it->second);
      peers_.erase(it);
    }
    Error err = peer->Close();
    // The observation is taken after Close, so it includes what closing changed.
    return {peer->Observation(), err};
  }

  // The caller shares ownership, so a peer obtained here outlives its removal from the table,
  // although it is closed by then.
  Result<std::shared_ptr<Peer>> Get(std::string_view peer_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(std::string(peer_id));
    if (closed_ || it == peers_.end()) return Fail(NewError("native peer is closed or belongs to another document"));
    return it->second;
  }

 private:
  // A new peer in the table: counted against the limit from now on.
  Result<std::shared_ptr<NativePeer>> reserve(std::string_view trace_id, std::string_view device_id,
                                              std::string_view attempt_id) {
    // The lock is held from the limit check to the insertion; otherwise two calls could both take
    // the last free place.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(NewError("native peer owner closed"));
    if (peers_.size() >= kMaxPeers) return Fail(NewError("native peer limit reached"));
    // fetch_add returns the former value, so the first peer of the process gets "1".
    const std::string id = std::to_string(peerCounter.fetch_add(1) + 1);
    // The peer and its capture receive only the identifiers returned by this check, not the raw
    // ones from the page.
    const desktopclient::ObservationIdentifiers safe =
        desktopclient::safePeerObservationContext(trace_id, device_id, attempt_id);
    auto peer = std::make_shared<NativePeer>(
        id, options_.logs, options_.log_trace,
        PeerObservationContext{.trace_id = safe.trace_id, .device_id = safe.device_id, .p2p_attempt_id = safe.attempt_id});
    // The callback owns a copy of the log identity and does not refer to the peer, so it can still
    // report after the peer is gone.
    nativep2p::PathCaptureReport report = [identity = peer->logIdentity()](const nativep2p::PathCaptureResult& result) {
      reportPathCapture(identity, result);
    };
    peer->setPathCapture(options_.path_captures
                             ? options_.path_captures->Begin("desktop", safe.attempt_id, safe.trace_id, std::move(report))
                             : nativep2p::BeginPathCapture("desktop", safe.attempt_id, safe.trace_id, std::move(report)));
    // The handshake is observed only for a log that keeps debug records.
    if (options_.logs && options_.logs->Enabled(logging::kLevelDebug)) {
      peer->setHandshakeObserver(std::make_shared<HandshakeObserver>());
    }
    peers_.emplace(id, peer);
    return peer;
  }

  // Narrows the configuration's servers to the isolated condition's, with
  // relays only for "C"; a condition needs an owned capture root and may
  // not be combined with a relay-only request.
  Error selectAcceptance(PeerConfig& config) const {
    // Without a condition the configuration stays untouched, including a relay-only request.
    if (config.acceptance_condition.empty()) return {};
    if (config.relay_only || !options_.path_captures || nativep2p::ownedPathCaptureRoot().empty()) {
      return NewError("invalid or conflicting isolated Desktop P2P condition");
    }
    const nativep2p::AcceptancePolicy policy(config.acceptance_condition);
    Result<std::vector<P2PICEServer>> selected = policy.Select(config.ice_servers);
    if (!selected) return selected.error();
    config.ice_servers = std::move(*selected);
    config.relay_only = policy.relayOnly();
    return {};
  }

  // The capture is required before anything is changed. The condition is set on the peer before
  // the selection, so the peer carries it even if the selection is refused.
  Error configureAcceptedPeer(NativePeer& peer, PeerConfig& config) const {
    if (config.acceptance_condition.empty()) return {};
    if (!peer.pathCapture()) return NewError("isolated Desktop P2P condition requires an owned attempt capture");
    peer.setAcceptance(config.acceptance_condition);
    return selectAcceptance(config);
  }

  nativep2p::PreferenceScope scopeFor(const PeerConfig& config) const {
    return {config.preference_scope.account_id, options_.cloud_origin, config.preference_scope.device_id};
  }

  // TURN latency uses a fixed target in place of the device, so measurements are kept per account
  // and cloud origin.
  nativep2p::PreferenceScope scopeOf(std::string_view account) const {
    return {std::string(account), options_.cloud_origin, std::string(kTURNProbeTarget)};
  }

  // The measurer of the account: the current one, or a new one (after
  // closing the current one without forgetting). Called under turn_mu_.
  Result<std::shared_ptr<nativep2p::TurnLatency>> currentTURNProbe(std::string_view account) {
    // turn_closed_ is checked before the current measurer is looked at, so a call after Close is
    // refused although turn_probe_ may still be set.
    if (turn_closed_ || !options_.preparation || account.empty()) {
      return Fail(NewError("native TURN probe is unavailable"));
    }
    if (turn_probe_ && account == turn_account_) return turn_probe_;
    // A change from account "a" to "b" closes the measurer of "a" first; an error from that is
    // ignored so that it does not keep "b" from being measured.
    if (turn_probe_) (void)turn_probe_->Close(false);
    turn_probe_ = options_.preparation->OpenTURNLatency(scopeOf(account), nullptr);
    turn_probe_->MonitorNetwork();
    turn_account_ = std::string(account);
    return turn_probe_;
  }

  // Marks the TURN side closed and closes the measurer, keeping its cache.
  Error closeTURNProbe() {
    // Taking the lock waits for a running TURN call; later calls see the flag and cannot open
    // another measurer.
    std::lock_guard<std::mutex> lock(turn_mu_);
    turn_closed_ = true;
    return turn_probe_ ? turn_probe_->Close(false) : Error();
  }

  // The options do not change after construction, so they are read without a lock.
  const PeerOwnerOptions options_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::map<std::string, std::shared_ptr<NativePeer>> peers_;  // guarded by mu_

  // Serialises the TURN operations; independent of mu_, and taken before a
  // measurer's own lock.
  std::mutex turn_mu_;
  std::string turn_account_;                            // guarded by turn_mu_
  std::shared_ptr<nativep2p::TurnLatency> turn_probe_;  // guarded by turn_mu_
  bool turn_closed_ = false;                            // guarded by turn_mu_
};

}  // namespace

std::shared_ptr<PeerOwner> NewPeerOwner(PeerOwnerOptions options) {
  return std::make_shared<NativePeerOwner>(std::move(options));
}

}  // namespace brindlex::peer
