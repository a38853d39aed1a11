/*
 * Keeps the process's one host state and moves it from uninitialized to running to stopped.
 * Initialize loads the config and builds the owners, BeginDocument swaps the HTTP and peer owners
 * for a higher document epoch, and currentOwner is the gate that hands the HTTP owner to a command
 * or, for "shutdown", marks the host stopped. They hold the host's mutex throughout, so these
 * steps never interleave. The two functions that only query or notify an owner copy its shared
 * pointer under the lock and call it after release.
 */
#include "core/bridge/host_state.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "core/base/standard_descriptors.h"
#include "core/bridge/bridge_errors.h"
#include "core/bridge/log_operations.h"
#include "core/cloudroute/selector.h"
#include "core/config/load_config.h"

namespace brindlex::bridge {

namespace {

constexpr std::string_view kComponent = "desktop";

// An empty dir gives "/" plus rest, an absolute path. DirName never returns an empty string, so
// its results stay where they point.
std::string JoinPath(std::string dir, std::string_view rest) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + std::string(rest);
}

// The key-chain store, or with a credential scope the scoped store over it;
// every HTTP owner of the process gets the same choice.
std::shared_ptr<credential::Credentials> CredentialsFor(const std::string& scope) {
  if (scope.empty()) return credential::KeychainCredentials();
  return credential::NewScopedCredentials(credential::KeychainCredentials(), scope);
}

// Must run before the HTTP and peer owners are built, since both take their cloud settings from
// this config. A config that is neither auto-routed nor in the prod realm stays as loaded.
void ApplyCloudRouting(config::Config& config) {
  if (config.AutoCloudRouting()) {
    // The selector chooses once; its choice serves every document of the
    // process, so it is not kept.
    cloudroute::Options options;
    // For the config "/home/u/app.json" this is
    // "/home/u/realms/prod/network-directory-cache.json".
    options.cache_path = JoinPath(DirName(config.path), "realms/prod/network-directory-cache.json");
    cloudroute::Selector selector = cloudroute::NewSelector(std::move(options));
    config.cloud.auto_routing = true;
    config.cloud.realm = "prod";
    config.cloud.base_url = selector.ActiveOrigin();
    config.cloud.seed_origins = selector.Candidates();
  } else if (config.IsProdRealm()) {
    config.cloud.realm = "prod";
  }
}

// An empty value counts as unset, but "0" turns the capture on.
bool PathCaptureRequested() {
  const char* value = std::getenv("BRINDLEX_P2P_PATH_CAPTURE");
  return value != nullptr && value[0] != '\0';
}

}  // namespace

// A fresh, empty peer owner bound to the host's long-lived owners.
std::shared_ptr<peer::PeerOwner> NewDocumentPeerOwnerLocked(hostState& h) {
  // The caller holds h.mu. The config, preparation and capture members must be set before this
  // call, because the options are read from h now.
  return h.factories.peers(peer::PeerOwnerOptions{
      .log_trace = h.logTrace,
      .preparation = h.preparation,
      .cloud_origin = h.config.cloud.base_url,
      .path_captures = h.pathCaptures,
      .logs = h.logs,
  });
}

namespace {

// A failed initialize still has a result, a default Config, so the reply has the same shape as on
// success plus the error.
Outcome InitializeFailed(Error err) {
  return WithResult([](json::Writer& w) { config::WriteConfigJson(w, config::Config{}); }, std::move(err));
}

// The processors this process may run on.
int64_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts what the process may use: pinned to 2 of 8 processors, it gives 2.
  // The fallback may report 0 for "unknown", hence the floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads alive in the process (the 20th field of /proc/self/stat).
int64_t LiveThreads() {
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; fields follow the last ')'.
  size_t close = content.rfind(')');
  if (close == std::string::npos) return 1;
  // For "42 (a b) S 1 ..." the rest is " S 1 ...": the space inside the name is gone and the state
  // is the first word.
  std::string_view rest = std::string_view(content).substr(close + 1);
  // After ')' come field 3 (state) onwards; num_threads is field 20.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    // The count starts at 2 and rises before the comparison, so the state is field 3 and the 18th
    // word after ')' is field 20.
    if (++field == 20) {
      int64_t threads = std::strtoll(std::string(rest.substr(pos, end - pos)).c_str(), nullptr, 10);
      return std::max<int64_t>(threads, 1);
    }
    pos = end;
  }
  return 1;
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" or an empty path gives ".".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

// Allocated once and never deleted, so a thread still running at process exit can lock the mutex.
// The real factories are installed here, before a caller can see the object.
hostState& Host() {
  static hostState* const host = [] {
    auto* h = new hostState();
    h->factories.http = http::HTTPOwner::NewHTTPOwner;
    h->factories.peers = peer::NewPeerOwner;
    return h;
  }();
  return *host;
}

// Held apart from hostState, so it can be read or replaced without taking h.mu.
std::atomic<std::shared_ptr<const preparationLogTarget>>& PreparationLogTarget() {
  static auto* const target = new std::atomic<std::shared_ptr<const preparationLogTarget>>();
  return *target;
}

// Takes effect at the next Initialize or BeginDocument; owners already built stay as they are.
void SetOwnerFactoriesForTesting(OwnerFactories factories) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  h.factories = std::move(factories);
}

Error ResetHostForTesting() {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  // A host that was never initialized, or was shut down, may be reset. Dropping a running one
  // would release its owners without the shutdown steps.
  if (h.http && !h.stopped) return NewError("the host is running: shut it down first");
  OwnerFactories factories = std::move(h.factories);
  h.config = config::Config();
  h.http.reset();
  h.draining.clear();
  h.peers.reset();
  h.preparation.reset();
  h.pathCaptures.reset();
  h.credentialScope.clear();
  h.document = 0;
  h.stopped = false;
  h.logs.reset();
  h.logTrace.clear();
  h.factories = std::move(factories);
  PreparationLogTarget().store(nullptr);
  return {};
}

// Nothing is stored in the host until the last step that returns an error has passed, so a failed
// attempt leaves it uninitialized and may be repeated.
Outcome Initialize(const Command& cmd) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.stopped || h.http) return InitializeFailed(NewError("Desktop native host already initialized or stopped"));
  // A host that started with a standard descriptor closed must not let a
  // log, socket or cache file take its number: the peers' last-resort
  // diagnostics write to descriptor 2.
  if (Error err = EnsureStandardDescriptors()) return InitializeFailed(err);

  Result<config::Config> config = config::LoadConfig(cmd.config_path);
  if (!config) return InitializeFailed(config.error());
  ApplyCloudRouting(*config);

  Result<std::shared_ptr<http::HTTPOwner>> owner = h.factories.http(CredentialsFor(cmd.credential_scope), *config);
  if (!owner) return InitializeFailed(owner.error());

  h.config = std::move(*config);
  h.http = std::move(*owner);
  h.credentialScope = cmd.credential_scope;
  // The preparation and capture owners come before the peer owner, which receives both.
  // BeginDocument does not rebuild them; they outlast each document.
  h.preparation =
      nativep2p::NewPreparationOwner(DirName(h.config.path), std::string(kComponent), ReportPreparationDiagnostic);
  if (PathCaptureRequested()) h.pathCaptures = nativep2p::NewPathCaptureOwner();
  h.peers = NewDocumentPeerOwnerLocked(h);
  return WithResult([&](json::Writer& w) { config::WriteConfigJson(w, h.config); });
}

Outcome BeginDocument(const Command& cmd) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.stopped) return Failed(ErrHostStopped());
  // With document 2 current, epochs 1 and 2 succeed and change nothing, while 3 or 5 starts a new
  // document. This comes before the initialization check, so epoch 0 succeeds on a host without
  // owners.
  if (cmd.document_epoch <= h.document) return {};
  if (!h.http) return Failed(NewError("Desktop native host is not initialized"));

  // Both closes are idempotent, so a retry after a failed close closes
  // again and proceeds.
  h.http->Close();
  // On failure the old epoch stays current although its HTTP owner is already closed; the caller
  // must repeat the call to get a working document.
  if (Error err = h.peers ? h.peers->Close() : Error()) return Failed(err);

  // Rebuilds the list in a local: owners whose requests have ended drop out, and the one just
  // closed joins only if it still has some pending.
  std::vector<std::shared_ptr<http::HTTPOwner>> draining;
  for (const auto& owner : h.draining) {
    if (owner->PendingRequests() > 0) draining.push_back(owner);
  }
  if (h.http->PendingRequests() > 0) draining.push_back(h.http);

  Result<std::shared_ptr<http::HTTPOwner>> owner = h.factories.http(CredentialsFor(h.credentialScope), h.config);
  // The closed owner stays current and out of the draining list, so a retry
  // with the same epoch neither loses it nor lists it twice.
  if (!owner) return Failed(owner.error());

  // From here no step returns an error, so list, owner, epoch and peers change together under the
  // lock, and the gate never sees a mix of two documents.
  h.draining = std::move(draining);
  h.http = std::move(*owner);
  h.document = cmd.document_epoch;
  h.peers = NewDocumentPeerOwnerLocked(h);
  return {};
}

Outcome NetworkPathChanged() {
  hostState& h = Host();
  std::shared_ptr<nativep2p::PreparationOwner> preparation;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    preparation = h.preparation;
  }
  // Before initialize there is no preparation owner, and the call succeeds without effect.
  if (preparation) preparation->MarkNetworkChanged();
  return {};
}

Outcome TestPeerObservation() {
  hostState& h = Host();
  std::shared_ptr<peer::PeerOwner> peers;
  std::shared_ptr<desktopclient::LogOwner> logs;
  uint64_t document = 0;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    peers = h.peers;
    logs = h.logs;
    document = h.document;
  }
  // An uninitialized host has no peer owner either and gets this same error.
  if (!peers) return Failed(ErrHostStopped());
  std::vector<peer::PeerRuntimeObservation> observations = peers->RuntimeObservations();
  return WithResult([&](json::Writer& w) {
    w.BeginObject()
        .Key("document_epoch").Uint(document)
        .Key("usable_processors").Int(UsableProcessors())
        .Key("live_threads").Int(LiveThreads())
        .Key("peers").BeginArray();
    for (const peer::PeerRuntimeObservation& observation : observations) peer::WriteJson(w, observation);
    w.EndArray();
    // The key is left out, not written as zeros, while the host has no log owner.
    if (logs) {
      const desktopclient::LogStats stats = logs->Stats();
      w.Key("log_integrity")
          .BeginObject()
          .Key("dropped_low").Uint(stats.dropped_low)
          .Key("write_failed").Uint(stats.write_failed)
          .Key("maintenance_failed").Uint(stats.maintenance_failed)
          .Key("emergency_failed").Uint(stats.emergency_failed)
          .Key("emergency_rejected").Uint(stats.emergency_rejected)
          .EndObject();
    }
    w.EndObject();
  });
}

// The stopped check comes before the epoch check, so a stale command on a stopped host reports the
// stop.
Result<std::shared_ptr<http::HTTPOwner>> currentOwner(const Command& cmd) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  const bool shutdown = cmd.operation == "shutdown";
  if (h.stopped && !shutdown) return Fail(ErrHostStopped());
  // Shutdown ignores the epoch and may be repeated: a second one passes again and gets the same
  // owner.
  if (shutdown) {
    h.stopped = true;
  } else if (cmd.document_epoch != h.document) {
    return Fail(ErrDocumentSuperseded());
  }
  // A shutdown without an owner fails here with the flag already set, so a later initialize is
  // refused.
  if (!h.http) return Fail(NewError("Desktop native host is not initialized"));
  return h.http;
}

}  // namespace brindlex::bridge
