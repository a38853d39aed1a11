/*
 * Keeps the exit state in atomics, so that any thread can ask for the phase, the code or the time
 * left without a lock. The phase leaves Running by compare-and-swap and the deadline is set the
 * same way, which gives each race a single winner. The steps built here bind the shell's real
 * functions; record_lifecycle reaches the core through them, so replacing a step redirects it.
 */
#include "shell/lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/json.h"
#include "plugins/native_platform/plugin/plugin.h"
#include "shell/page_events.h"
#include "shell/service_bootstrap.h"
#include "shell/update_exit.h"
#include "shell/update_scheduler.h"
#include "shell/window_chrome.h"
#include "shell/window_state.h"

namespace brindlex::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline is held as a plain 64-bit count because that fits a lock-free compare-and-swap. The
// steady clock keeps it unaffected by changes of the wall clock.
int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool IsMilestone(std::string_view text) {
  return text == "window_hidden" || text == "quit_requested" || text == "window_restored" ||
         text == "native_quit_requested";
}

}  // namespace

// Most steps capture nothing and look up what they need when called. The two reset steps instead
// share ownership of window_state, which keeps the manager alive as long as the steps exist.
LifecycleSteps shell_lifecycle_steps(std::shared_ptr<WindowStateManager> window_state) {
  LifecycleSteps steps;
  steps.call = [](std::string_view command) { return call(command); };
  steps.emergency = [](std::string_view text) { emergency(text); };
  steps.drain_source_logs = [](const framework::AppHandle& app, Clock::duration budget) {
    return native_platform::drain_source_logs(app, budget);
  };
  steps.require_log_seal = [] { return native_platform::require_log_seal(); };
  steps.retire_document = [] { return native_platform::retire_document(); };
  steps.capture_window_state = [](const framework::Window& window) { capture_window_state(window); };
  steps.flush_window_state = [](const framework::AppHandle& app) {
    if (std::shared_ptr<WindowStateManager> manager = app.State<WindowStateManager>()) flush_window_state(*manager);
  };
  steps.emit_window_chrome_state = [](const framework::Window& window) { emit_window_chrome_state(window); };
  steps.finish_window_state = [](const framework::AppHandle& app) { finish_window_state(app); };
  steps.cancel_service_bootstrap = [] { cancel_service_bootstrap(); };
  steps.shutdown_updates = [](Clock::time_point deadline) { return shutdown_updates(deadline); };
  steps.send_update_exit_receipt = [](bool success, const std::string& summary, Clock::time_point deadline) {
    return send_update_exit_receipt(success, summary, deadline);
  };
  steps.trigger_menu_update_check = [](const framework::AppHandle& app) { trigger_menu_update_check(app_emitter(app)); };
  // Without a manager these two stay empty, and calling an empty std::function throws, so a caller
  // must test them first.
  if (window_state) {
    steps.suppress_window_capture = [window_state](std::chrono::milliseconds duration) {
      suppress_window_capture(*window_state, duration);
    };
    steps.reset_window_state = [window_state](std::optional<WindowPosition> position, double scale_factor) {
      reset_window_state(*window_state, position, scale_factor);
    };
  }
  return steps;
}

Lifecycle::Lifecycle(LifecycleSteps steps, Clock::duration exit_budget)
    : steps_(std::move(steps)), exit_budget_(exit_budget) {}

// The exchange succeeds only from Running. A call made while shutting down or after the finish
// returns false and changes nothing.
bool Lifecycle::start_shutting_down() {
  LifecyclePhase expected = LifecyclePhase::Running;
  return phase_.compare_exchange_strong(expected, LifecyclePhase::ShuttingDown, std::memory_order_seq_cst);
}

void Lifecycle::mark_finished(uint32_t code) {
  // The code goes in before the phase: a reader that sees Finished through the acquire load then
  // also sees this code, not the initial 0.
  exit_code_.store(code, std::memory_order_release);
  phase_.store(LifecyclePhase::Finished, std::memory_order_release);
  phase_changed.notify_all();
}

void Lifecycle::fix_deadline() {
  if (deadline_ns_.load(std::memory_order_acquire) != kUnset) return;
  int64_t expected = kUnset;
  // The loser of a race keeps the winner's value.
  deadline_ns_.compare_exchange_strong(expected, ToNanos(Clock::now() + exit_budget_), std::memory_order_acq_rel);
}

// With the 5 s budget fixed at second 100, a call at second 103 gives 2 s and one at second 106
// gives zero. Because an unset deadline also gives zero, fix_deadline must come first or a step
// gets no time at all.
Clock::duration Lifecycle::time_left() const {
  const int64_t deadline = deadline_ns_.load(std::memory_order_acquire);
  if (deadline == kUnset) return Clock::duration::zero();
  const int64_t left = deadline - ToNanos(Clock::now());
  if (left <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(left));
}

std::shared_ptr<Lifecycle> lifecycle_of(const framework::AppHandle& app) {
  std::shared_ptr<Lifecycle> lifecycle = app.State<Lifecycle>();
  if (!lifecycle) {
    // The emergency step is itself reached through the lifecycle, so stderr is what remains for
    // this message.
    std::fputs("the Desktop lifecycle is not registered\n", stderr);
    std::abort();
  }
  return lifecycle;
}

void record_lifecycle(const Lifecycle& lifecycle, std::string_view milestone) {
  if (!IsMilestone(milestone)) return;
  json::Writer w;
  w.BeginObject().Key("operation").String("native_log").Key("text").String(milestone).EndObject();
  CallResult reply = lifecycle.steps().call(w.Take());
  // The failed call was the logging path itself, so the failure is reported by the other step.
  if (!reply) lifecycle.steps().emergency("record Desktop lifecycle: " + compact_json_text(reply.error()));
}

}  // namespace brindlex::shell
