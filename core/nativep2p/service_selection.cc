// The network's answers to the agent's preferred and standby gathering, the
// TURN preference, and the failure notes that feed the preparation owner.
#include <algorithm>
#include <cerrno>
#include <map>

#include "core/net/errors.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {

namespace {

// Aliases are looked up by host and port alone, so URLs that differ only in scheme or transport
// share a key.
std::string AliasKeyOf(const stun::URI& uri) { return aliasKey(uri.host, uri.port); }

// Services without a repeated non-empty egress signature, in order.
std::vector<Service> DistinctEgress(const std::vector<Service>& services) {
  std::vector<Service> out;
  for (const Service& service : services) {
    // An empty egress means the router is unknown, so it never counts as a repeat. Egresses A, "",
    // A, "" leave A, "", "".
    const bool repeated = !service.egress.empty() && std::any_of(out.begin(), out.end(), [&](const Service& s) {
      return s.egress == service.egress;
    });
    if (!repeated) out.push_back(service);
  }
  return out;
}

bool LocalInterfaceError(const Error& err) {
  return net::IsErrno(err, ENODEV) || net::IsErrno(err, ENXIO) || net::IsErrno(err, EADDRNOTAVAIL);
}

}  // namespace

// A stored TURN preference answers first and for every family. After it the remembered path
// counts, but only for its own family, while the snapshot is not stale and the owner still holds
// this network's preference version to be current.
ice::NativeGatherPreference Network::PreferredICEGather(int family) {
  // The pointer is tested, not the list: a stored empty list returns here with no URLs and so
  // keeps the remembered path from being used.
  if (auto turn = preferredTURN_.load()) return {false, *turn};
  const auto& owner = settings_.preparation;
  const SuccessfulPath& preference = settings_.preference;
  if (!owner || family != preference.family || snapshotStale_.load() ||
      !owner->preferenceCurrent(settings_.scope, preferenceVersion_.load())) {
    return {};
  }
  const bool skip_holdback = settings_.skip_host_holdback || owner->shouldSkipHostHoldback(settings_.scope);
  // No server reference means there is no URL to prefer. What remains is the host preference,
  // given only to a targeted network whose remembered transport is "direct", unless the holdback
  // is to be skipped.
  if (preference.ice_service.empty()) {
    return {!skip_holdback && settings_.targeted && preference.transport == "direct", {}};
  }
  return {false, preferredServiceURLs(preference)};
}

// URLs bound to the path's own interface win outright. The unbound ones are a fallback, and they
// are withheld once the path's source is unavailable.
std::vector<std::string> Network::preferredServiceURLs(const SuccessfulPath& path) const {
  std::vector<std::string> bound_urls, ordinary_urls;
  for (const ICEServerEntry& entry : servers_) {
    for (const std::string& url : entry.urls) {
      bool bound = false;
      if (auto canonical = classifyServiceURL(url, path, bound)) {
        (bound ? bound_urls : ordinary_urls).push_back(*canonical);
      }
    }
  }
  if (!bound_urls.empty()) return bound_urls;
  // The path remembers only the identifier and the interface name of its service, so the other
  // fields keep their defaults.
  Service source;
  source.id = path.network_service;
  source.name = path.interface_name;
  if (sourceUnavailable(source, path.ice_service)) return {};
  return ordinary_urls;
}

// Gives nullopt for a URL that does not parse, that refers to another server, or that is an alias
// which is not retained on the path's interface. The bound flag is written only when a URL is
// returned.
std::optional<std::string> Network::classifyServiceURL(const std::string& url, const SuccessfulPath& path,
                                                       bool& bound) const {
  auto uri = stun::ParseURI(url);
  if (!uri) return std::nullopt;
  auto endpoint = endpointFor(AliasKeyOf(*uri));
  // For a known alias the endpoint's URL is hashed instead of the alias text, because
  // path.ice_service refers to the server and not to an alias of it.
  if (iceServiceReference(endpoint ? endpoint->url : url) != path.ice_service) return std::nullopt;
  if (!endpoint || endpoint->slot < 0) {
    bound = false;
    return uri->String();
  }
  if (!endpoint->source.name.empty() && endpoint->source.name == path.interface_name && retainsPath(*endpoint)) {
    bound = true;
    return uri->String();
  }
  return std::nullopt;
}

// The result starts with the given URLs unchanged and the late ones follow. A network that is not
// targeted or is stale, a missing snapshot and a finished context all give the list back as it
// came.
std::vector<stun::URI> Network::NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) {
  const auto& owner = settings_.preparation;
  if (!settings_.targeted || !owner || snapshotStale_.load()) return urls;
  auto snapshot = owner->waitStandby(ctx);
  if (!snapshot || ctx.Done()) return urls;
  standbyInterfaces_.store(snapshot);
  // Taken after waitStandby has returned, so that nobody needing the aliases is blocked by the
  // wait. It is exclusive because registration changes them.
  std::unique_lock lock(aliasMu_);
  if (!lateURLs_) registerLateServices(*snapshot);
  std::vector<stun::URI> active = activeStandbyURLs(urls);
  urls.insert(urls.end(), active.begin(), active.end());
  return urls;
}

// Runs under aliasMu_, held by the caller. Example: with en1 as own service and en0, en1, en2 in
// the snapshot, where en2 shares en0's router, the candidates are en1 and en0, and only en0 is
// registered.
void Network::registerLateServices(const NetworkSnapshot& snapshot) {
  // Set before the loop, so a run that registers nothing also counts as done and is not repeated.
  lateURLs_.emplace();
  const std::vector<Service> own = DistinctEgress(services_);
  const std::vector<Service> candidates = DistinctEgress(standbyServices(services_, snapshot.usableServices()));
  for (const Service& candidate : candidates) {
    if (std::any_of(own.begin(), own.end(), [&](const Service& s) { return s.name == candidate.name; })) continue;
    // From here on physicalServices() lists the candidate, even if none of the URLs below gets an
    // alias on it.
    lateServices_.push_back(candidate);
    for (size_t index : enhancementChoices()) {
      const ConfiguredURL& configured = originalServices_[index];
      if (snapshot.sources &&
          snapshot.sources->excludesService(settings_.scope, candidate, iceServiceReference(configured.original))) {
        continue;
      }
      auto url = registerAliasLocked(configured, candidate, 0, false);
      // One failed registration is reported and skipped; the remaining URLs and candidates still
      // get their turn.
      if (!url) {
        if (settings_.diagnostic) settings_.diagnostic(url.error());
        continue;
      }
      if (url->empty()) continue;
      if (auto uri = stun::ParseURI(*url)) lateURLs_->push_back(*uri);
    }
  }
}

// Needs aliasMu_ held and lateURLs_ set. A late URL is returned only if its server is among the
// offered ones and its path is still retained, so a withdrawal after registration takes effect
// here.
std::vector<stun::URI> Network::activeStandbyURLs(const std::vector<stun::URI>& urls) const {
  std::map<std::string, const stun::URI*> offered;
  for (const stun::URI& uri : urls) {
    auto it = aliases_.find(AliasKeyOf(uri));
    // The first offered URL of a server supplies the credentials, as emplace ignores repeats. The
    // map points into urls, which must stay untouched until the copies are made.
    offered.emplace(iceServiceReference(it != aliases_.end() ? it->second.url : uri.String()), &uri);
  }
  std::vector<stun::URI> out;
  for (const stun::URI& late : *lateURLs_) {
    auto it = aliases_.find(AliasKeyOf(late));
    if (it == aliases_.end()) continue;
    auto match = offered.find(it->second.serviceRef);
    if (match == offered.end() || !retainsPath(it->second)) continue;
    stun::URI copy = late;
    copy.username = match->second->username;
    copy.password = match->second->password;
    out.push_back(std::move(copy));
  }
  return out;
}

// The event is recorded in every case. The preference is suspended only if the remembered path
// went through an ICE server, so a direct path keeps its standing.
void Network::ObserveNativeICEStandby(const Context& ctx, std::string_view reason, int count) {
  const auto& owner = settings_.preparation;
  if (owner && !settings_.preference.ice_service.empty() && !ctx.Done()) {
    owner->suspendPreference(settings_.scope, preferenceVersion_.load());
  }
  record("same_family_standby_released", {{"origin", std::string(reason)},
                                          {"count", std::to_string(count)},
                                          {"family", "any"},
                                          {"network_data_generation", std::to_string(settings_.snapshot_generation)}});
}

// Leaves one of three states: null when no server carries a key, an empty list when keys exist but
// none equals node, or the URLs of the matching servers. Only null lets the remembered path count
// again.
void Network::SetTURNPreference(const std::vector<protocol::P2PICEServer>& servers, const std::string& node) {
  if (std::none_of(servers.begin(), servers.end(), [](const auto& s) { return !s.server_key.empty(); })) {
    preferredTURN_.store(nullptr);
    return;
  }
  auto urls = std::make_shared<std::vector<std::string>>();
  for (const protocol::P2PICEServer& server : servers) {
    // Without the empty check, an empty node would match the servers that have no key.
    if (node.empty() || server.server_key != node) continue;
    for (const std::string& offered : server.urls) {
      std::vector<std::string> prepared = preparedURLs(offered);
      if (prepared.empty()) prepared = {offered};
      for (const std::string& url : prepared) {
        if (auto uri = stun::ParseURI(url)) urls->push_back(uri->String());
      }
    }
  }
  preferredTURN_.store(std::move(urls));
}

std::vector<Service> Network::physicalServices() const {
  // lateServices_ can grow while the network is in use, so both lists are copied under the lock.
  std::shared_lock lock(aliasMu_);
  std::vector<Service> out = services_;
  out.insert(out.end(), lateServices_.begin(), lateServices_.end());
  return out;
}

// Errors seen after either context has ended are dropped, since they may come from shutting down.
// The default service has no interface name and so nothing to report.
void Network::noteBindFailure(const Context& ctx, const Service& service, const Error& err) {
  const auto& owner = settings_.preparation;
  if (!owner || service.name.empty() || ctx_.Done() || ctx.Done() || !LocalInterfaceError(err)) return;
  owner->noteBindFailure(*this, service);
}

void Network::NotePathFailure() {
  const auto& owner = settings_.preparation;
  if (!owner || ctx_.Done()) return;
  // The path this network last recorded failed, not necessarily the one it
  // was prepared with; taken before the owner's lock (owner, then network).
  const auto [failed, version] = preferenceAtFailure();
  owner->restoreAfterFailure(*this, failed, version, "confirmed_path_failed");
}

// Does nothing unless the ICE phase control exists and still allows rediscovery; otherwise it
// takes the same route as NotePathFailure() under a different reason.
void Network::NoteHandshakeFailure() {
  const auto& owner = settings_.preparation;
  if (!owner || ctx_.Done()) return;
  std::shared_ptr<ice::PhaseControl> control = ICEPhaseControl();
  if (!control || !control->CanRediscover()) return;
  auto [path, version] = preferenceAtFailure();
  owner->restoreAfterFailure(*this, path, version, "handshake_path_failed");
}

void Network::AdoptStartup(const PreferenceScope& scope) {
  const auto& owner = settings_.preparation;
  if (!owner || ctx_.Done()) return;
  owner->AdoptStartup(scope);
}

}  // namespace brindlex::nativep2p
