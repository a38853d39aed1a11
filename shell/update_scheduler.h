// The shell's side of self-update while the application runs: the switches
// that say whether self-update is usable, the one way to send an update
// operation and tell the page, the background scheduler (first check 30 s
// after start, then hourly, sooner after a sleep), the menu check and the
// bodies of the page commands "desktop_update" and "desktop_update_ready".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"
#include "shell/completion_channel.h"
#include "shell/core_bridge.h"
#include "shell/page_answer.h"
#include "shell/page_events.h"

namespace brindlex::shell {

// Set once at start-up by initialize_self_update; read with acquire order.
inline std::atomic<bool> UPDATE_AVAILABLE{false};
inline std::atomic<bool> UPDATE_HAS_FEED{false};

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Sends {"operation":operation,"update":{}} on the calling thread (never the
// main thread) and, except for "update_status", emits
// "desktop-update-status" with the projection (the result, or the `result`
// of the error object; no event when there is none). Answers the call's
// outcome unchanged.
CallResult run_update_operation(const EmitEvent& emit, std::string_view operation);

// True when a failed update operation is not for the shell to report: the
// core's own failures ("desktop_native_failed"), "update_busy", and losing
// to another process's update.
bool classify_update_error(std::string_view error_object);

// What the scheduler waits on; `stopped` is guarded by mu.
struct UpdateSchedulerSignal {
  std::mutex mu;
  bool stopped = false;
  std::condition_variable cv;
};
void stop_update_scheduler(UpdateSchedulerSignal& signal);
// Waits until stopped or timeout; true while the scheduler should go on.
bool wait_update_scheduler(UpdateSchedulerSignal& signal, std::chrono::steady_clock::duration timeout);

// The scheduler's timing state.
struct UpdateCheckSchedule {
  std::optional<SteadyTime> last_check;
  std::optional<SteadyTime> retry_at;
  SteadyTime mono_ref;
  WallTime wall_ref;
  SteadyTime next_due;
};
// The schedule of a scheduler started at (start, wall): first check due 30 s on.
UpdateCheckSchedule initial_update_schedule(SteadyTime start, WallTime wall);
// Whether a check is due at now; a wall clock that ran more than 60 s ahead
// of the monotonic clock since the last evaluation (a sleep) makes one due
// 5 s later, never sooner than 60 s after the last check.
bool update_check_due(UpdateCheckSchedule& schedule, SteadyTime now, WallTime wall_now);

// The scheduler's clocks and wait, replaceable so a test can run hours of
// schedule without waiting.
struct UpdateClocks {
  std::function<SteadyTime()> mono_now;
  std::function<WallTime()> wall_now;
  std::function<bool(UpdateSchedulerSignal&, std::chrono::steady_clock::duration)> wait;
};
UpdateClocks real_update_clocks();

// Starts the thread "desktop-update-scheduler" once per process, when
// self-update is available and has a feed. Fails with the thread-creation
// error.
Error spawn_update_scheduler(EmitEvent emit, UpdateClocks clocks = real_update_clocks());

// The running scheduler, taken out of its slot (the slot is empty after).
struct UpdateSchedulerHandle {
  std::shared_ptr<UpdateSchedulerSignal> signal;
  // Carries one message when the loop ended; closed without one when the
  // thread failed.
  std::shared_ptr<CompletionChannel<bool>> done;
  std::thread thread;
};
std::optional<UpdateSchedulerHandle> take_update_scheduler();
// Stops the registered scheduler, if any, leaving it registered.
void stop_registered_update_scheduler();

// The menu item "check_for_updates": emits "desktop-update-menu-triggered"
// and, when self-update is available, checks once on the thread
// "desktop-menu-update-check" (never preloads, never joined).
void trigger_menu_update_check(const EmitEvent& emit);

// What "desktop_update" needs besides the core: the page's events and the
// ordered exit that an install which restarts the application starts.
struct UpdateHost {
  EmitEvent emit;
  std::function<void()> begin_shutdown;
};

// The page command "desktop_update": action "check", "install" or "status";
// the projection or an error object. Blocks for the core call: runs on the
// task runtime's pool for blocking work.
PageAnswer desktop_update(const UpdateHost& host, std::string_view action);

// The page command "desktop_update_ready": build (any JSON value, as text)
// passed to "update_ready"; null without a core call when self-update is
// unavailable. Blocks like desktop_update.
PageAnswer desktop_update_ready(std::string_view build_json);

}  // namespace brindlex::shell
