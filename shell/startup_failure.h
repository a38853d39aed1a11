// The one way out of a failed start: tell the core and the emergency log what
// happened, within a 5-second deadline of its own, and end with exit code 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "shell/core_bridge.h"

namespace brindlex::shell {

// Whole milliseconds from now until deadline, 0 once it has passed, at most
// kMaxCoreBudgetMs.
uint64_t core_budget_ms(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

// Flushes the standard streams and ends the process with code through _exit,
// so no thread meets a destroyed static.
[[noreturn]] void exit_process(int code);

// Cancels the service bootstrap and update work, reports the failure to the updater, writes the
// emergency record "Desktop startup failed: " + error_text, calls the core's
// "shutdown" and "emergency_flush" with the time left, closes the updater
// and sends its failed exit receipt, and exits with code 1. Its own failures become emergency records; it never fails.
// Blocks the calling thread for at most 5 s.
[[noreturn]] void run_startup_failure(std::string_view error_text);

}  // namespace brindlex::shell
