/*
 * Ends a failed start in a fixed order under one deadline taken at entry. Update work is cancelled
 * first, the updater then hears of the failure, the core is shut down and flushed, and the
 * updater's close and receipt come last. Each step gets only the time the earlier ones left, so a
 * slow step shortens the later ones and not the exit.
 */
#include "shell/startup_failure.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/core_bridge.h"
#include "shell/service_bootstrap.h"
#include "shell/update_exit.h"

namespace brindlex::shell {

uint64_t core_budget_ms(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return 0;
  // The early return above keeps this difference positive, so the cast to unsigned cannot wrap.
  // The cast to milliseconds truncates: 999,999 ns gives 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return left > static_cast<int64_t>(kMaxCoreBudgetMs) ? kMaxCoreBudgetMs : static_cast<uint64_t>(left);
}

void exit_process(int code) {
  // _exit does not flush stdio buffers, so text still held there would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void run_startup_failure(std::string_view error_text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string original(error_text);
  // Each step runs whatever the earlier ones answered.
  auto report = [&original](std::string_view prefix, const std::optional<std::string>& error) {
    if (error) emergency(std::string(prefix) + *error + "; original failure: " + original);
  };
  cancel_service_bootstrap();
  report("Desktop update startup cancellation: ", cancel_update(deadline));
  // The 500 ms limit keeps a stuck updater from using up the core's shutdown time; with only 200
  // ms left, min picks the overall deadline.
  report("Desktop startup failure receipt: ",
         report_update_startup_failure(original, std::min(deadline, std::chrono::steady_clock::now() +
                                                                       std::chrono::milliseconds(500))));
  emergency("Desktop startup failed: " + original);
  CallResult shutdown =
      call(budget_command("shutdown", core_budget_ms(deadline, std::chrono::steady_clock::now())));
  if (!shutdown) {
    emergency("Desktop startup cleanup: " + compact_json_text(shutdown.error()) + "; original failure: " + original);
  }
  // The flush's answer changes nothing: the process ends either way.
  (void)call(budget_command("emergency_flush", core_budget_ms(deadline, std::chrono::steady_clock::now())));
  report("Desktop update startup cleanup: ", shutdown_updates(deadline));
  report("Desktop update failed exit receipt: ", send_update_exit_receipt(false, original, deadline));
  exit_process(1);
}

}  // namespace brindlex::shell
