// Update work at start-up and exit: the updater's initialisation, the
// cancellation, the bounded close of the scheduler and the updater, and the
// receipts for a waiting update helper. Every exit-time call answers an
// optional error text for the caller's summary, and none waits beyond the
// caller's deadline: calls that could outlast it run on the thread
// "desktop-update-close", which is never joined.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::shell {

using ExitDeadline = std::chrono::steady_clock::time_point;

// Sends "update_initialize" with the bundle, config_path and the policy, and
// sets UPDATE_AVAILABLE and UPDATE_HAS_FEED. An unavailable self-update is
// one emergency record, not a failure; a core error object is (its compact
// JSON text). Once, on the main thread, after the core's "initialize".
Error initialize_self_update(std::string_view config_path);

// All of the following answer nothing at once, without a core call, while
// UPDATE_AVAILABLE is false.

// Stops the scheduler (leaving it registered) and sends "update_cancel".
std::optional<std::string> cancel_update(ExitDeadline deadline);

// Cancels, stops the scheduler and waits for it until deadline, then sends
// "update_arm_on_quit" (its failure is not reported) and "update_shutdown",
// each bounded by the same deadline. The present error texts joined by "; ".
std::optional<std::string> shutdown_updates(ExitDeadline deadline);

// Tells a waiting update helper how the exit went ("update_exit_receipt").
std::optional<std::string> send_update_exit_receipt(bool success, std::string_view error_summary,
                                                    ExitDeadline deadline);

// Tells the updater that the start-up failed ("update_startup_failed").
std::optional<std::string> report_update_startup_failure(std::string_view error_summary, ExitDeadline deadline);

// Sends request (a whole bridge command) from the thread
// "desktop-update-close" and waits for it at most until deadline. A result
// that arrives later becomes an emergency record.
std::optional<std::string> spawn_update_close_worker(std::string request, ExitDeadline deadline);

}  // namespace brindlex::shell
