/*
 * Turns preference lookups, interface listings and service reads into immutable snapshots, and
 * builds each peer's network on one of them. Prepare first tries the remembered interface alone
 * and otherwise reuses the full snapshot or joins the running discovery, so concurrent peers share
 * one enumeration. Discoveries and DNS queries run on counted detached threads, write their
 * results, then end a done context that waiters watch beside the owner's and their own. One mutex
 * guards the snapshot, its staleness marks and the table of running queries. Close sets its flag
 * under that mutex before cancelling and draining, so no task can start once the drain has begun.
 */
#include "core/nativep2p/preparation_owner.h"

#include <algorithm>
#include <thread>

#include "core/ice/phase_gather.h"
#include "core/net/std_net.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/preference_store.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/snapshot_net.h"
#include "core/nativep2p/snapshot_reader.h"

namespace brindlex::nativep2p {

namespace {

// A snapshot without usable IPv4 is reused for less than this long; from then on a preparation
// that consults it starts a new discovery.
constexpr auto kIncompleteRefresh = std::chrono::seconds(2);
// Applied to the snapshot's own services, keeping the first four; whatever standbyServices returns
// afterwards is not cut again.
constexpr size_t kMaxServices = 4;

// Shared-work numbers, one process-wide sequence starting at 1.
std::atomic<uint64_t> g_shared_work{0};

// Waits until one of the contexts ends; returns its position.
size_t WaitAny(const std::vector<const Context*>& contexts) {
  // Held through a shared_ptr by each callback, so one that still runs after WaitAny has returned
  // finds live memory.
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
  };
  auto signal = std::make_shared<Signal>();
  std::vector<AfterDoneHandle> handles;
  for (const Context* ctx : contexts) {
    handles.push_back(ctx->AfterDone([signal] {
      std::lock_guard<std::mutex> lock(signal->m);
      signal->fired = true;
      signal->cv.notify_all();
    }));
  }
  while (true) {
    // Contexts are checked in list order, so when several have ended the lowest position wins.
    // Callers put the shared work first, which prefers a finished result over a simultaneous
    // cancellation. The check precedes the wait, and fired stays set until consumed, so an end
    // that falls between the two is not lost.
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (contexts[i]->Done()) return i;
    }
    std::unique_lock<std::mutex> lock(signal->m);
    signal->cv.wait(lock, [&] { return signal->fired; });
    signal->fired = false;
  }
}

void RecordCapture(const std::shared_ptr<PathCapture>& capture, std::string_view kind, CaptureFields fields) {
  if (capture) capture->Record(kind, std::move(fields));
}

bool LocalAddressAllowed(const net::IPAddr& ip) {
  if (!ip.valid() || ip.IsUnspecified() || ip.IsMulticast()) return false;
  const net::IPAddr v4 = ip.Unmap();
  if (v4.Is4() && v4.bytes()[0] == 198 && (v4.bytes()[1] & 0xfe) == 18) return false;
  return true;
}

bool EligibleInterfaceIP(const net::IPAddr& ip, bool allow_loopback) {
  if (!LocalAddressAllowed(ip)) return false;
  if (!allow_loopback && ip.IsLoopback()) return false;
  // IPv4, mapped or plain, needs no further test; only real IPv6 addresses go on to the ICE
  // eligibility check.
  if (ip.Unmap().Is4()) return true;
  return ice::NativeIPv6AddressEligible(ip);
}

bool SnapshotHasUsableIPv4(const NetworkSnapshot& snapshot, bool allow_loopback) {
  // With sources attached, the test runs on the interfaces they return for this list rather than
  // on the raw list.
  const auto interfaces = snapshot.sources ? snapshot.sources->interfaces(snapshot.interfaces) : snapshot.interfaces;
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const net::Interface& iface) { return interfaceHasFamily(iface, 4, allow_loopback); });
}

}  // namespace

// One running lookup shared by the requests with the same key. Waiters read ips and err without a
// lock, which holds only because both are written before done ends. attempts maps a network to its
// cache keys and the number of requests waiting on each; the raw Network pointers stay valid
// because each request removes its own entry in detachDNS before it returns.
struct PreparationOwner::DnsWork {
  uint64_t id = 0;
  Context done;
  CancelFunc close_done;
  CancelFunc cancel;  // ends the query's context
  int waiters = 0;                                        // guarded by the owner's mu_
  std::map<Network*, std::map<std::string, int>> attempts;  // guarded by the owner's mu_
  std::vector<net::IPAddr> ips;                           // written before done ends
  Error err;                                              // written before done ends
};

// One enumeration of the machine, read by its waiters without a lock once done has ended. Exactly
// one of result and err is set by then. dirtySeq holds the owner's change counter at the start, so
// finishDiscovery can tell whether a change arrived during the run.
struct PreparationOwner::Discovery {
  Context done;
  CancelFunc close_done;
  Snapshot result;  // written before done ends
  Error err;        // written before done ends
  uint64_t id = 0;
  uint64_t generation = 0;
  uint64_t dirtySeq = 0;
};

const Error& ErrPreferredInterfaceUnavailable() {
  static const Error err = NewError("preferred native interface unavailable");
  return err;
}

bool interfaceHasFamily(const net::Interface& iface, int family, bool allow_loopback) {
  if (!iface.Has(net::kFlagUp) || (!allow_loopback && iface.Has(net::kFlagLoopback))) return false;
  return std::any_of(iface.addrs.begin(), iface.addrs.end(), [&](const net::IPNet& addr) {
    const bool v4 = addr.ip.Unmap().Is4();
    // Any family other than 4 is treated as IPv6. An invalid address is not IPv4, so the second
    // branch has to rule it out explicitly.
    if (family == 4 ? !v4 : (v4 || !addr.ip.valid())) return false;
    return EligibleInterfaceIP(addr.ip, allow_loopback);
  });
}

// Installs the default hooks, which the setters may replace before first use. setPreferences swaps
// only preferences_; StartupFamily, AdoptStartup, Forget and Close keep working on store_.
PreparationOwner::PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic)
    : dir_(std::move(dir)), component_(std::move(component)), diagnostic_(std::move(diagnostic)) {
  std::tie(context_, cancel_) = Context::WithCancel(Context::Background());
  resolve_ = [](const Context& ctx, PathCapture* capture, const Service& service, const LookupQuery& query) {
    return lookupService(ctx, capture, service, query, net::ResolverOptions{});
  };
  read_ = [](const Context& ctx) { return readSnapshot(ctx); };
  interfaces_ = [](const Context& ctx, PathCapture* capture) { return standardNetwork(ctx, capture); };
  // Goes through interfaces_ at call time, so a replaced enumeration hook also serves live reads
  // unless liveInterfaces_ is replaced itself.
  liveInterfaces_ = [this]() -> Result<std::vector<net::Interface>> {
    auto listed = interfaces_(Context::Background(), nullptr);
    if (!listed) return Fail(listed.error());
    return listed->second;
  };
  now_ = [] { return std::chrono::steady_clock::now(); };
  store_ = std::make_shared<PreferenceStore>(dir_, component_, diagnostic_);
  preferences_ = store_;
  sources_ = std::make_shared<SnapshotSources>();
}

std::chrono::steady_clock::time_point PreparationOwner::clock() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// An empty error is ignored, which lets callers pass a result on without testing it first.
void PreparationOwner::report(const Error& err) const {
  if (err && diagnostic_) diagnostic_(err);
}

// The count rises under mu_ before the thread exists, so Close cannot see zero while a task is
// about to start. The thread holds a strong reference to the owner, which keeps the raw this
// captured by the tasks valid; the owner must therefore live in a shared_ptr. A task must not call
// Close, directly or through the diagnostic callback, because Close would wait for that very task.
void PreparationOwner::spawn(std::function<void()> fn) {
  // Caller holds mu_.
  ++running_;
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> guard(self->mu_);
    if (--self->running_ == 0) self->idle_.notify_all();
  }).detach();
}

bool PreparationOwner::preferenceCurrent(const std::string& scope, uint64_t version) {
  return preferences_->current(scope, version);
}

bool PreparationOwner::suspendPreference(const std::string& scope, uint64_t version) {
  return preferences_->suspend(scope, version);
}

uint64_t PreparationOwner::NetworkChanges() {
  std::lock_guard<std::mutex> lock(mu_);
  return networkChangeSeq_;
}

void PreparationOwner::MarkNetworkChanged() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Closed()) return;
  ++networkChangeSeq_;
  // Before any discovery there is no picture to invalidate, so only the change counter moves.
  // Raising dirtySeq_ tells a discovery already running that its result may predate the change.
  if (started_ || full_ || discovery_) {
    dirty_ = staleFull_ = true;
    dirtyReason_ = "network_changed";
    ++dirtySeq_;
  }
}

void PreparationOwner::triggerBackgroundRefresh(const std::shared_ptr<PathCapture>& capture,
                                                const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Closed()) return;
  dirty_ = staleFull_ = true;
  dirtyReason_ = reason;
  ++dirtySeq_;
  // A running discovery is left alone: it will notice the raised dirtySeq_ and keep the picture
  // marked stale, so a later preparation starts the next one.
  if (!discovery_) startDiscoveryLocked(capture, reason);
}

// close_mu_ is held throughout, so a concurrent second call returns only after the first has
// finished.
Error PreparationOwner::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Set under mu_ because the code that spawns tasks checks Closed() under the same lock; after
    // this block running_ can only fall.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  // Must come before the wait, since the tasks run under this context and might otherwise not end.
  // mu_ is free here and during the wait because finishing tasks need it.
  cancel_(Error());
  {
    std::unique_lock<std::mutex> guard(mu_);
    idle_.wait(guard, [this] { return running_ == 0; });
  }
  // The braced list is evaluated left to right, so the measurers close before the store, and a
  // failure of one does not skip the other.
  return Join({closeTURNProbes(), store_->close()});
}

int PreparationOwner::StartupFamily(const PreferenceScope& scope, bool relay_only, int family, bool allow_loopback,
                                    const std::vector<protocol::P2PICEServer>& servers) {
  return store_->StartupFamily({scope.key(), relay_only, family, allow_loopback}, servers);
}

void PreparationOwner::AdoptStartup(const PreferenceScope& scope) { report(store_->adopt(scope.key())); }

void PreparationOwner::Forget(const PreferenceScope& scope) {
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serial = serial_;
  }
  reportTURNRetirement(scope, store_->forget(scope.key(), serial));
}

std::shared_ptr<TurnLatency> PreparationOwner::OpenTURNLatency(const PreferenceScope& scope,
                                                               TurnLatency::UpdateFunc on_update,
                                                               TurnLatencyHooks hooks) {
  // The measurer is kept in the owner's map, so strong references in its callbacks would form a
  // cycle and neither object would be freed.
  std::weak_ptr<PreparationOwner> weak = weak_from_this();
  auto measurer = NewTurnLatency(
      dir_, component_, scope, std::move(on_update),
      [weak](const Error& failure) {
        if (auto self = weak.lock()) self->report(failure);
      },
      std::move(hooks));
  measurer->setNetworkChangedHook([weak] {
    if (auto self = weak.lock()) self->MarkNetworkChanged();
  });
  std::lock_guard<std::mutex> lock(turn_mu_);
  if (!turn_probes_) turn_probes_.emplace();
  (*turn_probes_)[scope.key()] = measurer;
  return measurer;
}

Error PreparationOwner::ForgetTURNLatency(const PreferenceScope& scope) {
  const std::string key = scope.key();
  std::shared_ptr<TurnLatency> measurer;
  {
    // The measurer is taken out under the lock and closed after it is released, because closing
    // waits for the measurer's tasks.
    std::lock_guard<std::mutex> lock(turn_mu_);
    if (turn_probes_) {
      if (auto it = turn_probes_->find(key); it != turn_probes_->end()) {
        measurer = std::move(it->second);
        turn_probes_->erase(it);
      }
    }
  }
  if (measurer) return measurer->Close(true);
  return removeTurnCache(turnCachePath(dir_, component_, scope));
}

void PreparationOwner::reportTURNRetirement(const PreferenceScope& scope, const Error& failure) {
  report(Join({failure, ForgetTURNLatency(scope)}));
}

Error PreparationOwner::closeTURNProbes() {
  std::optional<std::map<std::string, std::shared_ptr<TurnLatency>>> probes;
  {
    std::lock_guard<std::mutex> lock(turn_mu_);
    // Swapping with an empty optional takes the whole map in one step, leaving turn_probes_ absent
    // and the closing to run without the lock.
    probes.swap(turn_probes_);
  }
  std::vector<Error> failures;
  if (probes) {
    for (auto& [key, measurer] : *probes) failures.push_back(measurer->Close(false));
  }
  return Join(failures);
}

std::shared_ptr<const NetworkSnapshot> PreparationOwner::standbySnapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

std::shared_ptr<const NetworkSnapshot> PreparationOwner::waitStandby(const Context& ctx) {
  std::shared_ptr<Discovery> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An existing snapshot is returned even when it is marked stale; only a complete lack of one
    // leads to waiting.
    if (full_ || !discovery_) return full_;
    running = discovery_;
  }
  if (WaitAny({&running->done, &context_, &ctx}) != 0) return nullptr;
  // Null when the discovery failed, because finishDiscovery then sets err alone.
  return running->result;
}

Result<std::vector<net::Interface>> PreparationOwner::readLiveInterfaces() { return liveInterfaces_(); }

// Compares the change counter with the value at which the scope last confirmed a path, an unknown
// scope counting as 0. With two changes counted and a confirmation at 1, the answer is true;
// confirmNetworkScope then stores 2 and it becomes false until the next change. Before the first
// change nothing is skipped.
bool PreparationOwner::shouldSkipHostHoldback(const std::string& scope) {
  if (scope.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (networkChangeSeq_ == 0) return false;
  auto it = confirmedNetworkSeq_.find(scope);
  return (it == confirmedNetworkSeq_.end() ? 0 : it->second) < networkChangeSeq_;
}

void PreparationOwner::confirmNetworkScope(const std::string& scope) {
  if (scope.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (networkChangeSeq_ != 0) confirmedNetworkSeq_[scope] = networkChangeSeq_;
}

// Reads the preference, obtains a snapshot, then binds a new network to both. The preference is
// looked up before the snapshot because it decides whether a targeted read is possible, and is
// checked again afterwards because the snapshot may have taken a long wait.
Result<std::shared_ptr<Network>> PreparationOwner::Prepare(const Context& ctx,
                                                           const std::vector<protocol::P2PICEServer>& servers,
                                                           const PreparationRequest& request,
                                                           DiagnosticFunc diagnostic,
                                                           std::shared_ptr<PathCapture> capture) {
  if (Error err = ctx.Err()) return Fail(err);
  if (capture) capture->preparationVersion();
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serial = ++serial_;
  }
  const std::shared_ptr<CaptureOperation> prepare =
      capture ? capture->BeginOperation(ctx, ctx, "network_prepare", {}, {}) : nullptr;
  auto [path, version] = preferences_->preferred(request, servers);
  auto snapshot = prepareSnapshot(ctx, path, request, version, capture);
  if (!snapshot) {
    if (prepare) prepare->end(snapshot.error(), 0);
    return Fail(snapshot.error());
  }
  const NetworkSnapshot& snap = **snapshot;

  NetworkSettings settings;
  settings.diagnostic = diagnostic;
  settings.capture = capture;
  settings.preparation = shared_from_this();
  settings.snapshot_generation = snap.generation;
  settings.snapshot_sources = snap.sources;
  settings.preference = path;
  // While the snapshot was being obtained the path may have been suspended or replaced, or its
  // interface excluded for that family. The network then starts without a preference but still
  // carries the version it was prepared with.
  if (!preferences_->current(request.scope, version) ||
      (snap.sources && !path.interface_name.empty() && snap.sources->excludes(path.interface_name, path.family))) {
    settings.preference = SuccessfulPath{};
  }
  settings.preference_version = version;
  settings.preparation_serial = serial;
  settings.scope = request.scope;
  settings.skip_host_holdback = shouldSkipHostHoldback(request.scope);
  settings.targeted = snap.targeted;
  settings.standby = standbySnapshot();
  std::vector<Service> services = snap.usableServices();
  if (services.size() > kMaxServices) services.resize(kMaxServices);
  if (snap.targeted && settings.standby) services = standbyServices(services, settings.standby->usableServices());
  // Both values are taken now because settings is moved into newNetwork below.
  const bool kept_preference = !settings.preference.scope.empty() || !settings.preference.interface_name.empty();
  const std::string preferred_interface = settings.preference.interface_name;

  auto base = std::make_shared<SnapshotNet>(std::make_shared<net::StdNet>(), snap.interfaces, snap.sources);
  auto network = newNetwork(ctx, servers, base, services, std::move(settings));

  const std::string origin = snap.targeted ? "targeted" : kept_preference ? "shared_with_preference"
                                                                          : "no_applicable_preference";
  RecordCapture(capture, "network_preference_decided",
                {{"origin", origin},
                 {"family", std::to_string(request.family)},
                 {"network_data_generation", std::to_string(snap.generation)}});
  if (snap.targeted && !preferred_interface.empty()) {
    RecordCapture(capture, "network_targeted_interface",
                  {{"reference", stableReference({"interface", preferred_interface})}});
  }
  if (!request.scope.empty()) RecordCapture(capture, "network_preparation_scope", {{"reference", request.scope}});
  // A failed service read does not fail the preparation: the network is built from the interfaces,
  // and the failure goes to the caller's diagnostic and the capture.
  if (snap.serviceErr && diagnostic) diagnostic(Wrap("physical network snapshot unavailable", snap.serviceErr));
  network->captureInterfaces(snap.serviceErr);
  if (prepare) prepare->end(Error(), static_cast<int64_t>(network->services().size()));
  return network;
}

// Tries the remembered interface first and falls back to the full snapshot when targeting does not
// apply, fails or is refused by useTarget. Only an ended ctx turns a target failure into a failure
// of the preparation.
Result<PreparationOwner::Snapshot> PreparationOwner::prepareSnapshot(const Context& ctx, const SuccessfulPath& path,
                                                                     const PreparationRequest& request,
                                                                     uint64_t version,
                                                                     const std::shared_ptr<PathCapture>& capture) {
  std::shared_ptr<SnapshotSources> sources;
  uint64_t generation;
  bool targetable;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Closed()) return Fail(ErrCancelled());
    // Family 0 means no address family was chosen, so there is nothing definite to look for on the
    // remembered interface.
    targetable = request.family != 0 && canTargetLocked(path);
    // The first preparation starts the full discovery even when it can target, so a standby
    // picture builds up behind the targeted network. Later, only the targeted case checks for a
    // due refresh here; the other goes straight to useSnapshot, which makes that check itself.
    if (!started_) {
      startDiscoveryLocked(capture, "startup");
    } else if (targetable) {
      auto [due, reason] = needsRefreshLocked();
      if (due && !discovery_) startDiscoveryLocked(capture, reason);
    }
    // Read after a possible start, which replaces both, so the target belongs to the newest
    // generation and its sources.
    sources = sources_;
    generation = generation_;
  }
  if (targetable) {
    auto target = prepareTarget(ctx, path, request.allowLoopback, generation, capture.get());
    if (target && useTarget(path, *target, generation, version)) {
      // Attached before the snapshot becomes const, after which it is shared and can no longer
      // change.
      target->sources = sources;
      return std::make_shared<const NetworkSnapshot>(std::move(*target));
    }
    if (!target) {
      if (ctx.Done()) return Fail(Join({ctx.Err(), target.error()}));
      report(Wrap("read preferred native interface", target.error()));
      if (Is(target.error(), ErrPreferredInterfaceUnavailable())) {
        noteUnavailableInterface(path, request.allowLoopback, generation, version, capture);
      }
    }
  }
  return useSnapshot(ctx, capture);
}

// Reuses the full snapshot when it is fresh and otherwise waits for a discovery, starting one if
// none runs. A snapshot without IPv4 taken at 0 s is reused at 1.5 s, but at 2 s it is due, gets
// marked stale and the caller waits. A change during the awaited run does not make this call wait
// again.
Result<PreparationOwner::Snapshot> PreparationOwner::useSnapshot(const Context& ctx,
                                                                 const std::shared_ptr<PathCapture>& capture) {
  Snapshot full;
  std::shared_ptr<Discovery> running;
  bool stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Closed()) return Fail(ErrCancelled());
    auto [due, reason] = needsRefreshLocked();
    if (due) staleFull_ = true;
    // After this step a missing or stale snapshot implies a running discovery, since its thread
    // needs mu_ to clear discovery_. That is why running can be dereferenced below without a test.
    if (!discovery_ && (!full_ || due || staleFull_)) {
      startDiscoveryLocked(capture, reason.empty() ? "connection_demand" : reason);
    }
    full = full_;
    running = discovery_;
    stale = staleFull_;
  }
  std::string outcome = "reuse";
  if (!full || stale) {
    const std::shared_ptr<CaptureOperation> wait =
        capture ? capture->BeginOperation(ctx, ctx, "network_discovery_wait",
                                          {{"origin", "joined"},
                                           {"network_data_generation", std::to_string(running->generation)},
                                           {"shared_work_id", std::to_string(running->id)}},
                                          {})
                : nullptr;
    auto joined = waitDiscovery(ctx, running);
    if (wait) {
      wait->end(joined ? Error() : joined.error(), joined ? static_cast<int64_t>((*joined)->interfaces.size()) : 0);
    }
    if (!joined) return Fail(joined.error());
    full = *joined;
    outcome = "joined";
  }
  RecordCapture(capture, "network_snapshot_used",
                {{"origin", outcome},
                 {"network_data_generation", std::to_string(full->generation)},
                 {"shared_work_id", std::to_string(full->discoveryID)},
                 {"count", std::to_string(full->interfaces.size())}});
  return full;
}

Result<PreparationOwner::Snapshot> PreparationOwner::waitDiscovery(const Context& ctx,
                                                                   const std::shared_ptr<Discovery>& discovery) {
  switch (WaitAny({&discovery->done, &context_, &ctx})) {
    case 0:
      if (discovery->err) return Fail(discovery->err);
      return discovery->result;
    case 1:
      return Fail(context_.Err());
    default:
      return Fail(ctx.Err());
  }
}

// Clears dirty_ but leaves staleFull_ set, so that preparations needing the full picture join this
// run instead of reusing the old snapshot. Only a successful finish without a newer change clears
// staleFull_.
void PreparationOwner::startDiscoveryLocked(const std::shared_ptr<PathCapture>& capture, const std::string& reason) {
  started_ = true;
  dirty_ = false;
  dirtyReason_.clear();
  ++generation_;
  // Each generation gets its own sources object, so exclusions made against the previous snapshot
  // do not carry over to the new one.
  sources_ = std::make_shared<SnapshotSources>();
  auto discovery = std::make_shared<Discovery>();
  // Built on the background context, not the owner's: closing the owner must not end done before
  // the result is written. Waiters watch the owner's context separately.
  std::tie(discovery->done, discovery->close_done) = Context::WithCancel(Context::Background());
  discovery->id = ++g_shared_work;
  discovery->generation = generation_;
  discovery->dirtySeq = dirtySeq_;
  // The discovery's evidence goes to a capture of its own, linked to the
  // requester's by the shared-work number; its failures to publish are the
  // owner's to report.
  std::shared_ptr<PathCapture> work = capture ? capture->sharedWork(discovery->id, diagnostic_) : nullptr;
  discovery_ = discovery;
  // sources is captured by value because a later discovery may replace sources_ while this one
  // runs.
  spawn([this, discovery, work, reason, sources = sources_] {
    const std::shared_ptr<CaptureOperation> op =
        work ? work->BeginOperation(context_, context_, "network_discovery",
                                    {{"origin", reason},
                                     {"network_data_generation", std::to_string(discovery->generation)},
                                     {"shared_work_id", std::to_string(discovery->id)}},
                                    {})
             : nullptr;
    auto result = discover(operationContext(op, context_), discovery->generation, work.get());
    if (result) {
      result->discoveryID = discovery->id;
      result->sources = sources;
    }
    const Error err = result ? Error() : result.error();
    if (op) op->end(err, result ? static_cast<int64_t>(result->interfaces.size()) : 0);
    finishDiscovery(discovery, std::move(result));
    if (work) work->Seal("work_completed");
    // A failure during shutdown is expected from the cancellation and is not reported.
    if (err && !context_.Done()) report(err);
  });
}

// A failed interface listing fails the discovery, while a failed service read is stored in the
// snapshot and reported. An ended context fails it even when the read succeeded.
Result<NetworkSnapshot> PreparationOwner::discover(const Context& ctx, uint64_t generation, PathCapture* capture) {
  auto listed = interfaces_(ctx, capture);
  if (!listed) return Fail(listed.error());
  const std::shared_ptr<CaptureOperation> op =
      capture ? capture->BeginOperation(ctx, context_, "system_snapshot",
                                        {{"origin", "discovery"},
                                         {"network_data_generation", std::to_string(generation)}},
                                        {})
              : nullptr;
  auto services = read_(operationContext(op, ctx));
  if (op) op->end(services ? Error() : services.error(), services ? static_cast<int64_t>(services->size()) : 0);
  if (ctx.Done()) return Fail(Join({ctx.Err(), services ? Error() : services.error()}));
  NetworkSnapshot snapshot;
  snapshot.generation = generation;
  snapshot.interfaces = std::move(listed->second);
  if (services) {
    snapshot.services = std::move(*services);
  } else {
    snapshot.serviceErr = services.error();
    report(Wrap("read native service snapshot", services.error()));
  }
  return snapshot;
}

void PreparationOwner::finishDiscovery(const std::shared_ptr<Discovery>& discovery, Result<NetworkSnapshot> result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (result) {
    result->incompleteIPv4 = !SnapshotHasUsableIPv4(*result, false);
    discovery->result = std::make_shared<const NetworkSnapshot>(std::move(*result));
  } else {
    discovery->err = result.error();
  }
  if (discovery_ == discovery) {
    discovery_.reset();
    if (discovery->err) {
      // dirty_ was cleared at the start; setting it again makes the next preparation retry instead
      // of accepting the old picture, which stays in full_.
      if (staleFull_ && !Closed()) dirty_ = true;
    } else if (!Closed()) {
      full_ = discovery->result;
      incompleteAt_ = full_->incompleteIPv4 ? clock() : std::chrono::steady_clock::time_point{};
      // If the run started at dirtySeq 3 and a change raised it to 4, the result still becomes
      // full_, being newer than the old one, but remains dirty so that another discovery follows.
      if (dirtySeq_ == discovery->dirtySeq) {
        staleFull_ = false;
      } else {
        dirty_ = staleFull_ = true;
        if (dirtyReason_.empty()) dirtyReason_ = "network_changed";
      }
    }
  }
  // Last, after the result and the owner's state are written, since this is what releases the
  // waiters.
  discovery->close_done(Error());
}

std::pair<bool, std::string> PreparationOwner::needsRefreshLocked() const {
  if (dirty_) return {true, dirtyReason_.empty() ? "network_changed" : dirtyReason_};
  if (full_ && full_->incompleteIPv4 && clock() - incompleteAt_ >= kIncompleteRefresh) {
    return {true, "incomplete_ipv4_recheck"};
  }
  return {false, ""};
}

// Answers from the network's cache, joins the running query for the key, or starts one. Joining
// and caching share mu_ with finishDNS, which stores an answer and removes the query in one step,
// so a request cannot fall into a gap between the two.
Result<std::vector<net::IPAddr>> PreparationOwner::resolveDNS(const Context& ctx, const DnsKey& key,
                                                              const DnsRequest& request,
                                                              CaptureOperation* operation, DnsWait* wait) {
  std::shared_ptr<DnsWork> work;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (Closed() || ctx.Done()) {
      // The caller's own reason comes first; a closed owner with a live ctx yields a plain
      // cancellation.
      Error err = ctx.Err();
      return Fail(err ? err : ErrCancelled());
    }
    if (auto cached = request.network->cachedResolution(request.cacheKey)) {
      if (wait) wait->reused = wait->coalesced = true;
      if (operation) operation->reused();
      if (cached->err) return Fail(cached->err);
      return cached->ips;
    }
    bool joined = true;
    if (auto it = dns_.find(key); it != dns_.end()) {
      work = it->second;
    } else {
      joined = false;
      work = std::make_shared<DnsWork>();
      work->id = ++g_shared_work;
      std::tie(work->done, work->close_done) = Context::WithCancel(Context::Background());
      auto deadline = ctx.Deadline();
      // The query hangs under the owner's context and takes only the deadline from the request
      // that opened it. Cancelling that request alone therefore does not stop a query that others
      // have joined.
      auto [work_ctx, cancel] = deadline ? Context::WithDeadline(context_, *deadline) : Context::WithCancel(context_);
      work->cancel = cancel;
      dns_[key] = work;
      const LookupQuery query{request.host, request.family, key.generation, work->id, context_};
      // The query's evidence goes to a capture of its own, linked to the
      // requester's by the shared-work number.
      const std::shared_ptr<PathCapture>& requester = request.network->settings_.capture;
      std::shared_ptr<PathCapture> shared = requester ? requester->sharedWork(work->id, diagnostic_) : nullptr;
      spawn([this, key, work, work_ctx, query, source = request.source, shared] {
        auto answer = resolve_(work_ctx, shared.get(), source, query);
        if (answer) work->ips = *answer; else work->err = answer.error();
        // Must precede the cancel below: once cancelled, work_ctx would report an error and
        // finishDNS would refuse to cache a good answer.
        finishDNS(key, work, work_ctx.Err());
        if (shared) shared->Seal("work_completed");
        work->cancel(Error());
      });
    }
    // Counts rather than flags, because the same network may wait twice under one cache key, and
    // the first to leave must not remove the second.
    ++work->attempts[request.network][request.cacheKey];
    ++work->waiters;
    if (wait) {
      wait->sharedWorkID = work->id;
      wait->waiters = work->waiters;
      wait->coalesced = joined;
    }
    if (operation) operation->shared(work->id, work->waiters, joined);
  }

  const size_t ended = WaitAny({&work->done, &context_, &ctx});
  // Runs on every outcome, before any return, so the work keeps no pointer to a network whose
  // request has ended.
  detachDNS(key, work, request);
  // The answer may have arrived just after another context ended the wait, so done is checked
  // again. The caller's own end still takes precedence over it.
  if (ended == 0 || work->done.Done()) {
    if (Error err = ctx.Err()) return Fail(err);
    if (work->err) return Fail(work->err);
    return work->ips;
  }
  if (context_.Done()) return Fail(context_.Err());
  return Fail(ctx.Err());
}

void PreparationOwner::detachDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const DnsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  --work->waiters;
  if (auto it = work->attempts.find(request.network); it != work->attempts.end()) {
    if (--it->second[request.cacheKey] <= 0) it->second.erase(request.cacheKey);
    if (it->second.empty()) work->attempts.erase(it);
  }
  // With two waiters the first to leave takes the count to 1 and the query continues; the second
  // takes it to 0, which removes and cancels it.
  if (work->waiters == 0) {
    // Comparing the work pointer protects a newer query under the same key from being dropped by a
    // late waiter of an older one.
    if (auto it = dns_.find(key); it != dns_.end() && it->second == work) {
      dns_.erase(it);
      work->cancel(Error());
    }
  }
}

void PreparationOwner::finishDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const Error& work_ctx_err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = dns_.find(key); it != dns_.end() && it->second == work) {
    // Ordinary lookup errors are cached like answers. A cancelled or timed-out query says nothing
    // about the host, so it is not stored and a later request asks again.
    if (!work_ctx_err && !Is(work->err, ErrCancelled())) {
      for (const auto& [network, keys] : work->attempts) {
        for (const auto& [cache_key, count] : keys) network->storeResolution(cache_key, work->ips, work->err);
      }
    }
    dns_.erase(it);
  }
  // Reached even when the last waiter has already removed the entry. Ending done under mu_ also
  // means the caches are filled before a waiter is released.
  work->close_done(Error());
}

std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic) {
  // Shared ownership is required, because spawn and OpenTURNLatency derive their references from
  // it.
  return std::make_shared<PreparationOwner>(std::move(dir), std::move(component), std::move(diagnostic));
}

}  // namespace brindlex::nativep2p
