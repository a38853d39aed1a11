// The hooks the agent looks for on its network object (and on sockets) with
// dynamic_cast; through them, and only through them, a network layer that
// knows more than the plain pluggable network joins in. A network that
// implements none of them gives ordinary ICE. PathObserver (path_event.h) is
// one of them.
//
// A network that wants to carry TURN over TCP/TLS for the agent passes itself
// (or any net::ProxyDialer) with WithProxyDialer; under an address-family
// phase a phase network that is itself a net::ProxyDialer replaces it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/ice/path_event.h"
#include "core/net/net.h"
#include "core/stun/uri.h"

namespace brindlex::ice {

// The address-family phase control of one ICE generation.
class PhaseControl;

// What the network prefers to gather first in a family.
struct NativeGatherPreference {
  bool PreferHost = false;
  std::vector<std::string> PreferredURLs;  // canonical text forms of server URLs
};

// Asked at construction and at every restart: the phase control of the new
// generation, or none (no phases).
class phaseProvider {
 public:
  virtual ~phaseProvider() = default;
  virtual std::shared_ptr<PhaseControl> ICEPhaseControl() = 0;
};

// Asked once at construction: switches native path facts on; the agent
// hands itself as the source. The network keeps it weakly (the agent holds
// the network).
class nativePathReceiver {
 public:
  virtual ~nativePathReceiver() = default;
  virtual void SetNativePathSource(std::weak_ptr<NativePathSource> source) = 0;
};

// Asked for each local address while a phase is bound; a refused address is
// skipped.
class phaseAddressProvider {
 public:
  virtual ~phaseAddressProvider() = default;
  virtual bool ICEPhaseAddressAllowed(const net::IPAddr& ip) = 0;
};

// Asked by every gathering step whose context carries a phase control: the
// network that step's sockets, resolutions and TURN traffic use.
class phaseNetworkProvider {
 public:
  virtual ~phaseNetworkProvider() = default;
  virtual std::shared_ptr<net::Net> ForICEPhase(const Context& ctx, const std::shared_ptr<PhaseControl>& control,
                                                int family) = 0;
};

// Asked at the start of each family's gathering.
class nativeGatherPreferenceProvider {
 public:
  virtual ~nativeGatherPreferenceProvider() = default;
  virtual NativeGatherPreference PreferredICEGather(int family) = 0;
};

// Told when standby gathering is triggered.
class nativeStandbyObserver {
 public:
  virtual ~nativeStandbyObserver() = default;
  virtual void ObserveNativeICEStandby(const Context& ctx, std::string_view reason, int pending) = 0;
};

// Filters the servers of a standby gathering run.
class nativeStandbyProvider {
 public:
  virtual ~nativeStandbyProvider() = default;
  virtual std::vector<stun::URI> NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) = 0;
};

// Asked of a candidate's socket when native path facts are built: the index
// of the interface the socket is bound to (0 when unknown).
class nativeInterfaceSocket {
 public:
  virtual ~nativeInterfaceSocket() = default;
  virtual int NativeICEInterface() const = 0;
};

}  // namespace brindlex::ice
