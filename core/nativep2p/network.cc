/*
 * Turns the offered ICE servers into a configuration in which some hosts are made-up names, and
 * maps those names and their 240.0.x.y tokens back to the real endpoints. prepareNetwork gathers
 * the interfaces and a service snapshot; newNetwork then constructs the object, registers the
 * aliases through addServers and addEnhancedPaths, and last ties Close to the end of the context.
 * Configuration, preparedURLs and RestartConfiguration read the finished list and leave out paths
 * that retainsPath rejects. aliasMu_ guards the alias and token maps, while mu_ guards the tracked
 * resources, the closed flag and the reported keys.
 */
#include "core/nativep2p/network.h"

#include <algorithm>

#include "core/base/strings.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/nativep2p/phase_network.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {

namespace {

constexpr size_t kMaxServices = 4;
// Compared with the count of all aliases, so those made for offered TCP URLs use up this allowance
// too.
constexpr size_t kMaxEnhancedAliases = 128;
constexpr size_t kMaxAliases = 65535;  // token addresses 240.0.0.1 to 240.0.255.255

// Process-wide, so that each Network constructed takes a different starting number.
std::atomic<int64_t> g_rotation{0};

// The offered URL with its host replaced (scheme, port and transport kept).
std::string WithHost(const stun::URI& uri, const std::string& host) {
  stun::URI copy = uri;
  copy.host = host;
  return copy.String();
}

}  // namespace

// Keeps the order of the list, so the same addresses in another order give another text; an empty
// list gives an empty text.
std::string addressListText(const std::vector<net::IPAddr>& ips) {
  std::string out;
  for (const net::IPAddr& ip : ips) {
    if (!out.empty()) out += ",";
    out += ip.String();
  }
  return out;
}

std::string networkFamilyLabel(std::string_view network) {
  if (network == "ip4" || network == "udp4" || network == "tcp4") return "ipv4";
  if (network == "ip6" || network == "udp6" || network == "tcp6") return "ipv6";
  return "any";
}

// The one form in which aliases are stored and looked up: "Native-1.INVALID" with port 3478
// becomes "native-1.invalid:3478".
std::string aliasKey(std::string_view host, uint16_t port) {
  return AsciiLower(host) + ":" + std::to_string(port);
}

const Error& ErrAliasSpaceExhausted() {
  static const Error err = NewError("native network alias space is exhausted");
  return err;
}

Network::Network(const Context& ctx, std::shared_ptr<net::Net> base, std::vector<Service> services,
                 NetworkSettings settings)
    : preferenceVersion_(settings.preference_version),
      rotation_(g_rotation.fetch_add(1)),
      base_(std::move(base)),
      settings_(std::move(settings)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  // The first four services are kept, so their order in the snapshot decides which ones can get
  // enhanced paths.
  if (services.size() > kMaxServices) services.resize(kMaxServices);
  services_ = std::move(services);
}

Network::~Network() {
  // The hook is stopped first, because the cancel below ends the context it waits on. Resources
  // still tracked are not closed here; that is the work of Close.
  close_on_done_.Stop();
  cancel_(Error());
}

std::shared_ptr<Network> newNetwork(const Context& ctx, const std::vector<protocol::P2PICEServer>& servers,
                                    std::shared_ptr<net::Net> base, std::vector<Service> services,
                                    NetworkSettings settings) {
  auto network = std::make_shared<Network>(ctx, std::move(base), std::move(services), std::move(settings));
  network->addServers(servers);
  // The hook holds only a weak pointer, so waiting on the context does not keep the network alive.
  // It needs the finished shared_ptr, which is why it is installed here and not in the
  // constructor. When Close itself cancels the context, the hook's own call to Close finds closed_
  // set and returns at once.
  std::weak_ptr<Network> weak = network;
  network->close_on_done_ = network->ctx_.AfterDone([weak] {
    auto strong = weak.lock();
    if (!strong) return;
    Error err = strong->Close();
    if (err && strong->settings_.diagnostic) strong->settings_.diagnostic(err);
  });
  return network;
}

Result<std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>> standardNetwork(
    const Context& ctx, PathCapture* capture, std::shared_ptr<net::Net> platform) {
  const std::shared_ptr<CaptureOperation> construct =
      capture ? capture->BeginOperation(ctx, ctx, "standard_network_construct", {}, {}) : nullptr;
  // Begun in the context of the construct operation, so the capture shows the enumeration nested
  // inside it; it is therefore also ended first.
  const std::shared_ptr<CaptureOperation> enumeration =
      capture ? capture->BeginOperation(operationContext(construct, ctx), ctx, "standard_interface_enumeration", {},
                                        {})
              : nullptr;
  if (!platform) platform = std::make_shared<net::StdNet>();
  auto interfaces = platform->Interfaces();
  const Error err = interfaces ? Error() : interfaces.error();
  const int64_t count = interfaces ? static_cast<int64_t>(interfaces->size()) : 0;
  if (enumeration) enumeration->end(err, count);
  if (construct) construct->end(err, count);
  if (!interfaces) return Fail(interfaces.error());
  return std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>{std::move(platform),
                                                                           std::move(*interfaces)};
}

Result<std::shared_ptr<Network>> prepareNetwork(const Context& ctx, const std::vector<protocol::P2PICEServer>& servers,
                                                const SnapshotFunc& snapshot, std::shared_ptr<net::Net> base,
                                                NetworkSettings settings) {
  // Copied out now because settings is moved into the network further down; the diagnostic
  // function is copied for the same reason.
  const std::shared_ptr<PathCapture> capture = settings.capture;
  const std::shared_ptr<CaptureOperation> prepare =
      capture ? capture->BeginOperation(ctx, ctx, "network_prepare", {}, {}) : nullptr;
  const Context prepare_ctx = operationContext(prepare, ctx);
  auto standard = standardNetwork(prepare_ctx, capture.get(), std::move(base));
  // A base network that cannot list its interfaces ends the preparation, unlike a failed snapshot,
  // which only costs the enhanced paths of the services.
  if (!standard) {
    Error err = Wrap("initialize native network", standard.error());
    if (prepare) prepare->end(err, 0);
    return Fail(err);
  }
  const std::shared_ptr<CaptureOperation> read =
      capture ? capture->BeginOperation(prepare_ctx, ctx, "system_snapshot", {{"origin", "initial"}}, {}) : nullptr;
  Result<std::vector<Service>> services =
      snapshot ? snapshot(operationContext(read, prepare_ctx)) : Result<std::vector<Service>>{};
  if (read) {
    read->end(services ? Error() : services.error(), services ? static_cast<int64_t>(services->size()) : 0);
  }
  const DiagnosticFunc diagnostic = settings.diagnostic;
  auto network = newNetwork(ctx, servers, std::move(standard->first),
                            services ? *services : std::vector<Service>{}, std::move(settings));
  // When the caller's context has ended, the snapshot failure is taken as a result of that and not
  // reported.
  if (!services && !ctx.Done() && diagnostic) {
    diagnostic(Wrap("physical network snapshot unavailable", services.error()));
  }
  network->captureInterfaces(services ? Error() : services.error());
  if (prepare) prepare->end(Error(), static_cast<int64_t>(network->services().size()));
  return network;
}

void Network::addServers(const std::vector<protocol::P2PICEServer>& servers) {
  originalServices_.clear();
  // Gives each offered URL an entry of its own in servers_. UDP URLs keep their host, while TCP
  // ones, TLS included, get an alias so that their dials come back to this network.
  for (const protocol::P2PICEServer& offered : servers) {
    auto shared = std::make_shared<const protocol::P2PICEServer>(offered);
    const protocol::P2PICEServer& server = *shared;
    for (const std::string& url : server.urls) {
      auto uri = stun::ParseURI(url);
      if (!uri) {
        // A URL that does not parse is passed on as offered, but stays out of originalServices_
        // and so never gets an enhanced path.
        servers_.push_back({{url}, server.username, server.credential});
        continue;
      }
      ConfiguredURL configured{shared, url, *uri};
      if (uri->transport == stun::Transport::kTCP) {
        // Slot -1 marks the alias as standing for the offered URL itself: the cap on enhanced
        // aliases does not apply to it and retainsPath never withdraws it.
        if (Error err = registerAlias(configured, Service{}, -1); err && settings_.diagnostic) {
          settings_.diagnostic(err);
        }
      } else {
        servers_.push_back({{url}, server.username, server.credential});
      }
      originalServices_.push_back(std::move(configured));
    }
  }
  // Has to come last, since the choices are made over the complete originalServices_.
  addEnhancedPaths();
}

// Returns indexes into originalServices_, at most one for each transport. Offered stun:a, turn:b
// and turns:c in that order, the result is 1 and 2: turn beats stun even when it comes later.
std::vector<size_t> Network::enhancementChoices() const {
  // The UDP choice (first turn over UDP, else first stun over UDP), then the
  // TCP choice (first turns, else first turn over TCP).
  auto first = [&](stun::Scheme scheme, stun::Transport transport) -> std::optional<size_t> {
    for (size_t i = 0; i < originalServices_.size(); ++i) {
      const stun::URI& uri = originalServices_[i].uri;
      if (uri.scheme == scheme && uri.transport == transport) return i;
    }
    return std::nullopt;
  };
  std::vector<size_t> choices;
  if (auto udp = first(stun::Scheme::kTurn, stun::Transport::kUDP)) {
    choices.push_back(*udp);
  } else if (auto stun_udp = first(stun::Scheme::kStun, stun::Transport::kUDP)) {
    choices.push_back(*stun_udp);
  }
  if (auto tcp = first(stun::Scheme::kTurns, stun::Transport::kTCP)) {
    choices.push_back(*tcp);
  } else if (auto turn_tcp = first(stun::Scheme::kTurn, stun::Transport::kTCP)) {
    choices.push_back(*turn_tcp);
  }
  return choices;
}

void Network::addEnhancedPaths() {
  const std::vector<size_t> choices = enhancementChoices();
  if (choices.empty()) return;

  // The empty service comes first and stands for a path not bound to an interface. With at most
  // four services and two choices, this makes no more than ten aliases.
  std::vector<Service> sources{Service{}};
  for (const Service& service : services_) {
    // Of several services with the same egress the first is taken. An empty egress says nothing
    // about sameness, so such services are all kept.
    const bool same_egress = !service.egress.empty() &&
                             std::any_of(sources.begin(), sources.end(),
                                         [&](const Service& taken) { return taken.egress == service.egress; });
    if (!same_egress) sources.push_back(service);
  }

  const SuccessfulPath& preference = settings_.preference;
  for (const Service& source : sources) {
    std::vector<size_t> chosen = choices;
    // On the interface that worked before, the remembered server takes the place of the choice
    // with the same transport, so the number of paths stays the same. If no choice has that
    // transport, the remembered server is not used.
    if (source.index != 0 && source.name == preference.interface_name && !preference.ice_service.empty()) {
      for (size_t i = 0; i < originalServices_.size(); ++i) {
        if (iceServiceReference(originalServices_[i].original) != preference.ice_service) continue;
        auto same_transport = std::find_if(chosen.begin(), chosen.end(), [&](size_t c) {
          return originalServices_[c].uri.transport == originalServices_[i].uri.transport;
        });
        if (same_transport == chosen.end()) continue;
        *same_transport = i;
        break;
      }
    }
    for (size_t index : chosen) {
      const ConfiguredURL& configured = originalServices_[index];
      // Without an interface to bind to, the path is only worth adding when the server came with
      // address hints that yield at least one address.
      if (source.index == 0) {
        auto hints = serviceHintIPs(configured.server->service_addresses.text, configured.original,
                                    configured.server->native_config_instance, configured.server->native_config_revision);
        if (!hints || hints->empty()) continue;
      }
      if (sourceUnavailable(source, iceServiceReference(configured.original))) continue;
      if (Error err = registerAlias(configured, source, 0); err && settings_.diagnostic) settings_.diagnostic(err);
    }
  }
}

Error Network::registerAlias(const ConfiguredURL& configured, const Service& source, int slot) {
  std::unique_lock lock(aliasMu_);
  auto url = registerAliasLocked(configured, source, slot, true);
  return url ? Error() : url.error();
}

// The caller must hold aliasMu_ exclusively. An empty text without an error means the cap on
// enhanced aliases was reached and nothing was registered; running out of token addresses is an
// error. With offered false, the alias is registered but not added to servers_.
Result<std::string> Network::registerAliasLocked(const ConfiguredURL& configured, const Service& source, int slot,
                                                 bool offered) {
  if (slot >= 0 && alias_count_ >= kMaxEnhancedAliases) return std::string();
  if (alias_count_ >= kMaxAliases) return Fail(ErrAliasSpaceExhausted());
  const size_t n = ++alias_count_;
  Endpoint endpoint;
  endpoint.token = "240.0." + std::to_string(n >> 8) + "." + std::to_string(n & 0xff);
  endpoint.instance = configured.server->native_config_instance;
  endpoint.revision = configured.server->native_config_revision;
  endpoint.url = configured.original;
  endpoint.host = configured.uri.host;
  endpoint.alias = "native-" + std::to_string(n) + ".invalid";
  endpoint.port = configured.uri.port;
  endpoint.source = source;
  endpoint.slot = slot;
  endpoint.tls = configured.uri.scheme == stun::Scheme::kTurns;
  endpoint.hints = configured.server->service_addresses.text;
  endpoint.serviceRef = iceServiceReference(configured.original);
  // The maps hold separate copies of the endpoint, so a later change to one would not show in the
  // other.
  aliases_[aliasKey(endpoint.alias, endpoint.port)] = endpoint;
  tokens_[endpoint.token] = endpoint;
  std::string url = WithHost(configured.uri, endpoint.alias);
  if (offered) servers_.push_back({{url}, configured.server->username, configured.server->credential});
  return url;
}

// Takes "host:port" in any letter case and returns a copy, which stays valid after the lock is
// released.
std::optional<Endpoint> Network::endpointFor(std::string_view host_port) const {
  std::shared_lock lock(aliasMu_);
  auto it = aliases_.find(AsciiLower(host_port));
  if (it == aliases_.end()) return std::nullopt;
  return it->second;
}

std::optional<Endpoint> Network::tokenFor(const net::IPAddr& ip) const {
  const net::IPAddr plain = ip.Unmap();
  const std::span<const uint8_t> bytes = plain.bytes();
  if (!plain.Is4() || bytes[0] != 240 || bytes[1] != 0) return std::nullopt;
  return tokenFor(plain.String());
}

std::optional<Endpoint> Network::tokenFor(std::string_view token) const {
  std::shared_lock lock(aliasMu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// One exclusion is enough, whether from the snapshot sources, the standby in the settings or the
// current standby interfaces; sources that are not set exclude nothing.
bool Network::sourceUnavailable(const Service& service, const std::string& service_ref) const {
  auto excludes = [&](const std::shared_ptr<SnapshotSources>& sources) {
    return sources && sources->excludesService(settings_.scope, service, service_ref);
  };
  if (excludes(settings_.snapshot_sources)) return true;
  if (settings_.standby && excludes(settings_.standby->sources)) return true;
  // Loaded once, so that the null test and the use see the same object.
  auto standby = standbyInterfaces_.load();
  return standby && excludes(standby->sources);
}

bool Network::enhancementUnavailable(const Endpoint& endpoint) const {
  // A stale snapshot makes every enhanced path unavailable, whatever its source.
  return snapshotStale_.load() || sourceUnavailable(endpoint.source, endpoint.serviceRef);
}

bool Network::retainsPath(const Endpoint& endpoint) const {
  if (endpoint.slot < 0) return true;
  if (enhancementUnavailable(endpoint)) return false;
  if (endpoint.source.index != 0) return true;
  // A path without an interface lives on its hints, so they are asked for again here instead of
  // relying on the answer at registration. The cast is needed because serviceHintIPs is not const.
  auto hints = const_cast<Network*>(this)->serviceHintIPs(endpoint.hints, endpoint.url, endpoint.instance,
                                                          endpoint.revision);
  return hints && !hints->empty();
}

// False for a URL that does not parse and for a host that is not an alias, so offered UDP URLs are
// never withdrawn.
bool Network::withdrawnPath(std::string_view url) const {
  auto uri = stun::ParseURI(url);
  if (!uri) return false;
  auto endpoint = endpointFor(aliasKey(uri->host, uri->port));
  return endpoint && !retainsPath(*endpoint);
}

std::vector<ICEServerEntry> Network::Configuration() const {
  std::vector<ICEServerEntry> out;
  for (const ICEServerEntry& entry : servers_) {
    ICEServerEntry kept = entry;
    kept.urls.clear();
    for (const std::string& url : entry.urls) {
      if (!withdrawnPath(url)) kept.urls.push_back(url);
    }
    // An entry that lost all its URLs is dropped, while one that had none to begin with is kept.
    if (!kept.urls.empty() || entry.urls.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> Network::preparedURLs(std::string_view offered_url) const {
  std::vector<std::string> out;
  for (const ICEServerEntry& entry : servers_) {
    for (const std::string& url : entry.urls) {
      // What the prepared URL stands for: itself if it is no alias, the offered URL if its path is
      // retained, and nothing if it is withdrawn, which matches no text. One offered UDP URL can
      // thus give its own text and an alias URL for each enhanced path. The texts are compared
      // exactly, without normalizing.
      std::optional<std::string> stands_for = url;
      if (auto uri = stun::ParseURI(url)) {
        if (auto endpoint = endpointFor(aliasKey(uri->host, uri->port))) {
          stands_for = retainsPath(*endpoint) ? std::optional<std::string>(endpoint->url) : std::nullopt;
        }
      }
      if (stands_for == offered_url) out.push_back(url);
    }
  }
  return out;
}

std::vector<ICEServerEntry> Network::RestartConfiguration(const std::vector<ICEServerEntry>& offered) const {
  std::vector<ICEServerEntry> out;
  for (const ICEServerEntry& entry : offered) {
    for (const std::string& url : entry.urls) {
      std::vector<std::string> urls = preparedURLs(url);
      // A URL with no prepared form is passed on unchanged. The credentials come from the entry
      // given here, not from the stored one, so renewed ones take effect.
      if (urls.empty()) urls = {url};
      out.push_back({std::move(urls), entry.username, entry.credential, entry.credential_type});
    }
  }
  return out;
}

Error Network::track(const void* key, std::function<Error()> close) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // A second call with the same key replaces the earlier close function without running it.
      resources_[key] = std::move(close);
      return {};
    }
  }
  // Too late to register, so the resource is closed at once. This happens after the lock is
  // released, because a close function may call forget, which takes mu_.
  return Join({net::ErrClosedConn(), close()});
}

void Network::forget(const void* key) {
  std::lock_guard lock(mu_);
  resources_.erase(key);
}

size_t Network::trackedCount() const {
  std::lock_guard lock(mu_);
  return resources_.size();
}

Error Network::Close() {
  std::unordered_map<const void*, std::function<Error()>> taken;
  {
    std::lock_guard lock(mu_);
    // A second caller returns here without waiting, even if the first is still closing resources.
    if (closed_) return {};
    closed_ = true;
    // Taking the whole map lets the close functions run without the lock; a forget made by one of
    // them then finds nothing to erase.
    taken.swap(resources_);
  }
  // The context ends before the resources are closed, so work bound to it is told to stop first.
  cancel_(Error());
  std::vector<Error> errs;
  for (auto& [key, close] : taken) {
    Error err = close();
    // A resource that was already closed is not a failure of this Close; other errors are
    // collected and the remaining resources are still closed.
    if (err && !Is(err, net::ErrClosedConn())) errs.push_back(err);
  }
  return Join(errs);
}

void Network::reportOnce(const std::string& key, const Error& err) {
  // Returns before the key is marked, so an empty error or one seen after the context ended does
  // not use up the single report.
  if (!err || ctx_.Done()) return;
  {
    std::lock_guard lock(mu_);
    if (!reported_.insert(key).second) return;
  }
  // Called outside the lock, so the diagnostic function may call back into the network.
  if (settings_.diagnostic) settings_.diagnostic(err);
}

void Network::record(std::string_view kind, CaptureFields fields) const {
  if (settings_.capture) settings_.capture->Record(kind, std::move(fields));
}

void Network::phaseResolution(const Context& ctx, std::string_view kind, CaptureFields fields) const {
  if (!settings_.capture) return;
  auto phase = nativePhaseFrom(ctx);
  // Zero when the lookup runs outside a phase or its phase has no control.
  const uint64_t generation = phase && phase->control ? phase->control->Generation() : 0;
  fields.emplace_back("family", phaseFamilyLabel(ctx));
  fields.emplace_back("parent_operation_id", std::to_string(captureOperationOf(ctx)));
  fields.emplace_back("ice_generation", std::to_string(generation));
  settings_.capture->Record(kind, std::move(fields));
}

}  // namespace brindlex::nativep2p
