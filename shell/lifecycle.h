// The process-wide record of the way out: how far the application has got
// (running, shutting down, finished), the one exit deadline every exit step
// works against, the exit code, and the interaction flight-recorder flag.
// Every handler that acts on the main window or the page asks it first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app_handle.h"
#include "framework/window.h"
#include "shell/core_bridge.h"
#include "shell/window_state.h"

namespace brindlex::shell {

enum class LifecyclePhase : uint8_t { Running = 0, ShuttingDown = 1, Finished = 2 };

// What the lifecycle and the shutdown reach outside this module: the plugin,
// the core, the window state, the chrome event, the service bootstrap and the
// updater. Start-up fills them with the shell's own (shell_lifecycle_steps);
// tests may replace any. A step left unset is skipped, except the first five.
// Each may be called from any thread unless it says otherwise, and none may
// call GTK off the main thread.
struct LifecycleSteps {
  using Clock = std::chrono::steady_clock;

  std::function<CallResult(std::string_view command_json)> call;
  std::function<void(std::string_view text)> emergency;
  std::function<std::optional<std::string>(const framework::AppHandle&, Clock::duration budget)> drain_source_logs;
  std::function<std::optional<std::string>()> require_log_seal;
  std::function<std::optional<std::string>()> retire_document;

  // Main thread, for the window "main": on resize and move, and before a
  // close request hides it.
  std::function<void(const framework::Window&)> capture_window_state;
  // Writes the window-state file now when the record changed. Main thread on
  // a close request.
  std::function<void(const framework::AppHandle&)> flush_window_state;
  // Main thread, on resize and move of the window "main".
  std::function<void(const framework::Window&)> emit_window_chrome_state;
  // At the start of the shutdown, on the caller's thread (possibly a worker):
  // a last reading of the window "main" from its snapshot, flush, stop the
  // saver thread, flush again.
  std::function<void(const framework::AppHandle&)> finish_window_state;
  // On the shutdown worker; its outcome is not looked at.
  std::function<void()> cancel_service_bootstrap;
  // On the thread finishing the exit, under the lifecycle's state lock: shuts
  // the updater down by deadline; an error text or nothing.
  std::function<std::optional<std::string>(Clock::time_point deadline)> shutdown_updates;
  // Then tells an armed update helper how the exit went, by deadline.
  std::function<std::optional<std::string>(bool success, const std::string& error_summary,
                                           Clock::time_point deadline)>
      send_update_exit_receipt;

  // The menu's, on the main thread; set only when a window-state manager is
  // registered. Ignores the window's readings for a while during the reset.
  std::function<void(std::chrono::milliseconds)> suppress_window_capture;
  // Records the reset window (1200 x 800 at outer_position, physical pixels,
  // in normal mode) and writes the state file at once.
  std::function<void(std::optional<std::pair<int32_t, int32_t>> outer_position, double scale_factor)>
      reset_window_state;
  // The menu's update check: emits "desktop-update-menu-triggered" and
  // checks once when self-update is available.
  std::function<void(const framework::AppHandle&)> trigger_menu_update_check;
};

// Every step on the plugin "native-platform", the core and the shell's
// window-state, chrome, service-bootstrap and update modules; the menu's
// window-state steps on window_state (unset without one).
LifecycleSteps shell_lifecycle_steps(std::shared_ptr<WindowStateManager> window_state);

class Lifecycle {
 public:
  static constexpr std::chrono::seconds kExitBudget{5};

  // exit_budget is how long after its first use the deadline lies (tests
  // shorten it).
  explicit Lifecycle(LifecycleSteps steps, std::chrono::steady_clock::duration exit_budget = kExitBudget);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Acquire ordering.
  LifecyclePhase phase() const { return phase_.load(std::memory_order_acquire); }
  // Running to ShuttingDown; true for the one caller that moved it.
  bool start_shutting_down();
  // Meaningful once the phase is Finished.
  uint32_t exit_code() const { return exit_code_.load(std::memory_order_acquire); }
  // Stores the code, then the phase Finished, and wakes every waiter on
  // phase_changed. The caller holds state_lock.
  void mark_finished(uint32_t code);

  // Sets the deadline to now plus the exit budget unless it is already set;
  // concurrent first callers agree on one value.
  void fix_deadline();
  // The deadline minus now, never below zero; zero while unset.
  std::chrono::steady_clock::duration time_left() const;

  bool interaction_flight_recorder() const { return interaction_flight_recorder_.load(std::memory_order_acquire); }
  // Set once by start-up, before the run loop.
  void set_interaction_flight_recorder(bool on) { interaction_flight_recorder_.store(on, std::memory_order_release); }

  const LifecycleSteps& steps() const { return steps_; }

  // Taken to wait for the end of the shutdown and while finishing it;
  // phase_changed is signalled (to all) when the phase becomes Finished.
  std::mutex state_lock;
  std::condition_variable phase_changed;

 private:
  static constexpr int64_t kUnset = INT64_MIN;

  const LifecycleSteps steps_;
  const std::chrono::steady_clock::duration exit_budget_;
  std::atomic<int64_t> deadline_ns_{kUnset};  // steady_clock nanoseconds; set once
  std::atomic<uint32_t> exit_code_{0};
  std::atomic<LifecyclePhase> phase_{LifecyclePhase::Running};
  std::atomic<bool> interaction_flight_recorder_{false};
};

// The lifecycle registered with the application; start-up registers it before
// the run loop, so its absence is a programming error (the process aborts).
std::shared_ptr<Lifecycle> lifecycle_of(const framework::AppHandle& app);

// Logs one of "window_hidden", "window_restored", "quit_requested" and
// "native_quit_requested" through the core's "native_log", synchronously on
// the calling thread; any other text is ignored. A failed call becomes an
// emergency record; it never fails towards its caller.
void record_lifecycle(const Lifecycle& lifecycle, std::string_view milestone);

}  // namespace brindlex::shell
