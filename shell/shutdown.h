// The ordered shutdown: every way of quitting ends here, with one exit
// deadline. A worker ("desktop-shutdown") drains the page's logs, retires the
// document and stops the core; a waiter ("desktop-exit-waiter") waits for its
// report no longer than the deadline, flushes the core's emergency records,
// finishes the updater and ends the run with 0 (no failure) or 1.
//
// Nothing here blocks the main thread except complete_exit_event, bounded by
// the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "shell/lifecycle.h"

namespace brindlex::shell {

// What the worker hands to the completion; both lists empty is a clean exit.
struct ShutdownReport {
  // Failures of the shutdown itself.
  std::vector<std::string> errors;
  // Failures of logging only.
  std::vector<std::string> log_errors;
};

// Budgets, all from the time left before the exit deadline. Whole
// milliseconds drop the fraction.
// The smaller of time_left and 1.25 s.
std::chrono::steady_clock::duration page_log_drain_budget(std::chrono::steady_clock::duration time_left);
// Whole milliseconds of time_left minus 100, from 0 to 4500.
uint64_t core_shutdown_budget_ms(std::chrono::steady_clock::duration time_left);
// Whole milliseconds of time_left, at most 4500.
uint64_t emergency_flush_budget_ms(std::chrono::steady_clock::duration time_left);

// The errors, then the log errors, joined with "; "; none when both are empty.
std::optional<std::string> join_shutdown_errors(const ShutdownReport& report);

// The receiving end of the worker's one report.
class ShutdownReceiver {
 public:
  struct Channel;
  explicit ShutdownReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

// Starts the ordered shutdown once (later calls return at once). Any thread:
// the main thread for exit and termination requests, a task worker for an
// update that restarts the application. Never waits for the main thread.
void begin_shutdown(const framework::AppHandle& app);

// Starts the detached thread "desktop-shutdown" running drain_native_host and
// sending its report; or "start Desktop shutdown worker: " + the system's text.
std::expected<ShutdownReceiver, std::string> spawn_shutdown_worker(std::shared_ptr<Lifecycle> lifecycle,
                                                                   std::optional<framework::AppHandle> app);

// The worker's body: cancels the service bootstrap, drains the page's logs
// (with an application handle) or requires their seal (without), retires the
// document and stops the core with the time left less 100 ms.
ShutdownReport drain_native_host(const Lifecycle& lifecycle, const std::optional<framework::AppHandle>& app);

// The report, or one whose errors say why none came within timeout.
ShutdownReport await_shutdown_worker(const ShutdownReceiver& receiver, std::chrono::steady_clock::duration timeout);

// Sends the report's texts as one emergency record, flushes the core's
// emergency records and, the first time only, finishes the updater and
// stores the exit code and the phase Finished. Answers the code (0 or 1).
uint32_t finish_shutdown(Lifecycle& lifecycle, ShutdownReport report);

// The run loop's exit event, on the main thread: the stored code once
// finished; else, when no quit request started the shutdown, runs it here
// without the page's log drain, or waits for the running one until the
// deadline. Answers the exit code.
uint32_t complete_exit_event(const framework::AppHandle& app);

}  // namespace brindlex::shell
