// Network preparation shared by every document of the host: the owner that
// "initialize" creates, "network_path_changed" marks and "shutdown" closes.
// It keeps one shared picture of the machine's network (the full snapshot:
// interfaces and physical services), refreshes it in the background after
// changes, prepares every peer's Network from it (or from a remembered
// path's interface alone), withdraws failed sources, and runs the DNS
// queries prepared networks share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/interfaces.h"
#include "core/net/net.h"
#include "core/protocol/p2p_records.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/dns_work.h"
#include "core/nativep2p/path_capture.h"
#include "core/nativep2p/service.h"
#include "core/nativep2p/preference_scope.h"
#include "core/nativep2p/turn_latency.h"

namespace brindlex::nativep2p {

class Network;
class PreferenceStore;

// Receives the failures of the owner's own work. The owner calls it from its
// worker threads, always with a failure, and neither waits for it nor looks at
// what it does.
using DiagnosticFunc = std::function<void(const Error& failure)>;

// The lookup a shared DNS query runs (lookupService by default, with the
// system's resolver configuration).
using ResolveFunc = std::function<Result<std::vector<net::IPAddr>>(const Context& ctx, PathCapture* capture,
                                                                   const Service& service, const LookupQuery& query)>;

// What one preparation asks for.
struct PreparationRequest {
  std::string scope;           // the preference scope key; empty: nothing remembered
  bool relayOnly = false;      // the peer may use relays only
  int family = 0;              // the ICE address family: 0 (no phase), 4 or 6
  bool allowLoopback = false;  // loopback interfaces and addresses count
};

// The successful-path preferences the owner consults. Implementations are
// thread-safe and call nothing that takes the owner's or a network's lock.
class PathPreferences {
 public:
  virtual ~PathPreferences() = default;
  // The scope's remembered path when it applies to the request and the
  // offered servers (else the empty path), and the scope's version.
  virtual std::pair<SuccessfulPath, uint64_t> preferred(const PreparationRequest& request,
                                                        const std::vector<protocol::P2PICEServer>& servers) = 0;
  // Whether the version is still the scope's and not suspended.
  virtual bool current(const std::string& scope, uint64_t version) = 0;
  // Whether the version is still the scope's.
  virtual bool hasVersion(const std::string& scope, uint64_t version) = 0;
  // Turns the scope's path off at that version; false when it moved on.
  virtual bool suspend(const std::string& scope, uint64_t version) = 0;
};

// The clock the owner ages snapshots with.
using ClockFunc = std::function<std::chrono::steady_clock::time_point()>;
// Enumerates the machine's interfaces; also gives the platform network.
using InterfacesFunc = std::function<Result<std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>>(
    const Context& ctx, PathCapture* capture)>;
using LiveInterfacesFunc = std::function<Result<std::vector<net::Interface>>()>;
// Reads the remembered path's interface alone.
using TargetFunc =
    std::function<Result<NetworkSnapshot>(const Context& ctx, const SuccessfulPath& path, bool allow_loopback)>;

// Every method is thread-safe and returns promptly unless it says it waits.
class PreparationOwner : public std::enable_shared_from_this<PreparationOwner> {
 public:
  PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic);
  PreparationOwner(const PreparationOwner&) = delete;
  PreparationOwner& operator=(const PreparationOwner&) = delete;

  // A network for one peer, bound to the prepared snapshot and the scope's
  // remembered path, with the servers added. Waits for the shared discovery
  // when there is no fresh full snapshot. Fails only when ctx ended, the
  // owner closed ("context canceled") or the awaited discovery failed.
  Result<std::shared_ptr<Network>> Prepare(const Context& ctx, const std::vector<protocol::P2PICEServer>& servers,
                                           const PreparationRequest& request, DiagnosticFunc diagnostic,
                                           std::shared_ptr<PathCapture> capture);

  // Counts one network change and marks the picture stale once discovery
  // has begun; starts nothing. Does nothing once the owner is closed.
  void MarkNetworkChanged();
  // Marks the picture stale with reason and starts a discovery when none runs.
  void triggerBackgroundRefresh(const std::shared_ptr<PathCapture>& capture, const std::string& reason);

  // Marks the owner closed, cancels its background context and waits for
  // its discovery and DNS tasks to end, then closes every TURN latency
  // measurer it holds and answers their failures. Later calls succeed at once.
  Error Close();

  // The current full snapshot, or none before the first discovery ends.
  std::shared_ptr<const NetworkSnapshot> standbySnapshot();
  // The full snapshot; when there is none yet, waits for the running
  // discovery (none when it failed, the owner closed or ctx ended first).
  std::shared_ptr<const NetworkSnapshot> waitStandby(const Context& ctx);
  Result<std::vector<net::Interface>> readLiveInterfaces();

  // Host holdback bookkeeping: after a network change every scope skips the
  // holdback until it confirms a path again.
  bool shouldSkipHostHoldback(const std::string& scope);
  void confirmNetworkScope(const std::string& scope);

  // Failure notes of a network (see the network's own notes).
  void restoreAfterFailure(Network& network, const SuccessfulPath& failed, uint64_t version, const std::string& reason);
  void noteBindFailure(Network& network, const Service& service);

  // The successful-path store of the owner's folder: the address family to
  // start a scope with (4 or 6), the IPv6 start taken, the scope forgotten
  // (its TURN latency too). Failures go to the diagnostic callback.
  int StartupFamily(const PreferenceScope& scope, bool relay_only, int family, bool allow_loopback,
                    const std::vector<protocol::P2PICEServer>& servers);
  void AdoptStartup(const PreferenceScope& scope);
  void Forget(const PreferenceScope& scope);
  // The store itself (records of confirmed paths).
  const std::shared_ptr<PreferenceStore>& preferenceStore() const { return store_; }
  // Passes a failure to the diagnostic callback.
  void reportDiagnostic(const Error& err) const { report(err); }

  // The preferences' answers for a network's remembered path.
  bool preferenceCurrent(const std::string& scope, uint64_t version);
  bool suspendPreference(const std::string& scope, uint64_t version);

  // A new TURN latency measurer of the scope, kept under the scope's key in
  // place of an earlier one (which is not closed: its opener closes it).
  // Cache failures go to the diagnostic callback; a network change it sees
  // counts as one of the owner's. The caller starts its network watch.
  std::shared_ptr<TurnLatency> OpenTURNLatency(const PreferenceScope& scope, TurnLatency::UpdateFunc on_update,
                                               TurnLatencyHooks hooks = {});
  // Closes the scope's measurer with forgetting, or removes the scope's cache
  // file when there is none; the failure of either. Waits for the
  // measurer's tasks.
  Error ForgetTURNLatency(const PreferenceScope& scope);
  // The given failure joined with ForgetTURNLatency's goes to the
  // diagnostic callback, when there is one.
  void reportTURNRetirement(const PreferenceScope& scope, const Error& failure);

  // Resolves request's host through its source with at most one query per
  // key at a time: concurrent requests wait on the running query; when the
  // last waiter leaves, it is cancelled and nothing is cached; a finished
  // answer (errors included, cancellations and time-outs not) is stored in
  // the cache of every network still waiting. Waits until the answer, the
  // owner's close or ctx's end, whichever comes first. operation, the
  // caller's open wait, is marked as answered from the cache or as waiting
  // on the shared work.
  Result<std::vector<net::IPAddr>> resolveDNS(const Context& ctx, const DnsKey& key, const DnsRequest& request,
                                              CaptureOperation* operation, DnsWait* wait = nullptr);

  // Hooks, replaced before the first use (tests and platform wiring).
  void setResolve(ResolveFunc resolve) { resolve_ = std::move(resolve); }
  void setSnapshotReader(SnapshotFunc read) { read_ = std::move(read); }
  void setInterfaces(InterfacesFunc interfaces) { interfaces_ = std::move(interfaces); }
  void setLiveInterfaces(LiveInterfacesFunc live) { liveInterfaces_ = std::move(live); }
  void setClock(ClockFunc now) { now_ = std::move(now); }
  void setTarget(TargetFunc target) { target_ = std::move(target); }
  void setPreferences(std::shared_ptr<PathPreferences> preferences) { preferences_ = std::move(preferences); }

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The network changes counted while the owner was open.
  uint64_t NetworkChanges();
  // Where the successful-path preference store lives, and its component.
  const std::string& dir() const { return dir_; }
  const std::string& component() const { return component_; }
  // Ends when the owner closes; the owner's background work runs under it.
  const Context& BackgroundContext() const { return context_; }

 private:
  struct DnsWork;
  struct Discovery;
  using Snapshot = std::shared_ptr<const NetworkSnapshot>;

  Result<Snapshot> prepareSnapshot(const Context& ctx, const SuccessfulPath& path, const PreparationRequest& request,
                                   uint64_t version, const std::shared_ptr<PathCapture>& capture);
  Result<Snapshot> useSnapshot(const Context& ctx, const std::shared_ptr<PathCapture>& capture);
  Result<Snapshot> waitDiscovery(const Context& ctx, const std::shared_ptr<Discovery>& discovery);
  void startDiscoveryLocked(const std::shared_ptr<PathCapture>& capture, const std::string& reason);
  Result<NetworkSnapshot> discover(const Context& ctx, uint64_t generation, PathCapture* capture);
  void finishDiscovery(const std::shared_ptr<Discovery>& discovery, Result<NetworkSnapshot> result);
  std::pair<bool, std::string> needsRefreshLocked() const;
  std::chrono::steady_clock::time_point clock() const;
  void report(const Error& err) const;

  // Targeted preparation and withdrawals.
  bool canTargetLocked(const SuccessfulPath& path) const;
  Result<NetworkSnapshot> prepareTarget(const Context& ctx, const SuccessfulPath& path, bool allow_loopback,
                                        uint64_t generation, PathCapture* capture);
  bool useTarget(const SuccessfulPath& path, const NetworkSnapshot& snapshot, uint64_t generation, uint64_t version);
  void noteUnavailableInterface(const SuccessfulPath& path, bool allow_loopback, uint64_t generation, uint64_t version,
                                const std::shared_ptr<PathCapture>& capture);
  void withdrawInterfaceLocked(const std::shared_ptr<SnapshotSources>& sources, const std::string& name, int family,
                               bool allow_loopback, const std::shared_ptr<PathCapture>& capture,
                               const std::string& reason);
  bool networkSourcesCurrentLocked(const Network& network) const;

  void detachDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const DnsRequest& request);
  void finishDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const Error& work_ctx_err);
  // Starts fn on a thread counted in running_ (Close waits for it).
  void spawn(std::function<void()> fn);

  const std::string dir_;
  const std::string component_;
  const DiagnosticFunc diagnostic_;
  Context context_;
  CancelFunc cancel_;
  std::mutex close_mu_;  // serialises Close, so a second call waits for the first
  std::atomic<bool> closed_{false};

  ResolveFunc resolve_;
  SnapshotFunc read_;
  InterfacesFunc interfaces_;
  LiveInterfacesFunc liveInterfaces_;
  ClockFunc now_;
  TargetFunc target_;
  std::shared_ptr<PathPreferences> preferences_;
  std::shared_ptr<PreferenceStore> store_;  // the default preferences_

  // Takes every measurer out and closes each without forgetting; their
  // failures joined.
  Error closeTURNProbes();

  // Lock order: mu_ first, then a network's lock, then the preferences'
  // lock; SnapshotSources locks come last.
  std::mutex mu_;
  Snapshot full_;                                    // guarded by mu_
  std::shared_ptr<Discovery> discovery_;             // guarded by mu_
  std::shared_ptr<SnapshotSources> sources_;         // guarded by mu_
  uint64_t generation_ = 0;                          // guarded by mu_
  bool started_ = false;                             // guarded by mu_
  bool dirty_ = false;                               // guarded by mu_
  bool staleFull_ = false;                           // guarded by mu_
  std::string dirtyReason_;                          // guarded by mu_
  uint64_t dirtySeq_ = 0;                            // guarded by mu_
  uint64_t networkChangeSeq_ = 0;                    // guarded by mu_
  std::map<std::string, uint64_t> confirmedNetworkSeq_;  // guarded by mu_
  std::chrono::steady_clock::time_point incompleteAt_{};  // guarded by mu_
  uint64_t serial_ = 0;                              // guarded by mu_
  std::map<DnsKey, std::shared_ptr<DnsWork>> dns_;  // guarded by mu_
  int running_ = 0;                                // discovery and DNS tasks; guarded by mu_
  std::condition_variable idle_;                   // running_ reached 0

  // Held only around map operations, never with a measurer's lock.
  std::mutex turn_mu_;
  // By scope key; absent once closeTURNProbes has run. Guarded by turn_mu_.
  std::optional<std::map<std::string, std::shared_ptr<TurnLatency>>> turn_probes_{std::in_place};
};

// A new, open owner. dir is the configuration file's directory, component
// the name of the store's user ("desktop"). Cannot fail.
std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic);

// "preferred native interface unavailable".
const Error& ErrPreferredInterfaceUnavailable();

// The remembered path's interface alone, with its service when that still
// runs there: "preferred native interface unavailable" (joined with the
// lookup's failure) when the interface is gone or lacks the path's family.
// limit bounds the store session (2 s unless a test needs more).
Result<NetworkSnapshot> readPreferredNetwork(const Context& ctx, const SuccessfulPath& path, bool allow_loopback,
                                             std::chrono::milliseconds limit = std::chrono::seconds(2));

// Whether an interface is up (and, without allow_loopback, no loopback) and
// holds an eligible address of the family.
bool interfaceHasFamily(const net::Interface& iface, int family, bool allow_loopback);

}  // namespace brindlex::nativep2p
