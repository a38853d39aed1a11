// The per-peer network object. Every socket the WebRTC stack, the ICE agent
// and its STUN and TURN clients open, and every server address they resolve,
// goes through one Network. It hands the stack the offered servers with TCP
// servers (and servers steered onto a physical service) behind alias hosts
// "native-N.invalid" and token addresses 240.0.h.l, turns those back into
// the real servers on the right interface, owns every socket opened through
// it, and caches its name lookups. Thread-safe; made as a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/net.h"
#include "core/net/resolver.h"
#include "core/protocol/p2p_records.h"
#include "core/nativep2p/path_capture.h"
#include "core/nativep2p/phase_network.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/nativep2p/service.h"
#include "core/stun/uri.h"
#include "core/ice/network_hooks.h"

namespace brindlex::webrtc {
struct Configuration;
struct SettingEngine;
}  // namespace brindlex::webrtc

namespace brindlex::nativep2p {

// One ICE server entry as the WebRTC stack takes it.
struct ICEServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::string credential_type = "password";

  friend bool operator==(const ICEServerEntry&, const ICEServerEntry&) = default;
};

// What an alias stands for; never changes once registered.
struct Endpoint {
  std::string token;      // "240.0.h.l"
  std::string instance;   // the server's native configuration instance
  int64_t revision = 0;   // and revision
  std::string url;        // the offered URL, unchanged
  std::string host;       // its host
  std::string alias;      // "native-N.invalid"
  uint16_t port = 0;
  Service source;         // empty (index 0) for ordinary and hint-only aliases
  int slot = -1;          // -1 ordinary; 0 enhanced
  bool tls = false;       // the scheme is turns
  std::string hints;      // the server's service_addresses JSON, empty when absent
  std::string serviceRef; // iceServiceReference of the URL
};

// Settings a network is made with beyond its servers. The defaults are what
// a peer uses; tests replace the resolver and trust roots.
struct NetworkSettings {
  DiagnosticFunc diagnostic;               // background failures; may be empty
  std::shared_ptr<PathCapture> capture;    // may be empty
  // The system resolver (the empty service's lookups); defaults read the
  // system's configuration.
  net::ResolverOptions system_resolver;
  // PEM roots for TURN over TLS; empty: the system's trusted roots.
  std::string roots;
  // A prepared network's owner and what it was prepared from.
  std::shared_ptr<PreparationOwner> preparation;
  uint64_t snapshot_generation = 0;
  std::shared_ptr<SnapshotSources> snapshot_sources;
  std::string scope;            // the preference scope key
  SuccessfulPath preference;    // the remembered path, possibly empty
  uint64_t preference_version = 0;
  uint64_t preparation_serial = 0;
  bool skip_host_holdback = false;
  bool targeted = false;        // built from the remembered interface alone
  // The full snapshot when the network was prepared; may be null.
  std::shared_ptr<const NetworkSnapshot> standby;
};

class ObservedUDPSocket;
class PhaseSession;
struct PhaseCallbacks;

class Network final : public net::Net,
                      public net::ProxyDialer,
                      public ice::nativeGatherPreferenceProvider,
                      public ice::nativeStandbyObserver,
                      public ice::nativeStandbyProvider,
                      public ice::phaseProvider,
                      public ice::phaseAddressProvider,
                      public ice::phaseNetworkProvider,
                      public ice::nativePathReceiver,
                      public std::enable_shared_from_this<Network> {
 public:
  // Use newNetwork.
  Network(const Context& ctx, std::shared_ptr<net::Net> base, std::vector<Service> services,
          NetworkSettings settings);
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Installs the network in the stack's settings before the peer connection
  // is made: as its network (through the observing wrapper when there is a
  // capture, so the agent's path events reach it; every hook the network
  // answers is answered by the wrapper too) and, bare, as the ICE proxy
  // dialer that TURN over TCP and TLS goes through.
  void Configure(webrtc::SettingEngine& settings);
  // The configuration with its ICE servers replaced by Configuration();
  // every other field passes through.
  webrtc::Configuration Configuration(webrtc::Configuration configuration) const;
  // The configuration with each URL of its ICE servers (the offered ones)
  // mapped as RestartConfiguration() maps it; every other field passes.
  webrtc::Configuration RestartConfiguration(webrtc::Configuration configuration) const;
  // The ICE server list for a new peer connection: the entries less the
  // alias URLs whose path is withdrawn; an entry left without URLs goes
  // unless it had none to begin with.
  std::vector<ICEServerEntry> Configuration() const;
  // Each offered URL of the given entries mapped onto the URLs that stand
  // for it now (itself when none), one entry per URL.
  std::vector<ICEServerEntry> RestartConfiguration(const std::vector<ICEServerEntry>& offered) const;
  // Service hints may no longer be used; never undone.
  void RevokeServiceHints() { hintsRevoked_.store(true); }
  // No new enhanced operation may start; never undone.
  void MarkSnapshotStale() { snapshotStale_.store(true); }

  // Preferred and standby gathering (the agent's hooks). With a TURN
  // preference its URLs; else the remembered path's server bound to its
  // interface (or its ordinary URLs), or host candidates first for a
  // remembered direct path of a targeted network.
  ice::NativeGatherPreference PreferredICEGather(int family) override;
  // For a targeted network, the offered URLs followed by aliases of the same
  // servers on the full snapshot's other services (registered once).
  std::vector<stun::URI> NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) override;
  // Standby gathering was released: the remembered server did not work.
  void ObserveNativeICEStandby(const Context& ctx, std::string_view reason, int count) override;
  // Pins preferred gathering to the prepared URLs of the servers whose key
  // is node (none for an empty node); without server keys, clears it.
  void SetTURNPreference(const std::vector<protocol::P2PICEServer>& servers, const std::string& node);
  // The network's services followed by its late (standby) services.
  std::vector<Service> physicalServices() const;
  // A socket bound to service's interface failed with err; an interface
  // that is gone (ENODEV, ENXIO, EADDRNOTAVAIL) is withdrawn.
  void noteBindFailure(const Context& ctx, const Service& service, const Error& err);
  // A confirmed path's heartbeat failed: the remembered path is suspended
  // and withdrawn, once per network, and a new discovery starts.
  void NotePathFailure();
  // The handshake on the remembered path failed: with an owner and a phase
  // control that may still rediscover, the path is suspended and withdrawn
  // like a failed heartbeat's ("handshake_path_failed").
  void NoteHandshakeFailure();
  // The scope's remembered IPv6 start-up path was used; with an owner and
  // while the network lives.
  void AdoptStartup(const PreferenceScope& scope);

  // Address-family phase (phase_network.cc, phase_session.cc). A session
  // begun here makes the network's phase control; while one is set, the
  // network's own dial, resolve, listen and UDP dial pass its family gate and
  // fail with "ICE address-family phase is not ready" outside a released
  // family.
  std::shared_ptr<PhaseSession> BeginICEPhase(const protocol::P2PICEPhaseDescription& offer, bool initiator,
                                              bool renewal, PhaseCallbacks callbacks);
  void SetICEPhaseControl(std::shared_ptr<ice::PhaseControl> control);
  std::shared_ptr<ice::PhaseControl> ICEPhaseControl() override;
  bool ICEPhaseAddressAllowed(const net::IPAddr& ip) override;
  std::shared_ptr<net::Net> ForICEPhase(const Context& ctx, const std::shared_ptr<ice::PhaseControl>& control,
                                        int family) override;
  Result<PhaseOperation> phaseOperation(std::string_view network);
  // A host name inside a phase: only the phase family's answers, within
  // 1.5 s without a preparation owner, through the shared DNS work with one.
  Result<net::Addr> resolvePhaseAddress(const Context& ctx, std::string_view network, std::string_view address);
  Result<net::Addr> resolveSharedAddress(const Context& ctx, std::string_view network, const std::string& host,
                                         uint16_t port);
  // The listing of a phased gathering step; a standby run on a targeted
  // network adds the full snapshot's interfaces.
  Result<std::vector<net::Interface>> phaseInterfaces(const Context& ctx);
  // The agent's path: its coordinates for heartbeats (empty without a
  // certain path), heartbeat confirmations recorded in the capture, a newly
  // confirmed path remembered in the preference store, and the offered TURN
  // URL of a relay path (never an alias). Defined in network_path.cc.
  void SetNativePathSource(std::weak_ptr<ice::NativePathSource> source) override;
  protocol::P2PNativePath NativePath() const;
  void ObserveMatchedHeartbeat(const protocol::P2PPathConfirmation& confirmation);
  void ConfirmPath(const protocol::P2PNativePath& path);
  std::string SelectedTURNURL() const;
  SuccessfulPath successfulPath(const ice::NativePathSnapshot& snapshot) const;
  // The recorded path once one was confirmed, else the applied preference,
  // with the current preference version.
  std::pair<SuccessfulPath, uint64_t> preferenceAtFailure() const;
  std::string interfaceNameAt(int index) const;
  int uniqueSocketInterface(const std::string& address, bool host) const;

  // Closes every socket and connection opened through the network and not
  // yet forgotten; later calls return no error. Any thread.
  Error Close();
  // Ends when the network closes (or the context it was made with ends).
  const Context& Done() const { return ctx_; }

  // Alias look-ups: "native-1.invalid:3478" (any case) and "240.0.0.1".
  std::optional<Endpoint> endpointFor(std::string_view host_port) const;
  std::optional<Endpoint> tokenFor(std::string_view token) const;
  // The same for an address a socket writes to or reads from: every token
  // is in 240.0.0.0/16, so any other address is answered without a look-up.
  std::optional<Endpoint> tokenFor(const net::IPAddr& ip) const;
  std::vector<std::string> preparedURLs(std::string_view offered_url) const;
  bool withdrawnPath(std::string_view url) const;
  bool retainsPath(const Endpoint& endpoint) const;
  bool sourceUnavailable(const Service& service, const std::string& service_ref) const;
  bool enhancementUnavailable(const Endpoint& endpoint) const;

  // Resources: track closes at once on a closed network and fails with the
  // closed-connection error joined with the close's own.
  Error track(const void* key, std::function<Error()> close);
  template <typename T>
  Error track(const std::shared_ptr<T>& resource) {
    std::weak_ptr<T> weak = resource;
    return track(resource.get(), [weak] {
      auto strong = weak.lock();
      return strong ? strong->Close() : Error();
    });
  }
  void forget(const void* key);
  size_t trackedCount() const;
  // The first error under a key goes to the diagnostic function.
  void reportOnce(const std::string& key, const Error& err);

  // Name resolution of an alias and the lookups beneath it.
  Result<net::IPAddr> resolveAt(const Context& ctx, const Endpoint& endpoint);
  Result<std::vector<net::IPAddr>> serviceHintIPs(const std::string& hints, const std::string& url,
                                                  const std::string& instance, int64_t revision);
  // The answers of host on service (fake IPv4 ones included), once per
  // network and key, or through the preparation's shared work. Only finished
  // answers are kept; a cancelled or timed-out lookup is asked again.
  Result<std::vector<net::IPAddr>> lookupCachedAt(const Context& ctx, const Service& service,
                                                  const std::string& host, int family = 0);
  Result<std::vector<net::IPAddr>> lookupShared(const Context& ctx, const Service& service, const std::string& host,
                                                int family = 0);
  // One lookup on service; only the usable answers (usableDNSIPs).
  Result<std::vector<net::IPAddr>> lookupOnService(const Context& ctx, const Service& service,
                                                   const std::string& host, int family = 0);
  struct StreamTarget {
    Service service;
    std::string address;
  };
  // The fake-IP physical bypass of an ordinary alias; none: dial its host.
  std::optional<StreamTarget> ordinaryStreamTarget(const Context& ctx, const Endpoint& endpoint,
                                                   std::string_view network);

  // The platform TCP dial (tracked and recorded); other calls go to the base.
  Result<std::shared_ptr<net::TCPConn>> dialPlatformTCP(const Context& ctx, std::string_view network,
                                                        const std::optional<net::Addr>& local,
                                                        const std::optional<net::Addr>& remote);

  // Capture hooks; each does nothing without a capture. The machine's
  // interfaces (read directly, not through the base network) and the
  // network's physical services, after a failed snapshot's note.
  void captureInterfaces(const Error& snapshot_err);
  // Whether socket is bound to the expected interface index, read back from
  // the socket: "socket_bound_confirmed", "socket_binding_unconfirmed", or
  // "socket_binding_unknown" for a socket without a descriptor.
  void captureSocketBinding(net::Conn& socket, int expected, const std::string& peer);
  // The dial trace that records a platform dial's name lookup
  // ("dns_lookup") and each connect attempt ("tcp_connect") as operations
  // begun in ctx, children of the operation ctx carries; empty hooks
  // without a capture.
  net::DialTrace dialObservation(const Context& ctx, std::string_view network);

  // Sockets bound to one service, reached by the observed UDP socket.
  Result<std::shared_ptr<net::Conn>> dialDNS(const Context& ctx, const Service& service, std::string_view network);

  // net::Net and net::ProxyDialer.
  Result<std::vector<net::Interface>> Interfaces() override { return base_->Interfaces(); }
  Result<net::Interface> InterfaceByIndex(int index) override { return base_->InterfaceByIndex(index); }
  Result<net::Interface> InterfaceByName(std::string_view name) override { return base_->InterfaceByName(name); }
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view network,
                                                  const std::optional<net::Addr>& local) override;
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view network, std::string_view address) override;
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override;
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view network,
                                                   const std::optional<net::Addr>& local) override {
    return base_->ListenTCP(network, local);
  }
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return base_->DialTCP(network, local, remote);
  }
  // TCP and TLS to an alias through its service, within 3 s; anything else
  // unchanged on the default route.
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override;
  Result<net::Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override;
  Result<net::Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override {
    return base_->ResolveTCPAddr(network, address);
  }
  Result<net::IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override {
    return base_->ResolveIPAddr(network, host);
  }
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions options) override {
    return base_->CreateDialer(std::move(options));
  }
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions options) override {
    return base_->CreateListenConfig(std::move(options));
  }

  // The same operations under a given context (the entry points above use
  // the network's own).
  Result<std::shared_ptr<net::Conn>> dialAddress(const Context& ctx, std::string_view network,
                                                 std::string_view address);
  Result<net::Addr> resolveUDPAddress(const Context& ctx, std::string_view network, std::string_view address);
  Result<std::shared_ptr<net::UDPConn>> listenUDP(const Context& ctx, std::string_view network,
                                                  const std::optional<net::Addr>& local);
  Result<std::shared_ptr<net::PacketConn>> listenPacket(const Context& ctx, std::string_view network,
                                                        std::string_view address);
  Result<std::shared_ptr<net::UDPConn>> dialUDP(const Context& ctx, std::string_view network,
                                                const std::optional<net::Addr>& local, const net::Addr& remote);

  int64_t rotation() const { return rotation_; }
  const std::vector<Service>& services() const { return services_; }
  PathCapture* capture() const { return settings_.capture.get(); }
  uint64_t snapshotGeneration() const { return settings_.snapshot_generation; }

 private:
  friend std::shared_ptr<Network> newNetwork(const Context&, const std::vector<protocol::P2PICEServer>&,
                                             std::shared_ptr<net::Net>, std::vector<Service>, NetworkSettings);
  friend class PreparationOwner;
  friend class PhaseSession;

  // One entry of the per-network lookup cache.
  struct Resolution {
    std::once_flag once;
    std::vector<net::IPAddr> ips;
    Error err;
    int waiters = 0;         // guarded by the network's mu_
    bool completed = false;  // guarded by the network's mu_
  };

  struct ConfiguredURL {
    std::shared_ptr<const protocol::P2PICEServer> server;  // shared by its URLs
    std::string original;
    stun::URI uri;
  };

  void addServers(const std::vector<protocol::P2PICEServer>& servers);
  void addEnhancedPaths();
  // Positions in originalServices_ of the URLs that get enhanced aliases.
  std::vector<size_t> enhancementChoices() const;
  Error registerAlias(const ConfiguredURL& configured, const Service& source, int slot);
  // With aliasMu_ held: the alias URL (empty when the enhanced limit is
  // reached); offered ones join the server list.
  Result<std::string> registerAliasLocked(const ConfiguredURL& configured, const Service& source, int slot,
                                          bool offered);
  // Store a completed answer for a cache key (shared DNS work).
  void storeResolution(const std::string& cache_key, const std::vector<net::IPAddr>& ips, const Error& err);
  std::shared_ptr<Resolution> cachedResolution(const std::string& cache_key);
  std::string lookupKey(const Service& service, const std::string& host, int family) const;
  // lookupService on the network's capture, recorded; every answer kept.
  Result<std::vector<net::IPAddr>> lookupAnswers(const Context& ctx, const Service& service, const std::string& host,
                                                 int family);
  void observeDNSResultAt(const Context& ctx, const Service& service, const std::string& host,
                          const std::vector<net::IPAddr>& ips, const Error& err);

  struct Addresses {
    std::vector<net::IPAddr> ips;
    std::vector<std::string> origins;
    Error err;
  };
  Addresses enhancedAddresses(const Context& ctx, const Endpoint& endpoint);
  Addresses sourceAddresses(const Context& ctx, const Endpoint& endpoint);
  std::optional<std::pair<net::IPAddr, std::vector<net::IPAddr>>> lookupPhysicalIPv4(const Context& ctx,
                                                                                     const Service& service,
                                                                                     const std::string& host);
  Result<std::shared_ptr<net::Conn>> dial(const Context& ctx, const Service& service, std::string_view network,
                                          const std::string& address, const std::string& tls_name);
  // The platform dialer's lookup of host through the preparation's shared
  // DNS work on the system resolver (network "ip", "ip4" or "ip6"):
  // coalesced when it joined a running query or took a finished answer.
  Result<net::DialLookup> sharedDialLookup(const Context& ctx, std::string_view network, const std::string& host);
  Result<net::Addr> resolveOrdinaryUDP(std::string_view network, std::string_view address);
  void record(std::string_view kind, CaptureFields fields) const;
  // A resolution in ctx: fields plus the family of ctx's phase, the
  // operation ctx belongs to as parent and the ICE generation of its control.
  void phaseResolution(const Context& ctx, std::string_view kind, CaptureFields fields) const;

  std::vector<std::string> preferredServiceURLs(const SuccessfulPath& path) const;
  std::optional<std::string> classifyServiceURL(const std::string& url, const SuccessfulPath& path,
                                                bool& bound) const;
  void registerLateServices(const NetworkSnapshot& snapshot);
  std::vector<stun::URI> activeStandbyURLs(const std::vector<stun::URI>& urls) const;

  std::atomic<bool> hintsRevoked_{false};
  std::atomic<bool> snapshotStale_{false};
  std::atomic<uint64_t> preferenceVersion_{0};
  // The snapshot of the last standby gathering; null until one ran.
  std::atomic<std::shared_ptr<const NetworkSnapshot>> standbyInterfaces_;
  // Preferred TURN URLs; null: no TURN preference.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> preferredTURN_;
  const int64_t rotation_;
  const std::shared_ptr<net::Net> base_;
  Context ctx_;
  CancelFunc cancel_;
  AfterDoneHandle close_on_done_;

  // Lock order: aliasMu_ and mu_ are never held together; a preparation
  // owner's lock comes before mu_; SnapshotSources locks come last.
  mutable std::mutex mu_;
  bool closed_ = false;                                                // guarded by mu_
  std::unordered_map<const void*, std::function<Error()>> resources_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Resolution>> queries_;         // guarded by mu_
  std::set<std::string> reported_;                                     // guarded by mu_
  std::shared_ptr<ice::PhaseControl> icePhase_;                        // guarded by mu_
  // Serialises heartbeat confirmations from the snapshot comparison to the
  // record; taken before mu_, aliasMu_ and the preference store's lock.
  mutable std::mutex pathMu_;
  std::weak_ptr<ice::NativePathSource> nativePathSource_;              // guarded by mu_
  uint64_t nativePathOwner_ = 0;                                       // guarded by mu_
  protocol::P2PNativePath confirmedPath_;                              // guarded by mu_
  SuccessfulPath lastSuccessfulPath_;                                  // guarded by mu_

  mutable std::shared_mutex aliasMu_;
  std::map<std::string, Endpoint> aliases_;  // guarded by aliasMu_ (written unlocked before sharing)
  std::map<std::string, Endpoint> tokens_;   // guarded by aliasMu_ (written unlocked before sharing)
  size_t alias_count_ = 0;                   // guarded by aliasMu_
  std::vector<Service> lateServices_;        // guarded by aliasMu_
  std::optional<std::vector<stun::URI>> lateURLs_;  // guarded by aliasMu_; set once registered

  std::vector<Service> services_;             // set once
  std::vector<ICEServerEntry> servers_;       // set once; late aliases added under aliasMu_
  std::vector<ConfiguredURL> originalServices_;  // set once
  const NetworkSettings settings_;
};

// Builds a network over base with at most the first four services and the
// offered servers; it closes itself when ctx ends.
std::shared_ptr<Network> newNetwork(const Context& ctx, const std::vector<protocol::P2PICEServer>& servers,
                                    std::shared_ptr<net::Net> base, std::vector<Service> services,
                                    NetworkSettings settings);

// The platform network (platform, or a new standard network when none) and
// its interface list, inside the timed operations
// "standard_network_construct" and its child "standard_interface_enumeration"
// of the operation ctx carries.
Result<std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>> standardNetwork(
    const Context& ctx, PathCapture* capture, std::shared_ptr<net::Net> platform = nullptr);

// One timed operation "network_prepare": the standard network over base,
// then the system snapshot read ("system_snapshot", origin "initial").
// "initialize native network: %w" when base's interfaces cannot be read. A
// failing snapshot gives a network without physical services and reports
// "physical network snapshot unavailable: %w" unless ctx has ended.
Result<std::shared_ptr<Network>> prepareNetwork(const Context& ctx, const std::vector<protocol::P2PICEServer>& servers,
                                                const SnapshotFunc& snapshot, std::shared_ptr<net::Net> base,
                                                NetworkSettings settings);

// The coordinates of a snapshot under a path owner number.
protocol::P2PNativePath nativePathCoordinate(uint64_t owner, const ice::NativePathSnapshot& snapshot);
// The index of the one interface holding address (a zone restricts the
// search to that interface); 0 when none or two different ones hold it.
int interfaceForAddress(const std::vector<net::Interface>& interfaces, const net::IPAddr& address);
// list followed by every further interface whose index is not in it yet.
std::vector<net::Interface> standbyInterfaces(std::vector<net::Interface> list,
                                              const std::vector<net::Interface>& further);

// The alias map's key: lower-case host, ":" and the port.
std::string aliasKey(std::string_view host, uint16_t port);

// The addresses' texts in their order, separated by commas.
std::string addressListText(const std::vector<net::IPAddr>& ips);

// "ipv4" for the network names of the IPv4 family ("ip4", "udp4", "tcp4"),
// "ipv6" for those of IPv6, "any" otherwise.
std::string networkFamilyLabel(std::string_view network);

// "native network alias space is exhausted": the 65,535 aliases a network
// can name are all taken.
const Error& ErrAliasSpaceExhausted();

}  // namespace brindlex::nativep2p
