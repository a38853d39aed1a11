/*
 * Sorts the datagrams of one lower transport to endpoints by first byte. An arriving datagram goes
 * from lower's callback through Dispatch to the endpoint of its kind, or into the queue, which
 * SetReceiver later drains; sends skip all this and go straight to lower. Endpoints own the mux
 * while the mux refers to them weakly, so dropping an endpoint is enough to unregister it.
 * Receivers run with dispatch_mu_ held but not mu_, state callbacks with neither.
 */
#include "core/webrtc/mux.h"

#include <algorithm>
#include <string>

namespace brindlex::webrtc {

// Both ends of each range count, and the gaps (4 to 15, 80 to 127, 192 and up) are unknown: 22
// gives kDtls, 80 gives kUnknown.
PacketKind ClassifyPacket(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::kUnknown;
  const uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 16 && b <= 19) return PacketKind::kZrtp;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 64 && b <= 79) return PacketKind::kTurnChannel;
  if (b >= 128 && b <= 191) return PacketKind::kRtp;
  return PacketKind::kUnknown;
}

class Mux::Endpoint final : public PacketTransport {
 public:
  Endpoint(std::shared_ptr<Mux> mux, PacketKind kind) : mux_(std::move(mux)), kind_(kind) {}
  ~Endpoint() override { Close(); }

  Error Send(std::span<const uint8_t> datagram) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed();
    }
    return mux_->lower_->Send(datagram);
  }
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed();
    }
    return mux_->lower_->SendBatch(datagrams);
  }
  void OnReceive(ReceiveCallback callback) override { mux_->SetReceiver(this, std::move(callback)); }
  void OnStateChange(StateCallback callback) override {
    std::lock_guard lock(mu_);
    on_state_ = std::move(callback);
  }
  TransportState State() const override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return TransportState::kClosed;
    }
    return mux_->lower_->State();
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      on_state_ = nullptr;
    }
    // mu_ is released first: Remove waits for a running delivery, whose receiver may be in Send
    // and need mu_.
    mux_->Remove(this);
  }

  void Deliver(std::span<const uint8_t> datagram) {
    if (on_receive_) on_receive_(datagram);
  }
  void NotifyState(TransportState state) {
    StateCallback callback;
    {
      std::lock_guard lock(mu_);
      callback = on_state_;
    }
    if (callback) callback(state);
  }
  PacketKind kind() const { return kind_; }

  // Guarded by the mux's dispatch_mu_.
  ReceiveCallback on_receive_;

 private:
  const std::shared_ptr<Mux> mux_;
  const PacketKind kind_;
  mutable std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  StateCallback on_state_;   // guarded by mu_
};

Mux::Mux(std::shared_ptr<PacketTransport> lower, std::shared_ptr<LeveledLogger> logger)
    : lower_(std::move(lower)), logger_(logger ? std::move(logger) : DiscardLogger()) {}

Mux::~Mux() { lower_->OnReceive(nullptr); }

std::shared_ptr<Mux> Mux::Create(std::shared_ptr<PacketTransport> lower, std::shared_ptr<LeveledLogger> logger) {
  std::shared_ptr<Mux> mux(new Mux(std::move(lower), std::move(logger)));
  // A strong reference here would make a cycle, as the mux owns lower and lower keeps these
  // callbacks.
  std::weak_ptr<Mux> weak = mux;
  mux->lower_->OnReceive([weak](std::span<const uint8_t> datagram) {
    if (auto self = weak.lock()) self->Dispatch(datagram);
  });
  mux->lower_->OnStateChange([weak](TransportState state) {
    if (auto self = weak.lock()) self->BroadcastState(state);
  });
  return mux;
}

std::shared_ptr<PacketTransport> Mux::NewEndpoint(PacketKind kind) {
  auto endpoint = std::make_shared<Endpoint>(shared_from_this(), kind);
  std::lock_guard lock(mu_);
  // A replaced endpoint can still send, but Dispatch and BroadcastState no longer find it.
  std::erase_if(endpoints_, [kind](const std::weak_ptr<Endpoint>& w) {
    auto e = w.lock();
    return !e || e->kind() == kind;
  });
  endpoints_.push_back(endpoint);
  return endpoint;
}

void Mux::Dispatch(std::span<const uint8_t> datagram) {
  const PacketKind kind = ClassifyPacket(datagram);
  // Declared before the lock so that the last reference, if it is this one,
  // goes after dispatch_mu_ is released (the endpoint's Close takes it).
  std::shared_ptr<Endpoint> target;
  std::lock_guard dispatch(dispatch_mu_);
  {
    std::lock_guard lock(mu_);
    for (const auto& w : endpoints_) {
      auto e = w.lock();
      // An endpoint without a receiver counts as missing, so its datagrams are queued.
      if (e && e->kind() == kind && e->on_receive_) target = std::move(e);
    }
    if (target == nullptr) {
      if (kind == PacketKind::kUnknown) {
        logger_->Debug("mux: dropping a packet of unknown kind");
        return;
      }
      // One bound for all kinds together; when it is reached, the newest datagram is dropped and
      // the queued ones stay.
      if (queue_.size() >= kMaxQueuedPackets) {
        logger_->Warn("mux: queue full, dropping packet starting with " + std::to_string(datagram[0]));
        return;
      }
      logger_->Warn("mux: no endpoint for packet starting with " + std::to_string(datagram[0]) +
                    ", adding to queue");
      queue_.push_back({kind, std::vector<uint8_t>(datagram.begin(), datagram.end())});
      return;
    }
  }
  target->Deliver(datagram);
}

void Mux::SetReceiver(Endpoint* endpoint, PacketTransport::ReceiveCallback callback) {
  std::lock_guard dispatch(dispatch_mu_);
  endpoint->on_receive_ = std::move(callback);
  if (!endpoint->on_receive_) return;
  std::vector<std::vector<uint8_t>> waiting;
  {
    std::lock_guard lock(mu_);
    const bool registered = std::any_of(endpoints_.begin(), endpoints_.end(),
                                        [endpoint](const auto& w) { return w.lock().get() == endpoint; });
    // An endpoint already replaced or closed must not take datagrams meant for its successor.
    if (!registered) return;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->kind == endpoint->kind()) {
        waiting.push_back(std::move(it->data));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // dispatch_mu_ is still held, so a datagram arriving meanwhile waits in Dispatch and comes after
  // these.
  for (const auto& datagram : waiting) endpoint->Deliver(datagram);
}

void Mux::BroadcastState(TransportState state) {
  // Strong references let the callbacks run without mu_, and are dropped after it is released:
  // dropping the last one runs Close, which takes mu_ through Remove.
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : endpoints_) {
      if (auto e = w.lock()) endpoints.push_back(std::move(e));
    }
  }
  for (const auto& e : endpoints) e->NotifyState(state);
}

void Mux::Remove(Endpoint* endpoint) {
  std::lock_guard dispatch(dispatch_mu_);
  std::lock_guard lock(mu_);
  std::erase_if(endpoints_, [endpoint](const std::weak_ptr<Endpoint>& w) {
    auto e = w.lock();
    // From the endpoint's destructor lock() already gives null, so the first test is the one that
    // removes it.
    return !e || e.get() == endpoint;
  });
}

void Mux::Close() {
  // Callbacks go first, so endpoints are not told of a state change that closing lower may bring.
  lower_->OnReceive(nullptr);
  lower_->OnStateChange(nullptr);
  lower_->Close();
}

}  // namespace brindlex::webrtc
