/*
 * Closes the host's owners one after another, waits for their work against shared deadlines, and
 * writes a report of what is left. Failures are collected instead of returned early, so each step
 * gets its turn. The log owner goes last, so that it can still record how the other owners
 * stopped.
 */
#include "core/bridge/shutdown.h"

#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/bridge/host_state.h"
#include "core/bridge/log_operations.h"
#include "core/redaction/core_summary.h"
#include "core/bridge/service_bootstrap_router.h"

namespace brindlex::bridge {

Outcome Shutdown(const std::shared_ptr<http::HTTPOwner>& current, int64_t budget_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point whole_deadline = start + std::chrono::milliseconds(budget_ms);
  // With a budget of 5000 ms the HTTP wait ends at 3000 and leaves 2000 for the captures and the
  // log; with 1000 ms both deadlines are the same.
  const Clock::time_point http_deadline = std::min(whole_deadline, start + kHTTPWaitLimit);
  hostState& h = Host();
  std::vector<Error> failures;

  CancelServiceBootstrap();

  std::shared_ptr<peer::PeerOwner> peers;
  std::vector<std::shared_ptr<http::HTTPOwner>> draining;
  {
    // The references are copied under the lock and used after it, so no close runs with the host
    // lock held.
    std::lock_guard<std::mutex> lock(h.mu);
    peers = h.peers;
    draining = h.draining;
  }
  current->Close();
  if (peers) failures.push_back(peers->Close());

  std::shared_ptr<nativep2p::PreparationOwner> preparation;
  std::shared_ptr<nativep2p::PathCaptureOwner> path_captures;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    preparation = h.preparation;
    path_captures = h.pathCaptures;
  }
  if (preparation) failures.push_back(preparation->Close());
  // Later diagnostics of the preparation owner no longer reach the log owner.
  PreparationLogTarget().store(nullptr);

  // The owners of earlier documents first, then the current one, all against
  // the one HTTP deadline.
  draining.push_back(current);
  uint64_t active_http_requests = 0;
  for (const auto& owner : draining) {
    // A wait that fails still has its remaining requests counted, and since the deadline is a
    // point in time, several slow owners share it instead of adding up.
    failures.push_back(owner->WaitClosed(http_deadline));
    active_http_requests += owner->PendingRequests();
  }

  if (path_captures) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), whole_deadline);
    failures.push_back(Wrap("finish Desktop P2P path capture", path_captures->Wait(ctx)));
    cancel(Error());
  }

  // Joined before the log is closed, because the last log record carries this failure. Log
  // failures are kept apart and do not turn core_resources_stopped to false.
  Error core_failure = Join(failures);
  const size_t peer_handles = peers ? peers->RuntimeObservations().size() : 0;
  std::shared_ptr<desktopclient::LogOwner> logs;
  std::string trace;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    logs = h.logs;
    trace = h.logTrace;
  }
  std::optional<desktopclient::LogStats> log_stats;
  Error log_failure;
  if (logs) {
    // Kept until after the close: a last record that could not be written must not stop the log
    // owner from closing.
    Error lifecycle_failure;
    // A closed owner (a repeated shutdown) gets no second last record.
    if (!logs->Stats().closed) {
      Result<std::string> record = nativeLifecycleRecord(trace, "native_resources_stopped", core_failure);
      lifecycle_failure = record ? logs->Offer(*record, false).error : record.error();
    }
    auto [stats, close_failure] = logs->Close(whole_deadline);
    log_stats = std::move(stats);
    log_failure = Join({lifecycle_failure, close_failure});
  }
  return WithResult(
      [&](json::Writer& w) {
        w.BeginObject()
            .Key("native_host_stopped").Bool(true)
            .Key("core_resources_stopped").Bool(core_failure.ok())
            .Key("active_http_requests").Uint(active_http_requests)
            .Key("peer_handles").Uint(peer_handles);
        if (log_stats) {
          w.Key("logs");
          desktopclient::WriteJson(w, *log_stats);
        }
        if (log_failure) w.Key("log_error_summary").String(desktopclient::ErrorSummary(log_failure));
        w.EndObject();
      },
      Join({core_failure, log_failure}));
}

}  // namespace brindlex::bridge
