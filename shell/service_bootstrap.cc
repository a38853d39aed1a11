/*
 * Drives the core's service bootstrap through JSON commands and passes its statuses on to the
 * page. A run uses two detached threads: one blocks in the start command while the other polls the
 * status and emits what its revision filter lets through. They share one finished flag per run,
 * and BOOTSTRAP_RUNNING keeps a second run from starting meanwhile. BOOTSTRAP_WANTED is set from
 * the feed at initialisation and is read again when cancelling.
 */
#include "shell/service_bootstrap.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "core/base/json.h"
#include "shell/core_bridge.h"
#include "shell/shell_thread.h"
#include "shell/update_policy.h"

namespace brindlex::shell {

namespace {

constexpr std::chrono::milliseconds kPollInterval{250};

// {"operation":operation,"service_bootstrap":{members}}.
template <typename Fill>
std::string BootstrapCommand(std::string_view operation, Fill fill) {
  // fill runs while the inner object is open: it may add members, but must close whatever it
  // opens, or the two EndObject calls below close the wrong levels.
  json::Writer w;
  w.BeginObject().Key("operation").String(operation).Key("service_bootstrap").BeginObject();
  fill(w);
  w.EndObject().EndObject();
  return w.Take();
}
std::string EmptyBootstrapCommand(std::string_view operation) {
  return BootstrapCommand(operation, [](json::Writer&) {});
}

std::string DesktopFeed() { return feed_for_arch(update_feed_and_team().feed); }

// The revision when it is a non-negative integer literal that fits.
std::optional<uint64_t> RevisionOf(std::string_view status) {
  Result<json::Document> doc = json::Document::Parse(status);
  if (!doc || doc->root().kind() != json::Kind::kObject) return std::nullopt;
  const json::Value* revision = doc->root().Find("revision");
  if (revision == nullptr || revision->kind() != json::Kind::kNumber) return std::nullopt;
  std::string_view text = revision->number_text();
  uint64_t value = 0;
  // from_chars takes no minus sign for an unsigned value and stops at the first character it can't
  // use. "1.5" therefore ends at the dot and fails the end check, while 18446744073709551616
  // (2^64) fails with a range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void poll_service_bootstrap_status(const EmitEvent& emit, const std::atomic<bool>& start_finished) {
  RevisionFilter filter;
  while (!start_finished.load(std::memory_order_acquire)) {
    CallResult status = call(EmptyBootstrapCommand("service_bootstrap_status"));
    // A failed status call is skipped without touching the filter; the next look tries again.
    if (status && filter.should_emit(*status)) notify_service_bootstrap_status(emit, *status);
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Ends the run: the poller stops at its next look, a new run may start.
void FinishRun(std::atomic<bool>& start_finished) {
  // The poller's flag is set before the running flag is cleared, so by the time a new run can
  // start, the old poller has already been told to stop.
  start_finished.store(true, std::memory_order_release);
  BOOTSTRAP_RUNNING.store(false, std::memory_order_release);
}

void run_service_bootstrap_start(const EmitEvent& emit, bool retry, std::atomic<bool>& start_finished) {
  CallResult status = call(BootstrapCommand("service_bootstrap_start", [&](json::Writer& w) {
    w.Key("retry").Bool(retry);
  }));
  // The run ends before its reply is examined, so success and failure both release the running
  // flag, and a retry is possible as soon as the page hears the outcome.
  FinishRun(start_finished);
  if (!status) {
    emergency("Desktop Service bootstrap failed: " + member_json_text(status.error(), "error_summary"));
    return;
  }
  // The final status bypasses the poller's filter, so the page can receive the same revision
  // twice.
  notify_service_bootstrap_status(emit, *status);
}

}  // namespace

Error initialize_service_bootstrap() {
  const std::string feed = DesktopFeed();
  CallResult reply = call(BootstrapCommand("service_bootstrap_initialize", [&](json::Writer& w) {
    w.Key("policy").BeginObject();
    w.Key("arch").String(kUpdateArch).Key("desktop_feed").String(feed).Key("team").String(update_feed_and_team().team);
    w.EndObject();
  }));
  // A refused policy returns before the store, leaving BOOTSTRAP_WANTED as it was.
  if (!reply) return NewError(compact_json_text(reply.error()));
  BOOTSTRAP_WANTED.store(!feed.empty(), std::memory_order_release);
  return {};
}

void start_service_bootstrap(EmitEvent emit, bool retry) {
  bool idle = false;
  // The exchange lets just one caller turn false into true; a separate load and store would let
  // two callers both start a run.
  if (!BOOTSTRAP_RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  // Each thread holds its own reference because this function returns before they end. A fresh
  // flag per run also keeps a new run from reviving an old poller.
  auto start_finished = std::make_shared<std::atomic<bool>>(false);
  // Without a poller the run goes on; only its final status reaches the page.
  (void)start_detached_shell_thread("desktop-service-bootstrap-poll",
                                    [emit, start_finished] { poll_service_bootstrap_status(emit, *start_finished); });
  Error started = start_detached_shell_thread("desktop-service-bootstrap", [emit, retry, start_finished] {
    run_service_bootstrap_start(emit, retry, *start_finished);
  });
  if (started) {
    // Nothing else would ever end this run or its poller.
    FinishRun(*start_finished);
    emergency("Desktop Service bootstrap start: " + started.text());
  }
}

void cancel_service_bootstrap() {
  // Both flags matter: a start from the page doesn't check BOOTSTRAP_WANTED, so a run can be in
  // flight without a feed.
  if (!BOOTSTRAP_WANTED.load(std::memory_order_acquire) && !BOOTSTRAP_RUNNING.load(std::memory_order_acquire)) {
    return;
  }
  (void)call(EmptyBootstrapCommand("service_bootstrap_cancel"));
}

void notify_service_bootstrap_status(const EmitEvent& emit, std::string_view status) {
  if (Error err = emit("desktop-service-bootstrap-status", status)) {
    emergency("Desktop Service bootstrap status notification: " + err.text());
  }
}

bool RevisionFilter::should_emit(std::string_view status) {
  std::optional<uint64_t> revision = RevisionOf(status);
  if (!revision) {
    if (!last_revision_) return false;
    // Forgetting the revision makes the next usable one count as new, even if the number is the
    // same, and silences further statuses without one.
    last_revision_.reset();
    return true;
  }
  // An empty last revision equals no number, so the first usable status passes even at revision 0.
  if (last_revision_ == revision) return false;
  last_revision_ = revision;
  return true;
}

PageAnswer desktop_service_bootstrap(const EmitEvent& emit, std::string_view action) {
  if (action == "start" || action == "retry") {
    // A run already in flight starts nothing; either way the page gets the
    // status of this moment and later ones as events.
    start_service_bootstrap(emit, action == "retry");
    return call(EmptyBootstrapCommand("service_bootstrap_status"));
  }
  if (action == "status") return call(EmptyBootstrapCommand("service_bootstrap_status"));
  if (action == "dismiss") {
    CallResult status = call(EmptyBootstrapCommand("service_bootstrap_dismiss"));
    if (status) notify_service_bootstrap_status(emit, *status);
    return status;
  }
  return std::unexpected(error_summary_object("unsupported Desktop service bootstrap action"));
}

}  // namespace brindlex::shell
