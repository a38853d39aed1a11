// A network for tests of address-family phases: the machine's own network
// with the path hooks of HookedNet, that also hands out a phase control the
// test chooses and answers the phase and preferred-gathering hooks the way
// the test sets them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ice/network_hooks.h"
#include "core/ice/phase_control.h"
#include "core/ice/testing/hooked_net.h"

namespace brindlex::ice::testing {

// The phase hooks only: gathering runs once per family, without preferences.
class PhasedNet : public HookedNet, public phaseProvider, public phaseAddressProvider {
 public:
  using HookedNet::HookedNet;

  // The control handed out at the next restarts (none: no phases).
  void Provide(std::shared_ptr<PhaseControl> control) {
    std::lock_guard lock(mu_);
    control_ = std::move(control);
  }
  std::shared_ptr<PhaseControl> ICEPhaseControl() override {
    std::lock_guard lock(mu_);
    return control_;
  }

  // Addresses for which refuse is true are not used under a phase.
  void RefuseAddresses(std::function<bool(const net::IPAddr&)> refuse) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(refuse);
  }
  bool ICEPhaseAddressAllowed(const net::IPAddr& ip) override {
    std::lock_guard lock(mu_);
    return !refuse_ || !refuse_(ip);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PhaseControl> control_;           // guarded by mu_
  std::function<bool(const net::IPAddr&)> refuse_;  // guarded by mu_
};

// The phase hooks and the preferred and standby gathering hooks.
class PreferringNet : public PhasedNet,
                      public nativeGatherPreferenceProvider,
                      public nativeStandbyObserver,
                      public nativeStandbyProvider {
 public:
  using PhasedNet::PhasedNet;

  void Prefer(NativeGatherPreference preference) {
    std::lock_guard lock(mu_);
    preference_ = std::move(preference);
  }
  NativeGatherPreference PreferredICEGather(int family) override {
    std::lock_guard lock(mu_);
    asked_.push_back(family);
    return preference_;
  }
  std::vector<int> PreferenceAsked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  void ObserveNativeICEStandby(const Context&, std::string_view reason, int pending) override {
    std::lock_guard lock(mu_);
    standby_.emplace_back(std::string(reason), pending);
  }
  std::vector<std::pair<std::string, int>> Standby() const {
    std::lock_guard lock(mu_);
    return standby_;
  }

  std::vector<stun::URI> NativeICEStandbyURLs(const Context& ctx, std::vector<stun::URI> urls) override {
    std::lock_guard lock(mu_);
    standbyRuns_.push_back(NativeICEStandby(ctx));
    return urls;
  }
  // For each standby run: whether its context carried the standby mark.
  std::vector<bool> StandbyRuns() const {
    std::lock_guard lock(mu_);
    return standbyRuns_;
  }

 private:
  mutable std::mutex mu_;
  NativeGatherPreference preference_;                      // guarded by mu_
  std::vector<int> asked_;                                 // guarded by mu_
  std::vector<std::pair<std::string, int>> standby_;       // guarded by mu_
  std::vector<bool> standbyRuns_;                          // guarded by mu_
};

}  // namespace brindlex::ice::testing
