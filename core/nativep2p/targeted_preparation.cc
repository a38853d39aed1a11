// Targeted preparation from a remembered path's interface, and the failure
// notes that withdraw failed sources from their snapshot generation.
#include <cerrno>

#include "core/net/errors.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/nativep2p/snapshot_reader.h"

namespace brindlex::nativep2p {

namespace {

// The failed lookup of an interface that is not there (any more).
Error ClassifyInterfaceLookup(const Error& err) {
  // The marker goes first in the join, so callers can test for one error whatever the cause was,
  // and the text starts with it.
  if (Is(err, net::ErrNoSuchInterface()) || net::IsErrno(err, ENODEV) || net::IsErrno(err, ENXIO)) {
    return Join({ErrPreferredInterfaceUnavailable(), err});
  }
  return err;
}

// A withdrawn source counts as absent even while its interface is still listed.
bool SnapshotHasPath(const NetworkSnapshot& snapshot, const std::string& name, int family, bool allow_loopback) {
  if (snapshot.sources && snapshot.sources->excludes(name, family)) return false;
  for (const net::Interface& iface : snapshot.interfaces) {
    if (iface.name == name && interfaceHasFamily(iface, family, allow_loopback)) return true;
  }
  // A service entry stands in for a missing interface entry for IPv4 alone.
  if (family != 4) return false;
  for (const Service& service : snapshot.services) {
    if (service.name == name) return true;
  }
  return false;
}

}  // namespace

// Reads one interface and its service instead of the whole machine. The family is checked before
// the store is asked, so an interface that cannot serve the path costs no service read.
Result<NetworkSnapshot> readPreferredNetwork(const Context& ctx, const SuccessfulPath& path, bool allow_loopback,
                                             std::chrono::milliseconds limit) {
  auto iface = net::InterfaceByName(path.interface_name);
  if (!iface) return Fail(ClassifyInterfaceLookup(iface.error()));
  if (!interfaceHasFamily(*iface, path.family, allow_loopback)) return Fail(ErrPreferredInterfaceUnavailable());
  auto services = readPreferredService(ctx, path.network_service, *iface, DefaultStoreTool(), limit);
  if (!services) return Fail(services.error());
  NetworkSnapshot snapshot;
  snapshot.interfaces = {*iface};
  snapshot.services = std::move(*services);
  return snapshot;
}

// Expects mu_ to be held. The owner's current sources and those of the full snapshot can be
// different objects, and a withdrawal in either one rules the path out.
bool PreparationOwner::canTargetLocked(const SuccessfulPath& path) const {
  if (path.interface_name.empty()) return false;
  if (sources_ && sources_->excludes(path.interface_name, path.family)) return false;
  return !full_ || !full_->sources || !full_->sources->excludes(path.interface_name, path.family);
}

// Takes no lock, so the network may change during the read. The caller's generation is stamped on
// the result, and useTarget decides afterwards whether it still counts.
Result<NetworkSnapshot> PreparationOwner::prepareTarget(const Context& ctx, const SuccessfulPath& path,
                                                        bool allow_loopback, uint64_t generation,
                                                        PathCapture* capture) {
  const std::shared_ptr<CaptureOperation> read =
      capture ? capture->BeginOperation(
                    ctx, ctx, "targeted_interface_read",
                    {{"origin", "preference"}, {"network_data_generation", std::to_string(generation)}}, {})
              : nullptr;
  const Context read_ctx = operationContext(read, ctx);
  // A hook set with setTarget replaces the real read.
  auto snapshot = target_ ? target_(read_ctx, path, allow_loopback) : readPreferredNetwork(read_ctx, path, allow_loopback);
  if (read) read->end(snapshot ? Error() : snapshot.error(), snapshot ? static_cast<int64_t>(snapshot->interfaces.size()) : 0);
  if (!snapshot) return Fail(snapshot.error());
  snapshot->generation = generation;
  snapshot->targeted = true;
  return snapshot;
}

// Repeats under the lock the checks that may have gone out of date during the read: closing,
// generation, withdrawals and the preference's version.
bool PreparationOwner::useTarget(const SuccessfulPath& path, const NetworkSnapshot& snapshot, uint64_t generation,
                                 uint64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Closed() || generation != generation_ || !canTargetLocked(path) || !preferences_->current(path.scope, version)) {
    return false;
  }
  // An IPv4 read that finds no service still returns true, since the interface itself is usable,
  // but the service is withdrawn so that other preparations stop offering it.
  if (path.family == 4 && snapshot.services.empty()) {
    sources_->withdrawService(path.network_service);
    if (full_ && full_->sources && full_->sources != sources_) full_->sources->withdrawService(path.network_service);
  }
  return true;
}

void PreparationOwner::noteUnavailableInterface(const SuccessfulPath& path, bool allow_loopback, uint64_t generation,
                                                uint64_t version, const std::shared_ptr<PathCapture>& capture) {
  std::lock_guard<std::mutex> lock(mu_);
  // suspend stands last because it changes state: a closed owner or an older generation must not
  // reach it.
  if (Closed() || generation != generation_ || !preferences_->suspend(path.scope, version)) return;
  withdrawInterfaceLocked(sources_, path.interface_name, path.family, allow_loopback, capture, "interface_unavailable");
}

void PreparationOwner::withdrawInterfaceLocked(const std::shared_ptr<SnapshotSources>& sources,
                                               const std::string& name, int family, bool allow_loopback,
                                               const std::shared_ptr<PathCapture>& capture,
                                               const std::string& reason) {
  // Worked out before the withdrawals below, which would make SnapshotHasPath answer false.
  // Without a full snapshot the interface counts as offered.
  const bool offered = !full_ || SnapshotHasPath(*full_, name, family, allow_loopback);
  if (sources) sources->withdraw(name, family);
  if (full_ && full_->sources && full_->sources != sources) full_->sources->withdraw(name, family);
  // A discovery that is already running is enough, and an interface that was not on offer is no
  // reason to look again.
  if (offered && !discovery_) startDiscoveryLocked(capture, reason);
}

// A network is current when its own sources are the owner's or the full snapshot's, or when its
// standby interfaces share the full snapshot's sources. Failure notes from other networks are
// ignored.
bool PreparationOwner::networkSourcesCurrentLocked(const Network& network) const {
  const auto& sources = network.settings_.snapshot_sources;
  if (sources && sources == sources_) return true;
  if (!full_) return false;
  if (full_->sources == sources) return true;
  auto standby = network.standbyInterfaces_.load();
  return standby && standby->sources == full_->sources;
}

// Suspends the preference, marks the network stale and withdraws the failed path from its own
// sources and, if they differ, the full snapshot's, before a discovery starts.
void PreparationOwner::restoreAfterFailure(Network& network, const SuccessfulPath& failed, uint64_t version,
                                           const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (network.Done().Done() || Closed() || !networkSourcesCurrentLocked(network) ||
      !preferences_->suspend(network.settings_.scope, version)) {
    return;
  }
  // The exchange lets the first failure through, so later ones on the same network withdraw
  // nothing more and start no discovery.
  if (network.snapshotStale_.exchange(true)) return;
  const auto& sources = network.settings_.snapshot_sources;
  // Narrower than withdrawInterfaceLocked: it names the scope and ICE service too, so the same
  // service on another interface stays usable.
  if (sources) sources->withdrawPath(failed.scope, failed.interface_name, failed.ice_service);
  if (full_ && full_->sources && full_->sources != sources) {
    full_->sources->withdrawPath(failed.scope, failed.interface_name, failed.ice_service);
  }
  if (!discovery_) startDiscoveryLocked(network.settings_.capture, reason);
}

void PreparationOwner::noteBindFailure(Network& network, const Service& service) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& scope = network.settings_.scope;
  const uint64_t version = network.preferenceVersion_.load();
  // Checks the version without suspending, because the failed service may not be the remembered
  // one.
  if (network.Done().Done() || Closed() || !networkSourcesCurrentLocked(network) ||
      !preferences_->hasVersion(scope, version)) {
    return;
  }
  if (service.name == network.settings_.preference.interface_name) preferences_->suspend(scope, version);
  std::shared_ptr<SnapshotSources> sources = network.settings_.snapshot_sources;
  // A network that has the full snapshot as its standby gets the withdrawal recorded there, not in
  // the sources it was prepared with.
  if (full_ && network.standbyInterfaces_.load() == full_) sources = full_->sources;
  withdrawInterfaceLocked(sources, service.name, 4, true, network.settings_.capture, "interface_bind_failed");
}

}  // namespace brindlex::nativep2p
