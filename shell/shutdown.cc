/*
 * Carries one ShutdownReport from a detached worker thread, through a one-slot channel, to whoever
 * completes the shutdown, and turns it into the exit code. begin_shutdown starts the worker and
 * hands the receiver to a second detached thread, which waits, calls finish_shutdown and ends the
 * run. complete_exit_event performs the same steps inline when nobody began them, and otherwise
 * waits on the lifecycle's phase. Budgets are taken afresh from the time left before each step, so
 * a slow step shortens the later ones. Step failures are gathered as text and do not stop the
 * steps that follow.
 */
#include "shell/shutdown.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/json.h"
#include "core/base/thread.h"
#include "shell/core_bridge.h"
#include "shell/native_termination.h"

namespace brindlex::shell {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sender and receiver share ownership, so a worker that reports after the waiter gave up still
// writes into live memory.
struct ShutdownReceiver::Channel {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<ShutdownReport> report;  // guarded by mu
  // Tells a worker that ended without a report from one that is merely slow.
  bool sender_gone = false;              // guarded by mu
};

namespace {

// Held back from the core's stop, so a core that uses its whole budget still leaves time to hand
// over the report and flush.
constexpr uint64_t kCoreShutdownMarginMs = 100;
constexpr Clock::duration kPageLogDrainLimit = 1250ms;

// Negative durations are clamped before the cast, which would otherwise wrap them into enormous
// budgets. 999 us gives 0.
uint64_t WholeMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The member's text when it is a non-empty JSON string.
std::optional<std::string> NonEmptyString(const json::Value* value) {
  // A missing key, another kind and an empty string all become none, so callers can chain
  // fallbacks.
  if (value == nullptr || value->kind() != json::Kind::kString || value->string_value().empty()) return std::nullopt;
  return value->string_value();
}

// Sorts a failed "shutdown" reply into the report: when the core's own
// resources stopped, only its logs failed.
void AddCoreShutdownFailure(ShutdownReport& report, const std::string& reply) {
  // The pointers below lead into doc, which must outlive them. A reply that is not a JSON object
  // leaves them null and ends at the last line.
  Result<json::Document> doc = json::Document::Parse(reply);
  const json::Value* root = doc && doc->root().kind() == json::Kind::kObject ? &doc->root() : nullptr;
  const json::Value* result = root ? root->Find("result") : nullptr;
  const json::Value* summary = root ? root->Find("error_summary") : nullptr;
  if (result != nullptr && result->kind() == json::Kind::kObject) {
    const json::Value* stopped = result->Find("core_resources_stopped");
    // Only a boolean true counts. A missing flag or the string "true" leaves the failure in
    // errors, the list that also makes the update receipt unsuccessful.
    if (stopped != nullptr && stopped->kind() == json::Kind::kBool && stopped->bool_value()) {
      // The first usable text wins: log_error_summary, then error_summary, then the whole reply.
      // An empty log summary beside "close logs" gives "native log shutdown: close logs".
      std::optional<std::string> text = NonEmptyString(result->Find("log_error_summary"));
      if (!text) text = NonEmptyString(summary);
      report.log_errors.push_back("native log shutdown: " + text.value_or(compact_json_text(reply)));
      return;
    }
  }
  report.errors.push_back(NonEmptyString(summary).value_or(compact_json_text(reply)));
}

// None, or Some("text") with \\, \", \t, \r and \n escaped and other control
// characters as \u{hex}: how the resource summary reads in update records.
std::string OptionalTextForRecord(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text->size(); ++i) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then fail the
    // comparisons below.
    const unsigned char c = static_cast<unsigned char>((*text)[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    uint32_t code = c;
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text->size()) {
      const unsigned char next = static_cast<unsigned char>((*text)[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      out += "\\u{";
      if (code >= 0x10) out += kHex[code >> 4];
      out += kHex[code & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\")";
  return out;
}

// After a failed start of a shutdown thread, or in the exit waiter: answers a
// waiting termination request, or asks the framework to exit with the code.
void EndRun(const framework::AppHandle& app, uint32_t code) {
  // The code is passed on only through Exit; when a waiting request was answered, it is not used
  // here.
  if (!complete_native_termination(app)) app.Exit(static_cast<int>(code));
}

// Marks the channel closed from its destructor, so the waiter wakes on every way out of the
// worker. Copying is deleted because a destroyed copy would close the channel early.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ShutdownReceiver::Channel> channel) : channel_(std::move(channel)) {}
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;
  ~ReportSender() {
    std::lock_guard lock(channel_->mu);
    channel_->sender_gone = true;
    channel_->changed.notify_all();
  }
  void send(ShutdownReport report) {
    std::lock_guard lock(channel_->mu);
    channel_->report = std::move(report);
    channel_->changed.notify_all();
  }

 private:
  std::shared_ptr<ShutdownReceiver::Channel> channel_;
};

void run_shutdown_worker(const std::shared_ptr<ShutdownReceiver::Channel>& channel,
                         const std::shared_ptr<Lifecycle>& lifecycle, const std::optional<framework::AppHandle>& app) {
  // Declared outside the try block, so it outlives a caught exception and closes the channel
  // afterwards. An exception leaving the thread would terminate the process.
  ReportSender sender(channel);
  try {
    sender.send(drain_native_host(*lifecycle, app));
  } catch (...) {
    // The waiter reads the missing report as the worker's silence.
  }
}

void run_exit_waiter(const ShutdownReceiver& receiver, const framework::AppHandle& app,
                     const std::shared_ptr<Lifecycle>& lifecycle) {
  ShutdownReport report = await_shutdown_worker(receiver, lifecycle->time_left());
  // finish_shutdown runs before EndRun, so the code is already stored when the exit event asks for
  // it.
  EndRun(app, finish_shutdown(*lifecycle, std::move(report)));
}

ShutdownReport ReportOf(std::string error) {
  ShutdownReport report;
  report.errors.push_back(std::move(error));
  return report;
}

}  // namespace

Clock::duration page_log_drain_budget(Clock::duration time_left) { return std::min(time_left, kPageLogDrainLimit); }

uint64_t core_shutdown_budget_ms(Clock::duration time_left) {
  const uint64_t ms = WholeMillis(time_left);
  // The comparison guards the unsigned subtraction: 50 ms left gives 0, 300 gives 200, and 4900
  // gives 4800, cut to 4500.
  return ms <= kCoreShutdownMarginMs ? 0 : std::min(ms - kCoreShutdownMarginMs, kMaxCoreBudgetMs);
}

uint64_t emergency_flush_budget_ms(Clock::duration time_left) {
  return std::min(WholeMillis(time_left), kMaxCoreBudgetMs);
}

std::optional<std::string> join_shutdown_errors(const ShutdownReport& report) {
  std::string joined;
  for (const auto* list : {&report.errors, &report.log_errors}) {
    for (const std::string& text : *list) {
      if (!joined.empty()) joined += "; ";
      joined += text;
    }
  }
  // The lists decide, not the joined text: a report holding one empty string yields an empty text
  // rather than none, and so still counts as a failure.
  if (report.errors.empty() && report.log_errors.empty()) return std::nullopt;
  return joined;
}

void begin_shutdown(const framework::AppHandle& app) {
  std::shared_ptr<Lifecycle> lifecycle = lifecycle_of(app);
  // Must precede the worker: until a deadline is fixed no time is left, and the budgets would come
  // out as 0.
  lifecycle->fix_deadline();
  if (!lifecycle->start_shutting_down()) return;
  const LifecycleSteps& steps = lifecycle->steps();
  if (steps.finish_window_state) steps.finish_window_state(app);
  record_lifecycle(*lifecycle, "quit_requested");

  std::expected<ShutdownReceiver, std::string> receiver = spawn_shutdown_worker(lifecycle, app);
  // Without a worker no report will ever arrive, so this thread finishes at once instead of
  // leaving the exit event to wait out the deadline.
  if (!receiver) {
    EndRun(app, finish_shutdown(*lifecycle, ReportOf(std::move(receiver.error()))));
    return;
  }
  try {
    // The captures are copies because the detached thread outlives this call; the copied receiver
    // still shares the one channel.
    StartNamedThread("desktop-exit-waiter", [receiver = *receiver, app, lifecycle] {
      try {
        run_exit_waiter(receiver, app, lifecycle);
      } catch (...) {
        // Nothing is left to report to; the exit event waits out the deadline.
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The worker keeps running; its report is never read.
    EndRun(app, finish_shutdown(*lifecycle, ReportOf("start Desktop shutdown waiter: " + e.code().message())));
  }
}

std::expected<ShutdownReceiver, std::string> spawn_shutdown_worker(std::shared_ptr<Lifecycle> lifecycle,
                                                                   std::optional<framework::AppHandle> app) {
  auto channel = std::make_shared<ShutdownReceiver::Channel>();
  try {
    StartNamedThread("desktop-shutdown", [channel, lifecycle, app] { run_shutdown_worker(channel, lifecycle, app); })
        .detach();
  } catch (const std::system_error& e) {
    // No ReportSender exists when the thread fails to start, so the channel would never close; the
    // error has to come back as the return value.
    return std::unexpected("start Desktop shutdown worker: " + e.code().message());
  }
  return ShutdownReceiver(channel);
}

ShutdownReport drain_native_host(const Lifecycle& lifecycle, const std::optional<framework::AppHandle>& app) {
  const LifecycleSteps& steps = lifecycle.steps();
  ShutdownReport report;
  // Only this step may be unset. The others used below are called unchecked, with
  // drain_source_logs needed only when app is given and require_log_seal only when it is not.
  if (steps.cancel_service_bootstrap) steps.cancel_service_bootstrap();

  std::optional<std::string> drained = app ? steps.drain_source_logs(*app, page_log_drain_budget(lifecycle.time_left()))
                                           : steps.require_log_seal();
  if (drained) report.log_errors.push_back("drain Desktop source logs: " + compact_json_text(*drained));

  if (std::optional<std::string> retired = steps.retire_document()) report.errors.push_back(compact_json_text(*retired));

  // The time is read again after the drain: if 3750 ms remain, the core gets 3650.
  CallResult stopped = steps.call(budget_command("shutdown", core_shutdown_budget_ms(lifecycle.time_left())));
  if (!stopped) AddCoreShutdownFailure(report, stopped.error());
  return report;
}

ShutdownReport await_shutdown_worker(const ShutdownReceiver& receiver, Clock::duration timeout) {
  ShutdownReceiver::Channel& channel = *receiver.channel();
  std::unique_lock lock(channel.mu);
  // The predicate is tested before sleeping, so a report already sent is returned even with a zero
  // timeout.
  channel.changed.wait_for(lock, timeout, [&] { return channel.report.has_value() || channel.sender_gone; });
  // Checked before sender_gone, since both are set after a normal send. The report is moved out,
  // so a channel is to be awaited once.
  if (channel.report) return std::move(*channel.report);
  return ReportOf(std::string("Desktop shutdown not acknowledged: ") +
                  (channel.sender_gone ? "channel is empty and sending half is closed" : "timed out waiting on channel"));
}

uint32_t finish_shutdown(Lifecycle& lifecycle, ShutdownReport report) {
  const LifecycleSteps& steps = lifecycle.steps();
  // Recorded before the flush, so that the flush covers it.
  if (std::optional<std::string> joined = join_shutdown_errors(report)) steps.emergency(*joined);

  CallResult flushed =
      steps.call(budget_command("emergency_flush", emergency_flush_budget_ms(lifecycle.time_left())));
  if (!flushed) report.log_errors.push_back("Desktop emergency drain: " + compact_json_text(flushed.error()));

  // Taken only after the flush, which may be slow. Checking the phase and storing the code under
  // one lock keeps two finishers from both running the updater steps.
  std::unique_lock lock(lifecycle.state_lock);
  if (lifecycle.phase() == LifecyclePhase::Finished) return lifecycle.exit_code();

  // Each updater failure is recorded with the report as it stands, then
  // joins it.
  auto add_update_failure = [&](std::string_view prefix, const std::string& error) {
    // Recorded before the push, so the summary shows only earlier failures and not this one.
    steps.emergency(std::string(prefix) + error + "; resource summary: " +
                    OptionalTextForRecord(join_shutdown_errors(report)));
    report.errors.push_back(std::string(prefix) + error);
  };
  if (steps.shutdown_updates) {
    if (std::optional<std::string> err = steps.shutdown_updates(Clock::now() + lifecycle.time_left())) {
      add_update_failure("Desktop update shutdown: ", *err);
    }
  }
  if (steps.send_update_exit_receipt) {
    // Success looks at errors alone: a report with only log errors sends true with their text,
    // although the exit code becomes 1.
    if (std::optional<std::string> err = steps.send_update_exit_receipt(
            report.errors.empty(), join_shutdown_errors(report).value_or(""), Clock::now() + lifecycle.time_left())) {
      add_update_failure("Desktop update exit receipt: ", *err);
    }
  }
  const uint32_t code = report.errors.empty() && report.log_errors.empty() ? 0 : 1;
  lifecycle.mark_finished(code);
  return code;
}

uint32_t complete_exit_event(const framework::AppHandle& app) {
  std::shared_ptr<Lifecycle> lifecycle = lifecycle_of(app);
  if (lifecycle->phase() == LifecyclePhase::Finished) return lifecycle->exit_code();
  lifecycle->fix_deadline();
  if (lifecycle->start_shutting_down()) {
    // The run loop is ending with no quit request before it: the shutdown
    // runs here, without the page (the main thread cannot serve it now).
    record_lifecycle(*lifecycle, "native_quit_requested");
    std::expected<ShutdownReceiver, std::string> receiver = spawn_shutdown_worker(lifecycle, std::nullopt);
    ShutdownReport report =
        receiver ? await_shutdown_worker(*receiver, lifecycle->time_left()) : ReportOf(std::move(receiver.error()));
    return finish_shutdown(*lifecycle, std::move(report));
  }
  std::unique_lock lock(lifecycle->state_lock);
  // The wait releases state_lock, letting the waiter thread finish; the loop rechecks the phase
  // after spurious wakeups.
  while (lifecycle->phase() != LifecyclePhase::Finished) {
    const Clock::duration left = lifecycle->time_left();
    if (left == Clock::duration::zero()) {
      // finish_shutdown takes state_lock itself. If the waiter finishes in between, that call
      // returns the code already stored.
      lock.unlock();
      return finish_shutdown(*lifecycle, ReportOf("Desktop shutdown not acknowledged before its deadline"));
    }
    lifecycle->phase_changed.wait_for(lock, left);
  }
  return lifecycle->exit_code();
}

}  // namespace brindlex::shell
