// The network's view of the agent's selected path: coordinates for
// heartbeats, confirmations, the remembered successful path and the offered
// TURN URL of a relay path.
#include <atomic>

#include "core/nativep2p/fake_ip.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/preference_store.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/snapshot_net.h"
#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::nativep2p {

namespace {

// Path owner numbers, one process-wide sequence starting at 1.
std::atomic<uint64_t> g_path_owner{0};

// The source's snapshot, when there is a source.
std::optional<ice::NativePathSnapshot> snapshotOf(const std::weak_ptr<ice::NativePathSource>& weak) {
  // Locking the weak pointer keeps the source alive for the length of the call. A source that is
  // already gone counts the same as none set.
  auto source = weak.lock();
  if (!source) return std::nullopt;
  return source->NativePathSnapshot();
}

// The ICE server URL's alias key ("host:port"), or none when it does not parse.
std::optional<std::string> serviceKey(const std::string& url) {
  // Scheme and query are dropped: "turns:turn.example.com:443?transport=tcp" gives
  // "turn.example.com:443", so URLs that differ in nothing else share one key.
  auto uri = stun::ParseURI(url);
  if (!uri) return std::nullopt;
  return net::JoinHostPort(uri->host, std::to_string(uri->port));
}

}  // namespace

// The three counters become decimal strings while the family stays a number: owner 5, revision 2,
// generation 1 and family 4 give {"5", "2", "1", 4}.
protocol::P2PNativePath nativePathCoordinate(uint64_t owner, const ice::NativePathSnapshot& snapshot) {
  return {std::to_string(owner), std::to_string(snapshot.Revision), std::to_string(snapshot.Generation),
          snapshot.Family};
}

// Index of the one interface that holds the address, or 0 when none does or when several do.
int interfaceForAddress(const std::vector<net::Interface>& interfaces, const net::IPAddr& address) {
  const net::IPAddr want = net::IPAddr::FromBytes(address.Unmap().bytes());
  int found = 0;
  for (const auto& iface : interfaces) {
    if (!address.zone().empty() && iface.name != address.zone()) continue;
    for (const auto& prefix : iface.addrs) {
      if (net::IPAddr::FromBytes(prefix.ip.Unmap().bytes()) != want) continue;
      if (found != 0 && found != iface.index) return 0;
      found = iface.index;
      break;
    }
  }
  return found;
}

// Union by index: an interface already in the list wins over a later one with the same index, and
// the list's order is kept.
std::vector<net::Interface> standbyInterfaces(std::vector<net::Interface> list,
                                              const std::vector<net::Interface>& further) {
  for (const auto& iface : further) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const net::Interface& i) { return i.index == iface.index; });
    if (!known) list.push_back(iface);
  }
  return list;
}

// Source and owner number change under one lock, so no reader pairs a new source with an old
// number. Every call takes a fresh number, even for the same source, which makes coordinates
// handed out earlier stop matching.
void Network::SetNativePathSource(std::weak_ptr<ice::NativePathSource> source) {
  std::lock_guard lock(mu_);
  nativePathSource_ = std::move(source);
  nativePathOwner_ = ++g_path_owner;
}

// Empty coordinates mean closed, no source, or a path that is not certain. The source is called
// after mu_ is released, so its code never runs under the network's lock.
protocol::P2PNativePath Network::NativePath() const {
  std::weak_ptr<ice::NativePathSource> source;
  uint64_t owner = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    source = nativePathSource_;
    owner = nativePathOwner_;
  }
  auto snapshot = snapshotOf(source);
  if (!snapshot || !snapshot->Certain) return {};
  return nativePathCoordinate(owner, *snapshot);
}

// The base network is asked first; the standby list is consulted only for a targeted network. An
// unknown index gives an empty name.
std::string Network::interfaceNameAt(int index) const {
  if (auto iface = base_->InterfaceByIndex(index)) return iface->name;
  if (!settings_.targeted) return {};
  if (auto standby = standbyInterfaces_.load()) {
    for (const auto& iface : standby->interfaces) {
      if (iface.index == index) return iface.name;
    }
  }
  return {};
}

// Finds the interface from a socket's "host:port" alone. Text that does not parse, a refused
// address and a failed listing all give 0, the same as no unique match.
int Network::uniqueSocketInterface(const std::string& address, bool host) const {
  auto split = net::SplitHostPort(address);
  if (!split) return 0;
  auto ip = net::IPAddr::Parse(split->first);
  if (!ip || !hostCandidateAllowed(ip->bytes())) return 0;
  std::vector<net::Interface> interfaces;
  if (auto* snapshot = dynamic_cast<const SnapshotNet*>(base_.get())) {
    interfaces = snapshot->allInterfaces();
  } else {
    auto listed = base_->Interfaces();
    if (!listed) return 0;
    interfaces = std::move(*listed);
  }
  // The list stored most recently takes precedence over the one from the settings.
  std::shared_ptr<const NetworkSnapshot> standby = standbyInterfaces_.load();
  if (!standby) standby = settings_.standby;
  if (settings_.targeted) {
    // With no standby list a targeted network can judge just host candidates, from the base
    // interfaces alone.
    if (!standby && !host) return 0;
    if (standby) interfaces = standbyInterfaces(std::move(interfaces), standby->interfaces);
  }
  return interfaceForAddress(interfaces, *ip);
}

// Turns a snapshot into the record to remember. The interface index comes from the first source
// that knows it: the snapshot, then the alias, then the socket address.
SuccessfulPath Network::successfulPath(const ice::NativePathSnapshot& snapshot) const {
  SuccessfulPath path;
  path.scope = settings_.scope;
  path.family = snapshot.Family;
  path.transport = snapshot.LocalTransport;
  path.source = kMatchedHeartbeat;
  int index = snapshot.LocalInterface;
  if (auto key = serviceKey(snapshot.LocalService)) {
    std::string url = snapshot.LocalService;
    if (auto alias = endpointFor(*key)) {
      // The reference is built from the offered URL, not from the alias the agent was given.
      url = alias->url;
      // The alias's interface is used for the stream transports alone; other transports fall
      // through to the address lookup.
      if (index == 0 && (path.transport == "tls" || path.transport == "tcp")) index = alias->source.index;
    }
    path.ice_service = iceServiceReference(url);
  }
  if (index == 0) {
    index = uniqueSocketInterface(snapshot.LocalSocketAddress, snapshot.Local.Type == ice::CandidateType::kHost);
  }
  if (index != 0) {
    path.interface_name = interfaceNameAt(index);
    for (const auto& service : physicalServices()) {
      // Index and name must both agree before the service is recorded, so a reused index does not
      // attach another interface's service.
      if (service.index == index && service.name == path.interface_name) {
        path.network_service = service.id;
        break;
      }
    }
  }
  return path;
}

void Network::ObserveMatchedHeartbeat(const protocol::P2PPathConfirmation& confirmation) {
  auto* capture = dynamic_cast<PathCaptureRecord*>(settings_.capture.get());
  // Confirmations of another attempt are dropped before any lock is taken.
  if (!capture || !protocol::Valid(confirmation) || confirmation.connection_id != capture->attempt()) return;
  if (!settings_.preparation) {
    capture->ObserveICEHeartbeat(confirmation, nullptr);
    return;
  }
  SuccessfulPath path;
  {
    // pathMu_ keeps one consistent state from the comparison to the record.
    std::lock_guard path_lock(pathMu_);
    std::weak_ptr<ice::NativePathSource> source;
    uint64_t owner = 0;
    {
      // mu_ is taken inside pathMu_, here and in ConfirmPath; keep that order, since the reverse
      // can deadlock.
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.Done()) return;
      source = nativePathSource_;
      owner = nativePathOwner_;
    }
    auto snapshot = snapshotOf(source);
    // A path that changed since the confirmation was made has other coordinates and is not
    // evidence for the current one.
    if (!snapshot || !snapshot->Certain || nativePathCoordinate(owner, *snapshot) != confirmation.path) return;
    path = successfulPath(*snapshot);
  }
  // Called after pathMu_ is released; path is a local copy, so later changes do not reach it.
  capture->ObserveICEHeartbeat(confirmation, &path);
}

// Remembers the current path as successful if the coordinates still describe it. A preparation and
// a non-empty scope are required.
void Network::ConfirmPath(const protocol::P2PNativePath& coordinates) {
  const auto& owner = settings_.preparation;
  if (!owner || settings_.scope.empty() || !protocol::Valid(coordinates)) return;
  Error failure;
  {
    std::lock_guard path_lock(pathMu_);
    std::weak_ptr<ice::NativePathSource> source;
    uint64_t number = 0;
    {
      std::lock_guard lock(mu_);
      // Repeated confirmations of one path stop here, so it is recorded once; a new revision,
      // generation or owner passes.
      if (closed_ || ctx_.Done() || coordinates == confirmedPath_) return;
      source = nativePathSource_;
      number = nativePathOwner_;
    }
    auto snapshot = snapshotOf(source);
    if (!snapshot || !snapshot->Certain || nativePathCoordinate(number, *snapshot) != coordinates) return;
    SuccessfulPath path = successfulPath(*snapshot);
    if (ctx_.Done()) return;
    // pathMu_ spans reading the version, recording and storing the new version, so two
    // confirmations cannot both start from the same one.
    auto recorded =
        owner->preferenceStore()->record(path, preferenceVersion_.load(), settings_.preparation_serial);
    {
      std::lock_guard lock(mu_);
      // Set whatever record() answered, whereas the version below moves only on acceptance.
      confirmedPath_ = coordinates;
      lastSuccessfulPath_ = path;
    }
    if (recorded.accepted) preferenceVersion_.store(recorded.version);
    failure = recorded.err;
  }
  // Both calls into the owner run with no lock of the network held.
  owner->confirmNetworkScope(settings_.scope);
  owner->reportDiagnostic(failure);
}

std::pair<SuccessfulPath, uint64_t> Network::preferenceAtFailure() const {
  std::lock_guard lock(mu_);
  // An empty scope means nothing has been confirmed yet, because ConfirmPath refuses to run
  // without one; the preference from the settings then stands in.
  const SuccessfulPath& path = lastSuccessfulPath_.scope.empty() ? settings_.preference : lastSuccessfulPath_;
  return {path, preferenceVersion_.load()};
}

// Empty unless the certain path is a relay with a service URL that parses. An alias is translated
// back to the offered URL; a URL with no alias is returned as it is.
std::string Network::SelectedTURNURL() const {
  std::weak_ptr<ice::NativePathSource> source;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    source = nativePathSource_;
  }
  auto snapshot = snapshotOf(source);
  if (!snapshot || !snapshot->Certain || snapshot->Local.Type != ice::CandidateType::kRelay) return {};
  auto key = serviceKey(snapshot->LocalService);
  if (!key) return {};
  if (auto alias = endpointFor(*key)) return alias->url;
  return snapshot->LocalService;
}

}  // namespace brindlex::nativep2p
