/*
 * Keeps the launcher badge and the main window's urgency hint in step with the page's last
 * request. request_dock_attention stores the pending flag and updates both, while the activation
 * observer repeats only the hint decision from that stored flag.
 */
#include "shell/dock_attention.h"

#include <algorithm>

#include "framework/activation.h"
#include "framework/badge.h"

namespace brindlex::shell {

namespace {

constexpr int64_t kMaxBadge = 9999;

// Main thread only.
struct DockState {
  std::optional<int64_t> last_badge;
  // The urgency hint is set on this window.
  std::optional<framework::Window> attention_request;
  bool pending = false;
  bool observing = false;
};

DockState& State() {
  static DockState* state = new DockState;
  return *state;
}

// Requests attention while pending and inactive, cancels it otherwise.
void UpdateAttention(const framework::AppHandle& app) {
  DockState& s = State();
  if (s.pending && !framework::IsActive(app)) {
    if (s.attention_request) return;
    std::optional<framework::Window> main = app.GetWindow("main");
    // A true answer counts as failure, so the window is remembered only after success; otherwise
    // the next update tries again.
    if (main && !main->RequestUserAttention(true)) s.attention_request = main;
  } else if (s.attention_request) {
    (void)s.attention_request->RequestUserAttention(false);
    s.attention_request.reset();
  }
}

}  // namespace

std::optional<std::string> request_dock_attention(const framework::Window& window, int64_t badge_count,
                                                  bool has_pending_interaction) {
  if (window.label() != "main") return "Desktop Dock attention requires the main window";
  const framework::AppHandle app = window.app();
  DockState& s = State();
  const int64_t count = std::clamp<int64_t>(badge_count, 0, kMaxBadge);
  // The clamped count decides: -3 becomes 0 and cancels the hint even with an interaction pending.
  s.pending = has_pending_interaction && count > 0;
  UpdateAttention(app);
  // last_badge starts empty, so even a first count of 0 is sent.
  if (s.last_badge == count) return std::nullopt;
  if (Error err = framework::SetBadgeCount(app, count > 0 ? std::optional<int64_t>(count) : std::nullopt)) {
    return err.text();
  }
  // Skipped after a failure, so the same count is sent again by the next request.
  s.last_badge = count;
  return std::nullopt;
}

std::optional<std::string> register_dock_activation_observer(const framework::AppHandle& app) {
  DockState& s = State();
  if (s.observing) return "register Desktop Dock activation observer failed";
  s.observing = true;
  framework::AddActivationObserver(app, [](const framework::AppHandle& handle, bool) { UpdateAttention(handle); });
  return std::nullopt;
}

}  // namespace brindlex::shell
