#include "framework/activation.h"

#include "framework/internal/app_core.h"

namespace brindlex::framework {

bool IsActive(const AppHandle& app) { return app.core()->active.load(); }

void AddActivationObserver(const AppHandle& app, std::function<void(const AppHandle&, bool)> observer) {
  std::shared_ptr<internal::AppCore> core = app.core();
  core->main_queue->Post([core, observer = std::move(observer)] { core->activation_observers.push_back(observer); });
}

namespace internal {

void QueueActivationCheck(AppCore& core) {
  // Focus leaving one window of ours for another arrives as two events;
  // judging after both keeps that from looking like resign-then-become.
  if (core.activation_check_queued) return;
  core.activation_check_queued = true;
  std::shared_ptr<AppCore> self = core.shared_from_this();
  core.main_queue->Post([self] {
    self->activation_check_queued = false;
    bool active = false;
    for (const auto& w : self->WindowList()) {
      if (w->window != nullptr && !w->destroyed.load() && gtk_window_has_toplevel_focus(w->window)) active = true;
    }
    if (self->active.exchange(active) == active) return;
    AppHandle handle = self->handle();
    for (auto& observer : self->activation_observers) {
      Guard("activation observer", [&] { observer(handle, active); });
    }
  });
}

}  // namespace internal

}  // namespace brindlex::framework
