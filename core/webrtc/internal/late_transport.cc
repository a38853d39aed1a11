/*
 * Stands in for a packet transport that is not known yet. Upper layers can register callbacks at
 * once; sends fail until Attach supplies the lower transport, then pass straight through.
 * Callbacks are looked up for each event, so they may be set before or after attaching.
 */
#include "core/webrtc/internal/late_transport.h"

namespace brindlex::webrtc::internal {

Error LateTransport::Attach(std::shared_ptr<PacketTransport> lower, StateCallback observer) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    if (lower_) return NewError("transport: a lower transport is already attached");
    // Set before the callbacks are hooked up, so a receiver that answers the first datagram can
    // already send.
    lower_ = lower;
  }
  // Weak, because this object owns lower and lower keeps the callbacks.
  std::weak_ptr<LateTransport> weak = weak_from_this();
  lower->OnReceive([weak](std::span<const uint8_t> datagram) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<const ReceiveCallback> receive;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      receive = self->on_receive_;
    }
    if (receive && *receive) (*receive)(datagram);
  });
  lower->OnStateChange([weak, observer](TransportState state) {
    // Comes before the lifetime and closed checks, so the observer still hears states after this
    // object is closed or gone.
    if (observer) observer(state);
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<const StateCallback> notify;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      notify = self->on_state_;
    }
    if (notify && *notify) (*notify)(state);
  });
  const TransportState now = lower->State();
  // A change made before the callback was registered would be missed, so the present state is
  // passed on here. One that falls in between can arrive twice, and receivers must accept the
  // repeat.
  if (now != TransportState::kNew) {
    std::shared_ptr<const StateCallback> notify;
    {
      std::lock_guard lock(mu_);
      notify = on_state_;
    }
    if (notify && *notify) (*notify)(now);
  }
  return {};
}

Error LateTransport::Send(std::span<const uint8_t> datagram) {
  std::shared_ptr<PacketTransport> lower;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    lower = lower_;
  }
  if (!lower) return NewError("transport: not negotiated yet");
  return lower->Send(datagram);
}

Error LateTransport::SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
  std::shared_ptr<PacketTransport> lower;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    lower = lower_;
  }
  if (!lower) return NewError("transport: not negotiated yet");
  return lower->SendBatch(datagrams);
}

void LateTransport::OnReceive(ReceiveCallback callback) {
  std::lock_guard lock(mu_);
  on_receive_ = std::make_shared<const ReceiveCallback>(std::move(callback));
}

void LateTransport::OnStateChange(StateCallback callback) {
  std::lock_guard lock(mu_);
  on_state_ = std::make_shared<const StateCallback>(std::move(callback));
}

TransportState LateTransport::State() const {
  std::lock_guard lock(mu_);
  if (closed_) return TransportState::kClosed;
  // Asks lower while holding mu_, so a lower transport's State must not call back into this
  // object.
  return lower_ ? lower_->State() : TransportState::kNew;
}

void LateTransport::Close() {
  std::lock_guard lock(mu_);
  // Only bars further traffic here; the lower transport is not closed.
  closed_ = true;
}

}  // namespace brindlex::webrtc::internal
