// Handing the network to the WebRTC stack: its settings and configurations,
// and the observing wrapper used when the peer attempt has a capture.
#include "core/nativep2p/network_observed.h"

#include "core/webrtc/peer_connection.h"

namespace brindlex::nativep2p {

namespace {

// The network's own hook of that kind, none when it does not answer it.
template <typename Hook>
Hook* HookOf(Network& network) {
  // The upcast to net::Net comes first so that the dynamic_cast runs from a polymorphic base and
  // can reach a sibling interface. It therefore compiles for hooks that Network does not inherit
  // statically, and gives null at run time when the object lacks one.
  return dynamic_cast<Hook*>(static_cast<net::Net*>(&network));
}

// Copies field by field in the order urls, username, credential; the entries stay untouched and
// keep their order.
std::vector<webrtc::IceServer> ToStack(const std::vector<ICEServerEntry>& entries) {
  std::vector<webrtc::IceServer> out;
  out.reserve(entries.size());
  for (const ICEServerEntry& entry : entries) out.push_back({entry.urls, entry.username, entry.credential});
  return out;
}

}  // namespace

// The event is passed on together with the network it belongs to, and is dropped when the network
// has no capture.
void ObservedNetwork::ObserveICEPath(const ice::PathEvent& event) {
  if (PathCapture* capture = network_->capture()) capture->ObserveICE(*network_, event);
}

std::shared_ptr<net::Net> ObservedNetwork::ForICEPhase(const Context& ctx,
                                                       const std::shared_ptr<ice::PhaseControl>& control,
                                                       int family) {
  auto* hook = HookOf<ice::phaseNetworkProvider>(*network_);
  return hook ? hook->ForICEPhase(ctx, control, family) : nullptr;
}

std::shared_ptr<ice::PhaseControl> ObservedNetwork::ICEPhaseControl() {
  auto* hook = HookOf<ice::phaseProvider>(*network_);
  return hook ? hook->ICEPhaseControl() : nullptr;
}

bool ObservedNetwork::ICEPhaseAddressAllowed(const net::IPAddr& ip) {
  auto* hook = HookOf<ice::phaseAddressProvider>(*network_);
  return hook ? hook->ICEPhaseAddressAllowed(ip) : true;
}

ice::NativeGatherPreference ObservedNetwork::PreferredICEGather(int family) {
  auto* hook = HookOf<ice::nativeGatherPreferenceProvider>(*network_);
  return hook ? hook->PreferredICEGather(family) : ice::NativeGatherPreference{};
}

// Just one arm of the conditional runs, so urls is still intact when there is no hook and comes
// back unchanged.
std::vector<stun::URI> ObservedNetwork::NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) {
  auto* hook = HookOf<ice::nativeStandbyProvider>(*network_);
  return hook ? hook->NativeICEStandbyURLs(ctx, std::move(urls)) : urls;
}

void ObservedNetwork::ObserveNativeICEStandby(const Context& ctx, std::string_view reason, int pending) {
  if (auto* hook = HookOf<ice::nativeStandbyObserver>(*network_)) hook->ObserveNativeICEStandby(ctx, reason, pending);
}

void ObservedNetwork::SetNativePathSource(std::weak_ptr<ice::NativePathSource> source) {
  if (auto* hook = HookOf<ice::nativePathReceiver>(*network_)) hook->SetNativePathSource(std::move(source));
}

// The network must already be owned by a shared_ptr, or shared_from_this() throws. The settings
// then share that ownership and keep the network alive.
void Network::Configure(webrtc::SettingEngine& settings) {
  std::shared_ptr<Network> self = shared_from_this();
  // The choice is made once, at this call: a network without a capture is handed over directly and
  // answers the hooks itself.
  if (capture() != nullptr) {
    settings.network = std::make_shared<ObservedNetwork>(self);
  } else {
    settings.network = self;
  }
  // The proxy dialer is the network itself in both cases, not the wrapper.
  settings.ice_proxy_dialer = self;
  // A phase session sends a family's end once the agent reports it; the
  // family's candidates must have reached the session before.
  settings.candidates_in_agent_order = true;
}

// Replaces the ICE servers in the caller's configuration with the network's own list, taken from
// the overload without arguments; every other field passes through as given.
webrtc::Configuration Network::Configuration(webrtc::Configuration configuration) const {
  configuration.ice_servers = ToStack(Configuration());
  return configuration;
}

// Here the servers already in the configuration are the input: they are turned into entries,
// handed to the overload that takes entries, and its answer takes their place. Other fields are
// kept.
webrtc::Configuration Network::RestartConfiguration(webrtc::Configuration configuration) const {
  std::vector<ICEServerEntry> offered;
  offered.reserve(configuration.ice_servers.size());
  for (const webrtc::IceServer& server : configuration.ice_servers) {
    offered.push_back({server.urls, server.username, server.credential});
  }
  configuration.ice_servers = ToStack(RestartConfiguration(offered));
  return configuration;
}

}  // namespace brindlex::nativep2p
