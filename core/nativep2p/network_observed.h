// The network as the WebRTC stack sees it when the peer attempt has a path
// capture: every pluggable-network operation and every hook the agent looks
// for goes to the network, and the agent's path events go to the capture.
#pragma once

#include <memory>

#include "core/ice/network_hooks.h"
#include "core/ice/path_event.h"
#include "core/nativep2p/network.h"

namespace brindlex::nativep2p {

// Thread-safe as the network is. A hook the network does not answer gets
// the answer of a network without that hook (no phase control, every
// address allowed, no preference, the standby URLs unchanged).
class ObservedNetwork final : public net::Net,
                              public ice::PathObserver,
                              public ice::phaseNetworkProvider,
                              public ice::phaseProvider,
                              public ice::phaseAddressProvider,
                              public ice::nativeGatherPreferenceProvider,
                              public ice::nativeStandbyProvider,
                              public ice::nativeStandbyObserver,
                              public ice::nativePathReceiver {
 public:
  // The wrapper shares ownership, so the network lives at least as long as the stack holds the
  // wrapper. The pointer must not be null, since no forwarding call checks it.
  explicit ObservedNetwork(std::shared_ptr<Network> network) : network_(std::move(network)) {}

  // A reference to the wrapper's own member: copy the pointer if it has to outlive the wrapper.
  const std::shared_ptr<Network>& network() const { return network_; }

  // To the network's capture.
  void ObserveICEPath(const ice::PathEvent& event) override;

  // The wrapper inherits every hook interface, so a cast to one of them succeeds on it even when
  // the network behind it lacks that hook. That is why each override needs a neutral answer of its
  // own; here it is null.
  std::shared_ptr<net::Net> ForICEPhase(const Context& ctx, const std::shared_ptr<ice::PhaseControl>& control,
                                        int family) override;
  // Null stands for no phase control.
  std::shared_ptr<ice::PhaseControl> ICEPhaseControl() override;
  // True without the hook, so a network that does not filter addresses loses no candidates by
  // being wrapped.
  bool ICEPhaseAddressAllowed(const net::IPAddr& ip) override;
  // Without the hook this is a value-initialised preference.
  ice::NativeGatherPreference PreferredICEGather(int family) override;
  // Takes the list by value, so it can be moved into the network's hook or handed straight back.
  std::vector<stun::URI> NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) override;
  // Does nothing when the network has no such hook.
  void ObserveNativeICEStandby(const Context& ctx, std::string_view reason, int pending) override;
  // The source stays weakly held on its way through; the wrapper keeps no copy and does not
  // prolong its life.
  void SetNativePathSource(std::weak_ptr<ice::NativePathSource> source) override;

  // From here on the operations are plain forwards: arguments, results and errors pass unchanged,
  // and the sockets returned are the network's own, with no wrapper around them. An operation
  // added to net::Net needs its forward here too.
  Result<std::vector<net::Interface>> Interfaces() override { return network_->Interfaces(); }
  Result<net::Interface> InterfaceByIndex(int index) override { return network_->InterfaceByIndex(index); }
  Result<net::Interface> InterfaceByName(std::string_view name) override { return network_->InterfaceByName(name); }
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view network,
                                                  const std::optional<net::Addr>& local) override {
    return network_->ListenUDP(network, local);
  }
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view network, std::string_view address) override {
    return network_->ListenPacket(network, address);
  }
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return network_->DialUDP(network, local, remote);
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view network,
                                                   const std::optional<net::Addr>& local) override {
    return network_->ListenTCP(network, local);
  }
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return network_->DialTCP(network, local, remote);
  }
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override {
    return network_->Dial(network, address);
  }
  Result<net::Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override {
    return network_->ResolveUDPAddr(network, address);
  }
  Result<net::Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override {
    return network_->ResolveTCPAddr(network, address);
  }
  Result<net::IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override {
    return network_->ResolveIPAddr(network, host);
  }
  // The options are taken by value and moved on, as in CreateListenConfig.
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions options) override {
    return network_->CreateDialer(std::move(options));
  }
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions options) override {
    return network_->CreateListenConfig(std::move(options));
  }

 private:
  // Never reseated after construction, so concurrent calls can read the pointer without a lock;
  // any locking is left to the network.
  const std::shared_ptr<Network> network_;
};

}  // namespace brindlex::nativep2p
