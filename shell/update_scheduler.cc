/*
 * Sends update operations to the core and tells the page their outcome, on behalf of a background
 * thread, the menu and the page's own command. The background loop wakes every 5 seconds, asks
 * update_check_due, and follows a check that found phase "available" with a preload. A
 * process-wide slot holds the running scheduler, so it can be stopped in place or taken out and
 * waited for. Stopping only sets a flag and wakes the wait; a core call already under way runs to
 * its end.
 */
#include "shell/update_scheduler.h"

#include "core/base/json.h"
#include "shell/shell_thread.h"

namespace brindlex::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 30s;
constexpr auto kCheckInterval = 3600s;
constexpr auto kSchedulerTick = 5s;
constexpr auto kSleepSkew = 60s;
constexpr auto kRetryAfterSleep = 5s;
constexpr auto kMinGapAfterSleep = 60s;

// The member key of a JSON object as its exact source text.
std::optional<std::string> RawMember(std::string_view object_json, std::string_view key) {
  Result<json::Document> doc = json::Document::Parse(object_json);
  if (!doc || doc->root().kind() != json::Kind::kObject) return std::nullopt;
  const json::Value* member = doc->root().Find(key);
  if (member == nullptr) return std::nullopt;
  // Copied, so the text outlives doc.
  return std::string(member->raw());
}

// Text that does not parse, is no object or has no string "phase" counts as a different phase, so
// a malformed projection starts neither a preload nor a shutdown.
bool PhaseIs(std::string_view projection, std::string_view phase) {
  Result<json::Document> doc = json::Document::Parse(projection);
  if (!doc || doc->root().kind() != json::Kind::kObject) return false;
  const json::Value* value = doc->root().Find("phase");
  return value != nullptr && value->kind() == json::Kind::kString && value->string_value() == phase;
}

void ReportUnlessExpected(std::string_view prefix, const std::string& error_object) {
  if (classify_update_error(error_object)) return;
  emergency(std::string(prefix) + member_json_text(error_object, "error_summary"));
}

// The slot; lock order: slot_mu before a signal's mu.
struct SchedulerSlot {
  std::mutex mu;
  std::optional<UpdateSchedulerHandle> handle;  // guarded by mu
};
SchedulerSlot& Slot() {
  // Never deleted, so threads still running at exit can use the mutex, and a joinable thread left
  // in the slot is not destroyed, which would call std::terminate.
  static SchedulerSlot* slot = new SchedulerSlot();
  return *slot;
}

void run_update_scheduler(const EmitEvent& emit, const UpdateClocks& clocks, UpdateSchedulerSignal& signal) {
  UpdateCheckSchedule schedule = initial_update_schedule(clocks.mono_now(), clocks.wall_now());
  // The wait comes before the first check, so a stop set early ends the loop without a core call.
  while (clocks.wait(signal, kSchedulerTick)) {
    const SteadyTime now = clocks.mono_now();
    if (!update_check_due(schedule, now, clocks.wall_now())) continue;
    // The times are set before the call, so a failed check also waits the full hour instead of
    // repeating at the next tick. Clearing retry_at puts next_due back in charge.
    schedule.last_check = now;
    schedule.next_due = now + kCheckInterval;
    schedule.retry_at.reset();
    CallResult checked = run_update_operation(emit, "update_check");
    if (!checked) {
      ReportUnlessExpected("Desktop background update check: ", checked.error());
    } else if (PhaseIs(*checked, "available")) {
      (void)run_update_operation(emit, "update_preload");
    }
  }
}

}  // namespace

CallResult run_update_operation(const EmitEvent& emit, std::string_view operation) {
  CallResult answer = call(update_command(operation));
  if (operation == "update_status") return answer;
  std::optional<std::string> payload = answer ? std::optional<std::string>(*answer) : RawMember(answer.error(), "result");
  if (payload) {
    // A failed notification is only logged; the caller still gets the core's answer.
    if (Error err = emit("desktop-update-status", *payload)) {
      emergency("Desktop update state notification: " + err.text());
    }
  }
  return answer;
}

bool classify_update_error(std::string_view error_object) {
  // Both stay empty when the text is unreadable or a member is not a string. Empty text matches
  // none of the tests below, so such an error is reported.
  std::string code;
  std::string summary;
  if (Result<json::Document> doc = json::Document::Parse(error_object);
      doc && doc->root().kind() == json::Kind::kObject) {
    const json::Value* c = doc->root().Find("error_code");
    const json::Value* s = doc->root().Find("error_summary");
    if (c != nullptr && c->kind() == json::Kind::kString) code = c->string_value();
    if (s != nullptr && s->kind() == json::Kind::kString) summary = s->string_value();
  }
  return code == "desktop_native_failed" || code == "update_busy" ||
         summary.find("another Desktop update owns this installation") != std::string::npos;
}

void stop_update_scheduler(UpdateSchedulerSignal& signal) {
  {
    std::lock_guard lock(signal.mu);
    // Changed under mu, so a waiter that has just tested the flag but is not yet asleep cannot
    // miss the notification.
    signal.stopped = true;
  }
  signal.cv.notify_all();
}

bool wait_update_scheduler(UpdateSchedulerSignal& signal, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(signal.mu);
  // The predicate returns at once when the stop came earlier, and goes back to waiting after a
  // spurious wake-up.
  signal.cv.wait_for(lock, timeout, [&] { return signal.stopped; });
  return !signal.stopped;
}

UpdateCheckSchedule initial_update_schedule(SteadyTime start, WallTime wall) {
  UpdateCheckSchedule schedule;
  schedule.mono_ref = start;
  schedule.wall_ref = wall;
  schedule.next_due = start + kFirstCheckDelay;
  return schedule;
}

bool update_check_due(UpdateCheckSchedule& schedule, SteadyTime now, WallTime wall_now) {
  using Duration = std::chrono::nanoseconds;
  // Held at zero or more, as is the wall time below, so a wall clock set backwards counts as no
  // time passed.
  const Duration mono_elapsed = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(now - schedule.mono_ref));
  const Duration wall_elapsed =
      std::max(Duration::zero(), std::chrono::duration_cast<Duration>(wall_now - schedule.wall_ref));
  // The references move on at every call, so only the gap since the previous call counts and slow
  // drift never adds up to a sleep.
  schedule.mono_ref = now;
  schedule.wall_ref = wall_now;
  // With 5 s on the monotonic clock and 605 s on the wall clock, the gap of 600 s counts as a
  // sleep. If the last check was 20 s ago, now + 5 s would be only 25 s after it, so the retry
  // moves to 60 s after it, 40 s from now.
  if (wall_elapsed >= mono_elapsed && wall_elapsed - mono_elapsed > kSleepSkew) {
    SteadyTime retry = now + kRetryAfterSleep;
    if (schedule.last_check && retry < *schedule.last_check + kMinGapAfterSleep) {
      retry = *schedule.last_check + kMinGapAfterSleep;
    }
    schedule.retry_at = retry;
  }
  // A pending retry replaces next_due even when that has already passed, so an overdue hourly
  // check also waits out the delay after a sleep.
  return schedule.retry_at ? now >= *schedule.retry_at : now >= schedule.next_due;
}

UpdateClocks real_update_clocks() {
  return UpdateClocks{
      .mono_now = [] { return std::chrono::steady_clock::now(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .wait = wait_update_scheduler,
  };
}

Error spawn_update_scheduler(EmitEvent emit, UpdateClocks clocks) {
  if (!UPDATE_AVAILABLE.load(std::memory_order_acquire) || !UPDATE_HAS_FEED.load(std::memory_order_acquire)) {
    return {};
  }
  std::lock_guard lock(Slot().mu);
  // The lock is held until the handle is stored, so two callers cannot both find the slot empty
  // and start two threads.
  if (Slot().handle) return {};
  auto signal = std::make_shared<UpdateSchedulerSignal>();
  auto done = std::make_shared<CompletionChannel<bool>>();
  Result<std::thread> thread = start_shell_thread(
      "desktop-update-scheduler", [emit = std::move(emit), clocks = std::move(clocks), signal, done] {
        try {
          // Everything thrown here is caught, so a failed loop reaches the receiver as a channel
          // closed without a message, and no exception leaves the thread.
          run_update_scheduler(emit, clocks, *signal);
        } catch (...) {
          done->close_sender();
          return;
        }
        if (!done->send(true)) emergency("Desktop update scheduler finished after its deadline");
      });
  // The slot stays empty on failure, so a later call can try again.
  if (!thread) return thread.error();
  Slot().handle = UpdateSchedulerHandle{signal, done, std::move(*thread)};
  return {};
}

std::optional<UpdateSchedulerHandle> take_update_scheduler() {
  std::lock_guard lock(Slot().mu);
  std::optional<UpdateSchedulerHandle> handle = std::move(Slot().handle);
  // A moved-from optional still holds a value. Without the reset, the slot would look occupied and
  // stop_registered_update_scheduler would follow a null signal.
  Slot().handle.reset();
  return handle;
}

void stop_registered_update_scheduler() {
  std::lock_guard lock(Slot().mu);
  // The slot's lock keeps the handle from being taken out while its signal is in use. Nothing here
  // waits for the thread to end.
  if (Slot().handle) stop_update_scheduler(*Slot().handle->signal);
}

void trigger_menu_update_check(const EmitEvent& emit) {
  (void)emit("desktop-update-menu-triggered", R"({"source":"menu"})");
  // The event above has gone out already, so the page hears of the menu choice even when
  // self-update is unavailable.
  if (!UPDATE_AVAILABLE.load(std::memory_order_acquire)) return;
  // A thread that cannot be started skips this check.
  (void)start_detached_shell_thread("desktop-menu-update-check", [emit] {
    // Uses the lambda's own copy of emit, since the caller's reference may be gone by the time
    // this thread runs.
    CallResult checked = run_update_operation(emit, "update_check");
    if (!checked) ReportUnlessExpected("Desktop menu update check: ", checked.error());
  });
}

PageAnswer desktop_update(const UpdateHost& host, std::string_view action) {
  std::string_view operation;
  if (action == "check") {
    operation = "update_check";
  } else if (action == "install") {
    operation = "update_install";
  } else if (action == "status") {
    operation = "update_status";
  } else {
    // An unknown action is refused before any core call, so no status event goes out for it.
    return std::unexpected(error_summary_object("unsupported Desktop update action"));
  }
  CallResult answer = run_update_operation(host.emit, operation);
  if (!answer) return std::unexpected(answer.error());
  // The core armed the helper that replaces the application once this
  // process has exited; the event above has gone out already.
  if (action == "install" && PhaseIs(*answer, "restarting") && host.begin_shutdown) host.begin_shutdown();
  return *answer;
}

PageAnswer desktop_update_ready(std::string_view build_json) {
  if (!UPDATE_AVAILABLE.load(std::memory_order_acquire)) return "null";
  json::Writer w;
  // build_json is inserted unquoted and so must be well-formed JSON: {"tag":"v2"} gives
  // {"operation":"update_ready","update":{"build":{"tag":"v2"}}}.
  w.BeginObject().Key("operation").String("update_ready").Key("update").BeginObject().Key("build").Raw(build_json);
  w.EndObject().EndObject();
  return call(w.Take());
}

}  // namespace brindlex::shell
