// The shell's side of installing the companion service: the policy handed
// to the core at start-up, one run at a time on the thread
// "desktop-service-bootstrap" watched every 250 ms by
// "desktop-service-bootstrap-poll" (each new status goes to the page as
// "desktop-service-bootstrap-status"), the cancellation at exit and the page
// command "desktop_service_bootstrap".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "shell/page_answer.h"
#include "shell/page_events.h"

namespace brindlex::shell {

// Whether the core took the policy and it has a feed; set once at start-up.
inline std::atomic<bool> BOOTSTRAP_WANTED{false};
// A run was started and its "service_bootstrap_start" has not answered yet.
inline std::atomic<bool> BOOTSTRAP_RUNNING{false};

// Sends "service_bootstrap_initialize" with {arch, desktop_feed, team}. The
// core's error object as compact JSON text ends the start-up. Main thread.
Error initialize_service_bootstrap();

// Starts one run unless one is in flight; returns at once. Both threads are
// detached. When the run's thread cannot be started the run ends at once:
// the running flag is cleared, the poller stops and an emergency record says
// why.
void start_service_bootstrap(EmitEvent emit, bool retry);

// Sends "service_bootstrap_cancel" when a run is wanted or in flight; the
// outcome is not looked at. Any thread.
void cancel_service_bootstrap();

// Emits status (a service-bootstrap status object) to the page; a refused
// event becomes an emergency record.
void notify_service_bootstrap_status(const EmitEvent& emit, std::string_view status);

// The poller's choice of which statuses reach the page: the first one, then
// each whose `revision` differs from the last one emitted; a status without
// a usable revision once after one with.
class RevisionFilter {
 public:
  bool should_emit(std::string_view status);

 private:
  std::optional<uint64_t> last_revision_;
};

// The page command: "start", "retry", "status" or "dismiss" (exact case);
// the core's status or an error object. Blocks for the core calls: runs on
// the task runtime's pool for blocking work.
PageAnswer desktop_service_bootstrap(const EmitEvent& emit, std::string_view action);

}  // namespace brindlex::shell
