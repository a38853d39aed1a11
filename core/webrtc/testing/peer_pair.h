// Two of our peer connections over loopback with trickled candidates: a
// offers, b answers; candidates of each reach the other once it has the
// remote description. Used by the peer connection tests and the benchmark.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc::testing {

// Settings that keep host gathering on the loopback addresses.
inline SettingEngine LoopbackSettings() {
  SettingEngine settings;
  settings.include_loopback = true;
  settings.ip_filter = [](const net::IPAddr& ip) { return ip.IsLoopback(); };
  settings.mdns_mode = ice::MulticastDNSMode::kDisabled;
  return settings;
}

// Hands the candidates one side gathers to the other, holding them until
// the other side can take them.
class Trickle {
 public:
  explicit Trickle(std::weak_ptr<PeerConnection> to) : to_(std::move(to)) {}
  void Offer(const std::optional<IceCandidateInit>& candidate) {
    std::lock_guard lock(mu_);
    if (!candidate) return;
    if (!ready_) {
      pending_.push_back(*candidate);
      return;
    }
    Apply(*candidate);
  }
  // Holds candidates back until Ready (a new negotiation begins).
  void Hold() {
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  // The other side has its remote description now.
  void Ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    for (const auto& c : pending_) Apply(c);
    pending_.clear();
  }
  size_t failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Apply(const IceCandidateInit& candidate) {
    auto to = to_.lock();
    if (to && to->AddIceCandidate(candidate)) ++failures_;
  }
  const std::weak_ptr<PeerConnection> to_;
  std::mutex mu_;
  bool ready_ = false;                     // guarded by mu_
  std::vector<IceCandidateInit> pending_;  // guarded by mu_
  size_t failures_ = 0;                    // guarded by mu_
};

struct PeerSide {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Trickle> trickle;  // to the other side
  Waiter<PeerConnectionState> states;
  Waiter<ice::GatheringState> gathering;
  Waiter<bool> end_of_candidates;
  Waiter<SignalingState> signaling;

  bool WaitState(PeerConnectionState state, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return states.WaitForValue(state, timeout);
  }
};

class PeerPair {
 public:
  explicit PeerPair(Configuration configuration = {}, SettingEngine settings = LoopbackSettings()) {
    for (PeerSide* side : {&a, &b}) {
      side->pc = PeerConnection::Create(configuration, settings).value();
    }
    Wire(a, b);
    Wire(b, a);
  }
  ~PeerPair() {
    a.pc->Close();
    b.pc->Close();
  }

  // Offer from a, answer from b, both applied; candidates trickle across.
  Error Negotiate(const OfferOptions& options = {}) {
    a.trickle->Hold();
    b.trickle->Hold();
    auto offer = a.pc->CreateOffer(options);
    if (!offer) return offer.error();
    if (Error err = a.pc->SetLocalDescription(*offer)) return err;
    if (Error err = b.pc->SetRemoteDescription(*offer)) return err;
    a.trickle->Ready();
    auto answer = b.pc->CreateAnswer();
    if (!answer) return answer.error();
    if (Error err = b.pc->SetLocalDescription(*answer)) return err;
    if (Error err = a.pc->SetRemoteDescription(*answer)) return err;
    b.trickle->Ready();
    return {};
  }

  PeerSide a;
  PeerSide b;

 private:
  static void Wire(PeerSide& self, PeerSide& other) {
    // a's candidates go to b once b has a's offer; b's go to a once a has
    // the answer: Negotiate releases them in that order.
    self.trickle = std::make_shared<Trickle>(other.pc);
    self.pc->OnIceCandidate([t = self.trickle, &self](const std::optional<IceCandidateInit>& c) {
      if (!c) self.end_of_candidates.Add(true);
      t->Offer(c);
    });
    self.pc->OnConnectionStateChange([&self](PeerConnectionState s) { self.states.Add(s); });
    self.pc->OnIceGatheringStateChange([&self](ice::GatheringState s) { self.gathering.Add(s); });
    self.pc->OnSignalingStateChange([&self](SignalingState s) { self.signaling.Add(s); });
  }
};

}  // namespace brindlex::webrtc::testing
